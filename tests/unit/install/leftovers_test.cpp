// What an interrupted install leaves in a channel folder, beside it and in the
// store, and which of it the sweeps remove.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "runtime/install/leftovers.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

using testing::write_file;

// A fixed present for the store tests: file times are set back from it and ManualClock is started
// at it, so ages come out exact to the second and no result depends on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets access and modification time alike, in whole seconds. AT_SYMLINK_NOFOLLOW stamps a link
// itself rather than what it points to. A failed ASSERT returns from this helper only: the test is
// marked failed but its body runs on.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
    timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}
// Gives paths relative to dir with forward slashes, so they compare directly with the literals in
// the tests. Folders are left out, so a folder the sweep has emptied does not show here. The
// iterator does not descend into linked folders, and it throws if dir does not exist.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) out.insert(fs::relative(entry.path(), dir).generic_string());
    return out;
}

TEST(Leftovers, NamesTheWritersGive) {
    // One path relative to the channel folder and the expected verdict. The target is the file a
    // partial download was meant to become; it stays empty for the other two kinds.
    struct Case {
        const char* rel;
        LeftoverKind kind;
        const char* target;
    };
    // A partial's target is the path with the whole staging suffix taken off:
    // "libs/core.jar.dl.part.expected_sha256" gives "libs/core.jar", not "libs/core.jar.dl". The
    // None rows are near misses. "libs/x.pack-tmp-a-1" has a letter where
    // "libs/core.jar.pack-tmp-4121-3" has a number, and ".part" has nothing before its suffix that
    // could be a target.
    const Case cases[] = {
        {".tolvan-installed.json.tmp-4121-0", LeftoverKind::Temporary, ""},
        {".tolvan-migrated-v2.tmp-77-12", LeftoverKind::Temporary, ""},
        {".tolvan-installed.json.tolvan-tmp-4121-0", LeftoverKind::Temporary, ""},
        {"config/.options.txt.tolvan-tmp-77-12", LeftoverKind::Temporary, ""},
        {"libs/core.jar.cas-copy-0b5e6c1e-2f4d-4a7b-9d0e-6f1a2b3c4d5e", LeftoverKind::Temporary, ""},
        {"libs/core.cas-migrate", LeftoverKind::Temporary, ""},
        {"libs/core.jar.pack-tmp-4121-3", LeftoverKind::Temporary, ""},
        {"config/game.cfg.tmp-move-4121-0", LeftoverKind::Temporary, ""},
        {"libs/core.jar.dl.part", LeftoverKind::Partial, "libs/core.jar"},
        {"libs/core.jar.dl.part.expected_sha256", LeftoverKind::Partial, "libs/core.jar"},
        {"libs/core.jar.dl", LeftoverKind::Partial, "libs/core.jar"},
        {"libs/core.jar.delta.part", LeftoverKind::Partial, "libs/core.jar"},
        {"config/game.cfg.part", LeftoverKind::Partial, "config/game.cfg"},
        {"assets/indexes/1.json.part.expected_sha256", LeftoverKind::Partial, "assets/indexes/1.json"},
        // The player's or the build's own names.
        {"notes.tmp-draft", LeftoverKind::None, ""},
        {"config/game.cfg.tmp-1-2", LeftoverKind::None, ""},  // only the launcher's ".tolvan-" files
        {"libs/x.pack-tmp-a-1", LeftoverKind::None, ""},
        {"options.txt.tolvan-tmp-1-2", LeftoverKind::None, ""},  // not a hidden name: not ours
        {".options.txt.tolvan-tmp-1-x", LeftoverKind::None, ""},
        {".part", LeftoverKind::None, ""},
        {"libs/core.jar", LeftoverKind::None, ""},
        {"libs/cas-copy-notes.txt", LeftoverKind::None, ""},
    };
    for (const auto& c : cases) {
        // Puts the path into each failure message. The checks are EXPECTs, so one wrong row does
        // not hide the rows after it.
        SCOPED_TRACE(c.rel);
        const auto got = classify_channel_file(c.rel);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.target, c.target);
    }
}

// Each test starts from a fresh channel folder holding the four groups below, and differs in which
// mode it sweeps with and how it hands over the build's paths. What is left on disk is then
// compared with the groups, so a new file name belongs in the group whose fate it shares.
class ChannelSweep : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* rel : kKept) write_file(channel / rel, "x");
        for (const char* rel : kAlwaysRemoved) write_file(channel / rel, "x");
        for (const char* rel : kCurrentPartials) write_file(channel / rel, "x");
        for (const char* rel : kStalePartials) write_file(channel / rel, "x");
    }
    // Survives both modes. The names under saves and screenshots would classify as leftovers by
    // their endings; they stay because the sweep does not go into those folders.
    static constexpr const char* kKept[] = {
        ".tolvan-installed.json",
        "libs/core.jar",
        "options.txt",
        "notes.tmp-draft",
        // Player state is never entered, whatever its names.
        "saves/world/level.dat.part",
        "saves/world/region.cas-migrate",
        "screenshots/a.png.dl",
        // A build file whose own name looks staged.
        "libs/odd.jar.part",
    };
    // Temporaries go in both modes, even where the file they were made for is in the build:
    // libs/core.jar is current, yet its cas-copy and pack-tmp files are removed.
    static constexpr const char* kAlwaysRemoved[] = {".tolvan-installed.json.tmp-4121-0",
                                                     "libs/core.jar.cas-copy-0b5e6c1e", "libs/core.jar.pack-tmp-9-1",
                                                     "libs/util.cas-migrate"};
    // The targets, libs/core.jar and config/game.cfg, are both in current. KeepCurrent therefore
    // spares these three and RemoveAll does not.
    static constexpr const char* kCurrentPartials[] = {"libs/core.jar.dl.part", "libs/core.jar.dl.part.expected_sha256",
                                                       "config/game.cfg.part"};
    // Their targets, libs/gone.jar and mods/old.jar, are not in current, so there is no download
    // left to resume and KeepCurrent removes them as well.
    static constexpr const char* kStalePartials[] = {"libs/gone.jar.dl.part", "libs/gone.jar.dl",
                                                     "mods/old.jar.part.expected_sha256", "libs/gone.jar.delta"};
    // The last entry is a build file that reads as a partial of libs/odd.jar, which is not in the
    // build. Judged by its target alone it would be removed; it stays because its own full path is
    // looked up here too.
    const PathSet current{"libs/core.jar", "config/game.cfg", "libs/odd.jar.part"};
    // Must be declared before channel, whose initialiser calls dir.path(); members are initialised
    // in the order they are declared.
    testing::TempDir dir;
    fs::path channel = dir.path() / "games" / "vellmoor" / "stable";
};

TEST_F(ChannelSweep, AtTheStartPartialsOfTheBuildStayForTheResume) {
    const auto removed = sweep_channel_leftovers(channel, current, PartialDownloads::KeepCurrent);
    std::set<std::string> want(std::begin(kKept), std::end(kKept));
    want.insert(std::begin(kCurrentPartials), std::end(kCurrentPartials));
    EXPECT_EQ(files_below(channel), want);
    // The count covers files actually removed: four temporaries and four stale partials make 8.
    // The three current partials are not in it.
    EXPECT_EQ(removed, std::size(kAlwaysRemoved) + std::size(kStalePartials));
}

TEST_F(ChannelSweep, AfterAnInstallEveryPartialGoes) {
    sweep_channel_leftovers(channel, current, PartialDownloads::RemoveAll);
    EXPECT_EQ(files_below(channel), std::set<std::string>(std::begin(kKept), std::end(kKept)));
}

// After an install the build's paths are made only when a file looks like a
// leftover: the sweep removes the same files, and a folder of build files
// alone never asks for them.
TEST_F(ChannelSweep, AfterAnInstallTheBuildsPathsAreMadeWhenALeftoverIsSeen) {
    // The views borrow the strings held by current, which outlives them as a member of the
    // fixture.
    PathViews views;
    for (const auto& path : current) views.insert(path);
    int asked = 0;
    // The return type is spelled out because a lambda without it would return a copy of views, and
    // the reference passed on by std::function would then point to a destroyed temporary.
    const std::function<const PathViews&()> views_of = [&]() -> const PathViews& {
        ++asked;
        return views;
    };
    sweep_channel_leftovers(channel, views_of, PartialDownloads::RemoveAll);
    EXPECT_EQ(files_below(channel), std::set<std::string>(std::begin(kKept), std::end(kKept)));
    // Asks only that the paths were requested at all; how many times the sweep calls the function
    // is left open.
    EXPECT_GT(asked, 0);
    // This build file survived the first sweep and still looks like a partial, so it alone would
    // make the second sweep ask again. The lookalikes under saves and screenshots don't matter,
    // since those folders are not entered.
    fs::remove(channel / "libs" / "odd.jar.part");
    asked = 0;
    sweep_channel_leftovers(channel, views_of, PartialDownloads::RemoveAll);
    EXPECT_EQ(asked, 0) << "no file there looks like a leftover";
}

TEST_F(ChannelSweep, ListsTheBuildFilesItFoundAsRegularFilesOnly) {
    // A link in place of a build file, and a linked folder, are not files the
    // listing vouches for: the checkpoint's test looks them up itself.
    write_file(dir.path() / "elsewhere" / "lib.jar", "x");
    fs::create_symlink(dir.path() / "elsewhere" / "lib.jar", channel / "libs" / "linked.jar");
    fs::create_directory_symlink(dir.path() / "elsewhere", channel / "linked");
    // A copy, because current is const and this test needs further targets.
    PathSet targets = current;
    // Four targets that must be reported missing for different reasons: a link in place of the
    // file, a file reached through a linked folder, a file that isn't there, and one that SetUp
    // did write but in a folder the sweep does not enter.
    targets.insert({"libs/linked.jar", "linked/lib.jar", "libs/missing.jar", "saves/world/level.dat.part"});
    PathViews missing;
    sweep_channel_leftovers(channel, targets, PartialDownloads::KeepCurrent, &missing);
    // config/game.cfg is in the list because only its .part was written. With the three paths of
    // current and the four added there are seven targets, of which two are found.
    EXPECT_EQ(missing, (PathViews{"config/game.cfg", "libs/linked.jar", "linked/lib.jar", "libs/missing.jar",
                                  "saves/world/level.dat.part"}))
        << "only libs/core.jar and libs/odd.jar.part are there as files";
    for (const auto path : missing) {
        const auto own = targets.find(path);
        // Comparing data() checks identity, not just equal text. The views must point into the
        // strings of targets, so they stay valid after the sweep returns for as long as targets is
        // left alone.
        EXPECT_TRUE(own != targets.end() && own->data() == path.data()) << path << ": a view of the target's own";
    }
    // The sweep must not reach through either link and remove the file behind it.
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "lib.jar"));
}

// The sweep after an install is given the index the install read; it must
// name what the sweep before it found by reading the index from disk.
TEST(Leftovers, TargetsFromTheIndexReadEqualThoseFromTheIndexOnDisk) {
    testing::TempDir dir;
    const fs::path channel = dir.path() / "games" / "vellmoor" / "stable";
    const std::string hash_a(64, 'a'), hash_b(64, 'b');
    // Four objects that yield two paths: both sound names share hash_a and so the same object
    // file, and the entry whose hash is not hex gives no path at all.
    write_file(channel / "assets" / "indexes" / "7.json", R"({"objects":{"sounds/a.ogg":{"hash":")" + hash_a +
                                                              R"(","size":1},)"
                                                              R"("sounds/a-again.ogg":{"hash":")" +
                                                              hash_a +
                                                              R"(","size":1},)"
                                                              R"("icons/b.png":{"hash":")" +
                                                              hash_b +
                                                              R"(","size":2},)"
                                                              R"("bad/name.bin":{"hash":"zz-not-hex","size":3}}})");
    manifest::VersionManifest manifest;
    manifest.client_jar.emplace().path = "client.jar";
    manifest.libraries.emplace_back().path = "libs/core.jar";
    manifest.assets.emplace().index_path = "assets/indexes/7.json";

    std::optional<AssetIndex> index;
    // This form reads the index from the channel folder and also hands it back through the last
    // argument, so the next call can work from the same data without the folder.
    const PathSet from_disk = current_target_paths(manifest, channel, &index);
    // ASSERT rather than EXPECT, because the next line dereferences the index.
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(current_target_paths(manifest, &*index), from_disk);
    // An object's path is the first two digits of its hash, then the whole hash, so hash_a lies
    // under "aa". The index file is itself a target, next to the objects it lists.
    EXPECT_EQ(from_disk, (PathSet{"client.jar", "libs/core.jar", "assets/indexes/7.json", "assets/objects/aa/" + hash_a,
                                  "assets/objects/bb/" + hash_b}));
    // Without an index only the files the manifest lists are targets.
    EXPECT_EQ(current_target_paths(manifest, nullptr),
              (PathSet{"client.jar", "libs/core.jar", "assets/indexes/7.json"}));
}

TEST(Leftovers, PackArchiveBesideTheChannelFolder) {
    testing::TempDir dir;
    const fs::path tenant = dir.path() / "games" / "vellmoor";
    const fs::path channel = tenant / "stable";
    EXPECT_EQ(pack_archive_path(channel), tenant / "stable.pack.tar.gz");
    // A path ending in a slash has an empty last component, so the name must still be taken from
    // "stable"; otherwise the archive would be looked for inside the channel folder.
    EXPECT_EQ(pack_archive_path(tenant / "stable/"), tenant / "stable.pack.tar.gz");
    fs::create_directories(channel);
    // Empty here means holding nothing of the build: the migration marker written next does not
    // count, while client.jar does.
    EXPECT_TRUE(channel_folder_empty(channel));
    write_file(channel / ".tolvan-migrated-v2", "1");
    EXPECT_TRUE(channel_folder_empty(channel));
    write_file(channel / "client.jar", "x");
    EXPECT_FALSE(channel_folder_empty(channel));

    // The finished archive, its partial and the partial's hash marker all belong to "stable" and
    // go in one call. The beta archive lies in the same folder and differs only in the channel's
    // name.
    for (const char* name : {"stable.pack.tar.gz", "stable.pack.tar.gz.part", "stable.pack.tar.gz.part.expected_sha256",
                             "beta.pack.tar.gz"})
        write_file(tenant / name, "x");
    // True says that something was removed. The second call finds nothing left, returns false and
    // is otherwise harmless, so the removal can be repeated.
    EXPECT_TRUE(remove_pack_archive(channel));
    EXPECT_FALSE(remove_pack_archive(channel));
    // Another channel's archive is that channel's business.
    EXPECT_EQ(files_below(tenant),
              (std::set<std::string>{"beta.pack.tar.gz", "stable/.tolvan-migrated-v2", "stable/client.jar"}));
}

TEST(Leftovers, StoreTemporariesGoOnlyPastTheGracePeriodOrphanMarkersAtOnce) {
    testing::TempDir dir;
    const fs::path blobs = dir.path() / "store" / "blobs" / "ab";
    // The age is in seconds before kNow; a negative one puts the file's time in the future, as
    // after a clock change.
    struct Case {
        const char* name;
        std::int64_t age;
        bool removed;
    };
    // The grace period is 300 seconds and its end counts as past: 300 goes, 299 stays. A marker
    // follows its part, so the "08" marker stays beside a part of 299 seconds, while the "09"
    // marker, also 10 seconds old, goes because no "09" part exists. Download names count only
    // with exactly 64 digits before the suffix, hence the rows with 63 and 65, which stay at any
    // age.
    const Case cases[] = {
        {"abcd.ingest-tmp-0b5e6c1e-1", 300, true},
        {"abcd.ingest-tmp-0b5e6c1e-2", 299, false},  // another install may still be writing it
        {"abcd.ingest-tmp-0b5e6c1e-3", -30, false},
        {"abcdef", 100000, false},  // a blob is the collection's to judge
        // Downloads into the store, named after their blob.
        {"ab00000000000000000000000000000000000000000000000000000000000007.part", 300, true},
        {"ab00000000000000000000000000000000000000000000000000000000000007.part.expected_sha256", 300, true},
        {"ab00000000000000000000000000000000000000000000000000000000000008.part", 299, false},
        {"ab00000000000000000000000000000000000000000000000000000000000008.part.expected_sha256", 10, false},
        {"ab00000000000000000000000000000000000000000000000000000000000009.part.expected_sha256", 10, true},
        {"ab000000000000000000000000000000000000000000000000000000000000010.part", 100000, false},  // 65 digits
        // As earlier versions staged them.
        {"ab00000000000000000000000000000000000000000000000000000000000001.dl", 300, true},
        {"ab00000000000000000000000000000000000000000000000000000000000002.dl.part", 300, true},
        {"ab00000000000000000000000000000000000000000000000000000000000003.dl.part.expected_sha256", 301, true},
        {"ab00000000000000000000000000000000000000000000000000000000000004.dl.part", 299, false},
        {"ab00000000000000000000000000000000000000000000000000000000000004.dl.part.expected_sha256", 10, false},
        // A marker whose part is gone guards nothing, whatever its age.
        {"ab00000000000000000000000000000000000000000000000000000000000006.dl.part.expected_sha256", 10, true},
        {"ab0000000000000000000000000000000000000000000000000000000000005.dl", 100000, false},  // 63 digits
        {"client.jar.dl", 100000, false},
    };
    // Every file is in place before the one sweep below, since a marker's fate depends on whether
    // its part is there. The time is set after the write, which would otherwise stamp the real
    // time on the file.
    for (const auto& c : cases) {
        write_file(blobs / c.name, "x");
        set_mtime(blobs / c.name, kNow - c.age);
    }
    ManualClock clock{ManualClock::SystemTime(std::chrono::seconds(kNow))};
    // The number of rows marked as removed; a new row with true must raise it.
    EXPECT_EQ(sweep_store_temporaries(dir.path() / "store", clock), 8u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(blobs / c.name), !c.removed);
    }
    // A store that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(sweep_store_temporaries(dir.path() / "nowhere", clock), 0u);
}

TEST(Leftovers, StoreSweepEntersNoLinkedBlobFolder) {
    testing::TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    // In a real blob folder this file would go: 64 hex digits, a staging suffix and an age far
    // beyond 300 seconds. That leaves the link as the only reason for it to survive.
    const std::string old_part = std::string(64, 'c') + ".part";
    write_file(elsewhere / old_part, "x");
    set_mtime(elsewhere / old_part, kNow - 100000);
    fs::create_directories(dir.path() / "store" / "blobs");
    // The link carries the two-digit name a blob folder for this hash would have, so its name
    // gives the sweep no cause to pass over it.
    fs::create_directory_symlink(elsewhere, dir.path() / "store" / "blobs" / "cc");
    ManualClock clock{ManualClock::SystemTime(std::chrono::seconds(kNow))};
    EXPECT_EQ(sweep_store_temporaries(dir.path() / "store", clock), 0u);
    EXPECT_TRUE(fs::exists(elsewhere / old_part));
}

}  // namespace
}  // namespace tolvan::runtime::install
