/*
 * Checks how native libraries get from jars into a flat natives folder for one host. Each test
 * writes small zip files with libarchive, runs the extraction and reads back the names and
 * contents on disk. extract_natives_jar handles a single jar and returns the number of files
 * written or an error; extract_natives walks a manifest's libraries, picks those for the host and
 * fills the natives folder under the channel. Entry contents are short distinct words, so a test
 * can tell which entry or jar a file came from.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "manifest/manifest.hpp"
#include "runtime/install/natives.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct Entry {
    std::string name;
    std::string content;  // a name ending in "/" is a folder
};

// Writes a zip (jar) with these entries, in order.
void make_jar(const fs::path& path, const std::vector<Entry>& entries) {
    // The ASSERT macros return from the enclosing function, so this helper has to return void. A
    // failure in it ends the helper, not the calling test, which carries on with the failure
    // recorded.
    fs::create_directories(path.parent_path());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        const bool folder = e.name.ends_with('/');
        archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size goes into the header before any data is written, so it has to be the real
        // length of the content; a folder has none and is given 0.
        archive_entry_set_size(entry, folder ? 0 : static_cast<la_int64_t>(e.content.size()));
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
        if (!folder) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing completes the zip on disk, so the jar can be opened as soon as the helper returns.
    archive_write_close(a);
    archive_write_free(a);
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Sorting goes by character code, which puts RENDER64.DLL before a.dll. Subfolders are listed by
// name but not entered, and a missing folder throws.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The host is passed in rather than detected, so the Windows rules can be tested on a machine of
// another system.
const HostPlatform kWindows{"windows", "x64"};

TEST(Natives, ExtractsHostEntriesFlatFromJarsOfSeveralShapes) {
    testing::TempDir tmp;
    const fs::path jar = tmp / "n.jar";
    // An entry counts if it lies at the root with a native extension, whatever system that
    // extension belongs to, or under the host's os/arch folder at any depth. Case is ignored in
    // both. One folder level is not enough, so windows/d.dll is left out, and org/engine/f.dll
    // fails because its first two parts are not windows/x64.
    make_jar(jar, {
                      {"render.dll", "root"},
                      {"RENDER64.DLL", "upper"},
                      {"librender.so", "so at root"},
                      {"windows/x64/", ""},
                      {"windows/x64/a.dll", "nested"},
                      {"Windows/X64/org/engine/b.dll", "deep"},
                      {"windows/arm64/c.dll", "other arch"},
                      {"windows/d.dll", "two parts"},
                      {"linux/x64/libe.so", "other os"},
                      {"org/engine/f.dll", "no os folder"},
                      {"META-INF/g.dll", "meta"},
                      {"meta-inf/h.dll", "two parts"},
                      {"readme.txt", "not native"},
                      {"x.jnilib", "jnilib"},
                      {"y.dylib", "dylib"},
                  });
    const fs::path out = tmp / "natives";
    fs::create_directories(out);
    auto count = extract_natives_jar(jar, out, kWindows);
    ASSERT_TRUE(count.has_value()) << count.error().display();
    // Four kinds of root file (.dll, .so, .jnilib, .dylib) give five names, and a.dll and b.dll
    // come from windows/x64. The folder entry itself is not counted.
    EXPECT_EQ(*count, 7u);
    EXPECT_EQ(listing(out), (std::vector<std::string>{"RENDER64.DLL", "a.dll", "b.dll", "librender.so", "render.dll",
                                                      "x.jnilib", "y.dylib"}));
    // The entry Windows/X64/org/engine/b.dll lands under its last part alone, with its content
    // intact.
    EXPECT_EQ(read_file(out / "b.dll"), "deep");
}

TEST(Natives, NeverWritesOutsideTheNativesFolder) {
    testing::TempDir tmp;
    const fs::path jar = tmp / "evil.jar";
    make_jar(jar, {
                      {"../escape.dll", "parent"},
                      {"windows/x64/../../../escape2.dll", "nested parent"},
                      {"/abs.dll", "absolute"},
                      {"windows/x64/..\\..\\escape3.dll", "backslashes"},
                      {"C:evil.dll", "drive"},
                      {"windows/x64/..", "dots"},
                      {"ok.dll", "fine"},
                  });
    // The folder sits two levels below tmp so that a climb of one or two levels ends where the
    // listings below would show it. For example, ../escape.dll would appear in c.
    const fs::path out = tmp / "c/natives";
    fs::create_directories(out);
    auto count = extract_natives_jar(jar, out, kWindows);
    // A refused entry is passed over and does not fail the jar: ok.dll, the last entry, is still
    // written.
    ASSERT_TRUE(count.has_value()) << count.error().display();
    // Only plain names are written, each directly in the folder; a name that
    // climbs is refused even where its last part alone would land inside.
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(listing(out), (std::vector<std::string>{"ok.dll"}));
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"c", "evil.jar"}));
    EXPECT_EQ(listing(tmp / "c"), (std::vector<std::string>{"natives"}));
}

TEST(Natives, ReplacesALinkInTheFolderInsteadOfWritingThroughIt) {
    testing::TempDir tmp;
    testing::write_file(tmp / "outside.so", "outside");
    fs::create_directories(tmp / "natives");
    // The link has the same name as the entry in the jar. Opening that name for writing would
    // follow the link and overwrite outside.so.
    fs::create_symlink(tmp / "outside.so", tmp / "natives/librender.so");
    make_jar(tmp / "n.jar", {{"librender.so", "native"}});
    auto count = extract_natives_jar(tmp / "n.jar", tmp / "natives", kWindows);
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(read_file(tmp / "outside.so"), "outside");
    EXPECT_FALSE(fs::is_symlink(tmp / "natives/librender.so"));
    EXPECT_EQ(read_file(tmp / "natives/librender.so"), "native");
}

TEST(Natives, RefusesWhatIsNoZip) {
    testing::TempDir tmp;
    testing::write_file(tmp / "bad.jar", "this is not a zip archive at all");
    fs::create_directories(tmp / "natives");
    auto count = extract_natives_jar(tmp / "bad.jar", tmp / "natives", kWindows);
    ASSERT_FALSE(count.has_value());
    // The two failures have different types: a file that exists but is no zip gives Runtime, a
    // file that is absent gives Io.
    EXPECT_TRUE(count.error().is<errors::Runtime>());
    EXPECT_NE(count.error().display().find("natives zip open: "), std::string::npos) << count.error().display();
    auto missing = extract_natives_jar(tmp / "absent.jar", tmp / "natives", kWindows);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<errors::Io>());
}

manifest::Library lib(std::string path, std::optional<std::string> natives) {
    manifest::Library l;
    l.path = std::move(path);
    l.natives = std::move(natives);
    return l;
}

TEST(Natives, ExtractsEveryHostJarInManifestOrderAndSkipsTheRest) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "games/t/stable";
    make_jar(dir / "libs/one-natives-linux.jar", {{"librender.so", "one"}, {"linux/x64/liba.so", "a"}});
    make_jar(dir / "libs/two-natives-linux.jar", {{"librender.so", "two"}});
    make_jar(dir / "libs/w-natives-windows.jar", {{"render.dll", "w"}});
    // Extraction does not empty the folder first, so this file is still in the listing afterwards.
    testing::write_file(dir / "natives/stale.so", "old build");
    const HostPlatform linux_host{"linux", "x64"};
    testing::LogCapture logs;
    // Two of the six libraries are extracted. The plain one and the Windows one are not for this
    // host, the missing jar and the climbing path are logged and skipped, and neither of these
    // stops the walk or turns the result into an error.
    auto done = extract_natives(
        dir,
        {lib("libs/plain.jar", std::nullopt), lib("libs/one-natives-linux.jar", "natives-linux"),
         lib("libs/missing-natives-linux.jar", "natives-linux"), lib("../escape.jar", "natives-linux"),
         lib("libs/w-natives-windows.jar", "natives-windows"), lib("libs/two-natives-linux.jar", "natives-linux")},
        linux_host);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(listing(dir / "natives"), (std::vector<std::string>{"liba.so", "librender.so", "stale.so"}));
    EXPECT_EQ(read_file(dir / "natives/librender.so"), "two") << "the later jar wins";
    EXPECT_EQ(logs.count("natives jar missing — skipping extraction"), 1u);
    EXPECT_EQ(logs.count("natives: unsafe jar path — skipping"), 1u);
    EXPECT_EQ(logs.count("natives extracted"), 2u);
    const auto complete = logs.with_message("natives extraction complete");
    ASSERT_EQ(complete.size(), 1u);
    // The total counts files written, not distinct names: two from the first jar and one from the
    // second make 3, although librender.so was written twice and just two new names appear.
    EXPECT_EQ(complete[0].fields.at("total"), "3");
}

TEST(Natives, LeavesTheFolderUntouchedWithoutHostNatives) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "c";
    fs::create_directories(dir);
    testing::LogCapture logs;
    const HostPlatform linux_host{"linux", "x64"};
    auto done =
        extract_natives(dir, {lib("libs/a.jar", std::nullopt), lib("libs/w.jar", "natives-windows")}, linux_host);
    ASSERT_TRUE(done.has_value());
    // The folder is not even created when no library fits the host, and nothing is logged at Info
    // or above.
    EXPECT_FALSE(fs::exists(dir / "natives"));
    EXPECT_TRUE(logs.at_least(log::Level::Info).empty());
}

TEST(Natives, StopsAtTheFirstBrokenJar) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "c";
    // This jar exists but cannot be read, which ends the whole extraction with an error, whereas a
    // jar that is absent is merely skipped.
    testing::write_file(dir / "libs/broken.jar", "garbage");
    make_jar(dir / "libs/good.jar", {{"libgood.so", "x"}});
    const HostPlatform linux_host{"linux", "x64"};
    auto done = extract_natives(dir, {lib("libs/broken.jar", "natives-linux"), lib("libs/good.jar", "natives-linux")},
                                linux_host);
    ASSERT_FALSE(done.has_value());
    // The good jar comes after the broken one, so its library is missing exactly because the walk
    // stopped.
    EXPECT_FALSE(fs::exists(dir / "natives/libgood.so"));
}

}  // namespace
}  // namespace tolvan::runtime::install
