#include "core/folder_entries.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/files/files.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::map<std::string, unsigned char> listed(FolderEntries& entries) {
    std::map<std::string, unsigned char> out;
    for (FolderEntries::Entry entry; entries.next(entry);) {
        EXPECT_EQ(std::string(entry.c_name), entry.name);
        EXPECT_TRUE(out.emplace(entry.name, entry.type).second) << "listed twice: " << entry.name;
    }
    EXPECT_EQ(entries.error(), 0);
    return out;
}

// A folder whose names fill several reads of the buffer, then a small one
// read by the same reader: every name once, with its type, and none of an
// earlier folder's.
TEST(FolderEntries, ListsEveryNameOnceAcrossReadsAndFolders) {
    testing::TempDir temp;
    const fs::path big = temp / "big";
    fs::create_directories(big);
    std::map<std::string, unsigned char> expected;
    for (int i = 0; i < 3000; ++i) {
        // 64 characters, as a blob's name: about 90 bytes a record.
        std::string name = std::string(60, static_cast<char>('a' + i % 6)) + std::to_string(1000 + i);
        write_file(big / name, "");
        expected[name] = DT_REG;
    }
    fs::create_directory(big / "sub");
    expected["sub"] = DT_DIR;
    fs::create_symlink(big / "sub", big / "link");
    expected["link"] = DT_LNK;
    write_file(temp / "small" / "one", "1");

    FolderEntries entries;
    ASSERT_TRUE(entries.open_at(AT_FDCWD, big.c_str(), true));
    auto got = listed(entries);
    // A file system without types in its listing gives DT_UNKNOWN for all.
    if (!got.empty() && got.begin()->second == DT_UNKNOWN)
        for (auto& [name, type] : expected) type = DT_UNKNOWN;
    EXPECT_EQ(got, expected);

    ASSERT_TRUE(entries.open_at(AT_FDCWD, (temp / "small").c_str(), false));
    EXPECT_EQ(listed(entries).size(), 1u);
    FolderEntries::Entry entry;
    EXPECT_FALSE(entries.next(entry));  // and stays at its end
}

TEST(FolderEntries, OpensNoLinkWhenToldAndListsNothingUnopened) {
    testing::TempDir temp;
    write_file(temp / "real" / "file", "f");
    fs::create_directory_symlink(temp / "real", temp / "link");
    FolderEntries entries;
    EXPECT_FALSE(entries.open_at(AT_FDCWD, (temp / "link").c_str(), true));
    EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << errno;
    FolderEntries::Entry entry;
    EXPECT_FALSE(entries.next(entry));
    EXPECT_FALSE(entries.open_at(AT_FDCWD, (temp / "missing").c_str(), false));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(entries.open_at(AT_FDCWD, (temp / "link").c_str(), false));
    EXPECT_EQ(listed(entries).count("file"), 1u);
}

}  // namespace
}  // namespace tolvan
