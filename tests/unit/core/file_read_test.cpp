/*
 * Checks that whole-file reads accept regular files up to a size limit and refuse everything else
 * with a distinct error. read_whole_file reports the failure's kind, while read_stored_record
 * turns the failures tried here into nullopt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "core/file_read.hpp"
#include "support/files/files.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Reduces a read to one comparable value: the zero errc for success, the kind for an I/O failure,
// and not_supported, which no case expects, for another sort of error.
std::errc io_kind(const Result<std::string>& read) {
    if (read) return std::errc{};
    const auto* io = read.error().as<errors::Io>();
    return io ? io->failure.kind : std::errc::not_supported;
}

// Each of these would hold an open or a read forever, or read without end,
// through a stream: a FIFO nobody writes to, a device, a folder.
TEST(ReadWholeFile, ReadsRegularFilesOnlyAndNeverWaits) {
    TempDir dir;
    write_file(dir / "record.json", "{\"a\":1}");
    // 65 bytes, one more than the limit of 64 passed below.
    write_file(dir / "big.json", std::string(65, 'x'));
    // Opening a FIFO to read normally blocks until a writer appears, so a regression here hangs
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    fs::create_symlink(dir / "record.json", dir / "link.json");
    fs::create_directory(dir / "folder.json");
    struct Case {
        const char* name;
        Links links;
        std::errc expected;
    };
    // With Refuse the link itself is the error, whatever it leads to; with Follow the target is
    // judged, so zero.json changes from a link error to invalid_argument.
    const Case cases[] = {
        {"record.json", Links::Refuse, std::errc{}},
        {"link.json", Links::Follow, std::errc{}},
        {"link.json", Links::Refuse, std::errc::too_many_symbolic_link_levels},
        {"absent.json", Links::Refuse, std::errc::no_such_file_or_directory},
        {"fifo.json", Links::Refuse, std::errc::invalid_argument},
        {"zero.json", Links::Follow, std::errc::invalid_argument},
        {"zero.json", Links::Refuse, std::errc::too_many_symbolic_link_levels},
        {"folder.json", Links::Follow, std::errc::invalid_argument},
        {"big.json", Links::Refuse, std::errc::file_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == Links::Follow ? " (links followed)" : ""));
        const auto read = read_whole_file(dir / c.name, 64, c.links);
        EXPECT_EQ(io_kind(read), c.expected) << (read ? *read : read.error().display());
        if (read) {
            EXPECT_EQ(*read, "{\"a\":1}");
        }
    }
    EXPECT_EQ(read_stored_record(dir / "record.json"), "{\"a\":1}");
    EXPECT_EQ(read_stored_record(dir / "fifo.json"), std::nullopt);
    EXPECT_EQ(read_stored_record(dir / "big.json", 64), std::nullopt);
}

}  // namespace
}  // namespace tolvan
