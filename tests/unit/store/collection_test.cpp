/*
 * Checks the sweep that deletes old, unlinked files from the blob store, and the disk usage total
 * that counts shared data once. The sweep tests build real files in a temporary folder, set their
 * modification times relative to a manual clock, run gc_unreferenced and compare its count with
 * what is left on disk. Age and hard link count decide together, so a file's time has to be set
 * after its content is written, since writing renews it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "download/download.hpp"
#include "platform/file_links.hpp"
#include "store/store.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::store {
namespace {

using testing::write_file;

// The present for the manual clock, in Unix seconds. File ages are subtracted from it, so no
// result depends on the machine's own time.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets access and modification time to a whole second; a symlink would be stamped itself, not its
// target. A failing ASSERT here leaves only this helper, so the calling test is marked failed but
// runs on.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
    timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// dir is initialised from temp, so temp must stay declared before it.
struct CollectionFixture : ::testing::Test {
    testing::TempDir temp;
    fs::path dir = temp.path();
    ManualClock clock{ManualClock::SystemTime(std::chrono::seconds(kNow))};
    // Blobs lie in folders named after their first two characters: "aa01..." is at
    // store/blobs/aa/aa01...
    fs::path blob(const std::string& name) { return dir / "store" / "blobs" / name.substr(0, 2) / name; }
};

TEST_F(CollectionFixture, RemovesOnlyUnlinkedBlobsPastTheGracePeriod) {
    struct Case {
        const char* name;
        std::int64_t age;
        bool linked;
        bool removed;
    };
    // Every file of a blob folder is judged whatever its name: a leftover
    // temporary or a stray file nothing links to goes like an old blob.
    const std::string pad(60, '0');
    // Ages are seconds before kNow. 300 goes and 299 stays, which fixes the limit as inclusive.
    // bb03 is old but linked, and cc04 is stamped 60 seconds in the future: its negative age must
    // not wrap round into a huge one.
    const Case cases[] = {
        {"aa01", 300, false, true},  {"aa02", 299, false, false},   {"bb03", 5000, true, false},
        {"cc04", -60, false, false}, {"cc05", 100000, false, true},
    };
    for (const auto& c : cases) write_file(blob(c.name + pad), c.name);
    fs::create_directories(dir / "game");
    for (const auto& c : cases) {
        if (c.linked) fs::create_hard_link(blob(c.name + pad), dir / "game" / c.name);
        // The hard link shares the blob's inode, so this time shows through both names.
        set_mtime(blob(c.name + pad), kNow - c.age);
    }
    const std::vector<std::string> strays{"dd06" + pad + ".part",
                                          "dd06" + pad + ".part.expected_sha256",
                                          "dd06" + pad + ".dl",
                                          "dd06" + pad + ".dl.part",
                                          "dd06",
                                          "DD06" + pad};
    for (const auto& stray : strays) {
        write_file(dir / "store" / "blobs" / "dd" / stray, "x");
        set_mtime(dir / "store" / "blobs" / "dd" / stray, kNow - 100000);
    }
    // A fresh temporary (a download under way) and a linked stray stay.
    write_file(dir / "store" / "blobs" / "dd" / ("dd07" + pad + ".part"), "x");
    set_mtime(dir / "store" / "blobs" / "dd" / ("dd07" + pad + ".part"), kNow - 10);
    write_file(dir / "store" / "blobs" / "dd" / "kept", "x");
    set_mtime(dir / "store" / "blobs" / "dd" / "kept", kNow - 100000);
    fs::create_hard_link(dir / "store" / "blobs" / "dd" / "kept", dir / "game" / "kept");
    // Loose files in the blobs folder and links to folders are never judged.
    write_file(dir / "store" / "blobs" / "loose", "x");
    set_mtime(dir / "store" / "blobs" / "loose", kNow - 10000);
    write_file(dir / "elsewhere" / "precious", "x");
    set_mtime(dir / "elsewhere" / "precious", kNow - 10000);
    // "ee" looks like a blob folder, and precious is old and has no second link, so a sweep that
    // followed the symlink would delete it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "store" / "blobs" / "ee");

    const auto removed = gc_unreferenced(dir / "store", clock);
    ASSERT_TRUE(removed);
    // aa01 and cc05 from the table, plus the six strays: 8 in all.
    EXPECT_EQ(*removed, 2u + strays.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(blob(c.name + pad)), !c.removed);
    }
    // Listing the whole folder catches a file that wrongly stayed as well as one that wrongly
    // went.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "store" / "blobs" / "dd"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"dd07" + pad + ".part", "kept"}));
    EXPECT_TRUE(fs::exists(dir / "store" / "blobs" / "loose"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "precious"));
}

// Here the blobs folder itself is the symlink. The file behind it is old and unlinked, so only the
// refusal to go through the link keeps it.
TEST_F(CollectionFixture, ALinkedBlobsFolderIsNeverCollected) {
    const std::string name = "aa01" + std::string(60, '0');
    write_file(dir / "elsewhere" / "aa" / name, "another program's file");
    set_mtime(dir / "elsewhere" / "aa" / name, kNow - 100000);
    // Only store is created: making the symlink would fail if blobs already existed.
    fs::create_directories(dir / "store");
    fs::create_directory_symlink(dir / "elsewhere", dir / "store" / "blobs");
    const auto removed = gc_unreferenced(dir / "store", clock);
    // value_or(99) turns an error into a number that cannot equal 0, so a failed sweep does not
    // pass for an empty one.
    EXPECT_EQ(removed.value_or(99), 0u);
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "aa" / name)) << "deleted through the linked blobs folder";
}

TEST_F(CollectionFixture, AnOldFileIngestedNowIsInsideTheGracePeriod) {
    // A complete partial download from an hour ago is adopted into the store:
    // the sweep between its ingest and its link must not take it. A blob that
    // was already there keeps its time (its hard links share it).
    const std::string fresh_bytes = "adopted from an old partial download";
    const std::string known_bytes = "already in the store";
    const auto fresh = tolvan::sha256_hex(fresh_bytes);
    const auto known = tolvan::sha256_hex(known_bytes);
    write_file(blob(known), known_bytes);
    fs::create_directories(dir / "game");
    fs::create_hard_link(blob(known), dir / "game" / "linked.jar");
    set_mtime(blob(known), kNow - 7200);
    for (const auto& [name, bytes] : {std::pair{"old.part", fresh_bytes}, std::pair{"dup.part", known_bytes}}) {
        write_file(dir / "dl" / name, bytes);
        set_mtime(dir / "dl" / name, kNow - 3600);
    }
    // Store and sweep share one clock, so a time given at ingest and the age worked out later are
    // on the same scale.
    BlobStore store(dir / "store", clock);
    ASSERT_TRUE(store.ingest(fresh, dir / "dl" / "old.part"));
    ASSERT_TRUE(store.ingest(known, dir / "dl" / "dup.part"));

    const auto removed = gc_unreferenced(dir / "store", clock);
    ASSERT_TRUE(removed);
    // old.part came in with a time 3600 seconds back, far past the limit, so its blob survives
    // only if ingest renewed that time.
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(fs::exists(blob(fresh)));
    EXPECT_EQ(platform::last_write_unix_ms(blob(known)), (kNow - 7200) * 1000);
    // Past the grace period, an ingested blob nothing linked is collected as any other.
    clock.advance(std::chrono::seconds(kCollectionGrace));
    // Only the fresh blob goes. The known one is older still, but game/linked.jar holds a second
    // link to it.
    EXPECT_EQ(gc_unreferenced(dir / "store", clock).value_or(0), 1u);
    EXPECT_FALSE(fs::exists(blob(fresh)));
}

TEST_F(CollectionFixture, ABlobWhoseTimeCannotBeReadIsKeptAndTheCauseLogged) {
    const std::string name = "aa01" + std::string(60, '0');
    write_file(blob(name), "x");
    set_mtime(blob(name), -86400);  // before 1970: no age can be told
    // The filter must let debug records through before the capture starts; it is set back to info
    // below so that later tests do not inherit it.
    log::install(*log::Filter::parse("debug"), {});
    std::vector<testing::CapturedRecord> lines;
    {
        const testing::LogCapture logs;
        EXPECT_EQ(gc_unreferenced(dir / "store", clock).value_or(99), 0u);
        // The text is matched literally, so rewording the sweep's log message breaks this test.
        // The records are kept in a variable that outlives the capture.
        lines = logs.with_message("gc: mtime illisible, skip par prudence");
    }
    log::install(log::Filter::info(), {});
    EXPECT_TRUE(fs::exists(blob(name)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("path"), blob(name).string());
    EXPECT_NE(lines[0].fields.at("error").find("before 1970"), std::string::npos) << lines[0].fields.at("error");
}

// A store that was never created gives a success with 0, not an error.
TEST_F(CollectionFixture, NoBlobsFolderIsZero) {
    const auto removed = gc_unreferenced(dir / "nowhere", clock);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);
}

TEST_F(CollectionFixture, DiskUsageCountsHardLinkedFilesOnce) {
    const std::string big(100000, 'x');
    const std::string name = "ab12" + std::string(60, 'f');
    write_file(blob(name), big);
    // A download staged beside its blob takes room too, whatever its name.
    write_file(blob(name + ".dl.part"), std::string(777, 'z'));
    fs::create_directories(dir / "games" / "a");
    fs::create_directories(dir / "games" / "b");
    fs::create_hard_link(blob(name), dir / "games" / "a" / "lib.jar");
    fs::create_hard_link(blob(name), dir / "games" / "b" / "lib.jar");
    write_file(dir / "games" / "b" / "own.txt", "12345");
    write_file(dir / "outside" / "huge", std::string(50000, 'y'));
    fs::create_directory_symlink(dir / "outside", dir / "games" / "a" / "link");
    fs::create_symlink(dir / "outside" / "huge", dir / "games" / "a" / "file-link");
    // 100000 for the blob and its two links together, 5 for own.txt and 777 for the staged
    // download. The 50000 bytes of huge are reached neither through the folder link nor through
    // the file link.
    EXPECT_EQ(disk_usage({dir / "games" / "a", dir / "games" / "b", dir / "store"}), 100005u + 777u);
    EXPECT_EQ(disk_usage({dir / "store"}), 100000u + 777u);
    // A missing root adds nothing, and neither does a root that is a plain file, although own.txt
    // holds 5 bytes.
    EXPECT_EQ(disk_usage({dir / "missing", dir / "games" / "b" / "own.txt"}), 0u);
}

}  // namespace
}  // namespace tolvan::store
