/*
 * Checks how full copies of game files are turned into hard links to store blobs, and when that
 * pass runs at all. Most tests lay files through the fixture, which records them in a checkpoint
 * held in memory; the pass reads the checkpoint from disk, so it has to be saved before the pass
 * starts. reclaim_pass() does the conversion, while eager_reclaim() wraps it with a version marker
 * and a sweep of leftovers. Results are read from link counts, file contents and captured log
 * messages. The last test covers the eviction of unreferenced blobs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "download/download.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/disk_reclaim.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "store/store.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// 1 means the file stands alone; 2 means it shares its data with one other name, here the store
// blob.
std::uint64_t links(const fs::path& p) { return fs::hard_link_count(p); }

// One app data folder with a store and the channel vellmoor/stable. Declaration order matters:
// content is built from app_data, and reclaim from content, locks and clock.
struct Fixture {
    testing::TempDir app_data;
    ContentRoot content{app_data.path()};
    ChannelLocks locks;
    ManualClock clock{std::chrono::system_clock::now()};
    DiskReclaim reclaim{content, locks, clock, "0.1.197"};
    fs::path store = app_data / "store";
    fs::path channel = app_data / "games/vellmoor/stable";
    InstallCheckpoint checkpoint;

    Fixture() {
        checkpoint.game = "vellmoor";
        checkpoint.version = "1.0";
        checkpoint.channel = "stable";
        fs::create_directories(store / "blobs");
    }
    // A managed file laid as a full copy and recorded in the checkpoint.
    void full_copy(const std::string& rel, const std::string& content_text, bool in_store, bool in_files = true,
                   const std::string& recorded = "") {
        write_file(channel / rel, content_text);
        // A non-empty recorded text stands for what the checkpoint expects while the disk holds
        // something else. With "tampered" on disk and "original" recorded, both the checksum and
        // the blob are those of "original".
        const auto sha = tolvan::sha256_hex(recorded.empty() ? content_text : recorded);
        if (in_store) write_file(store::blob_path(store, sha), recorded.empty() ? content_text : recorded);
        // The path is listed as managed in either case; without in_files it has no checksum to
        // look up a blob by.
        checkpoint.managed_paths.push_back(rel);
        if (in_files) checkpoint.files[rel] = {sha, content_text.size(), 0};
    }
    // Writes the checkpoint as it is now, so entries added later need another call.
    void save_checkpoint() {
        ASSERT_TRUE(write_file_atomically(checkpoint_path(channel), *checkpoint_to_pretty_json(checkpoint),
                                          FileAccess::KeepExisting, Durability::Content)
                        .has_value());
    }
};

// One pass over each kind of file, so that the totals also show that the files to be left alone
// were not counted.
TEST(DiskReclaim, TurnsFullCopiesIntoStoreLinksAndLeavesPlayerFilesAlone) {
    Fixture f;
    const std::string big(64 * 1024, 'x');
    f.full_copy("libs/a.jar", big, true);             // blob present: linked
    f.full_copy("mods/b.jar", "adopt me", false);     // blob missing, content matches: adopted
    f.full_copy("config/c.cfg", "config", true);      // configuration: never touched
    f.full_copy("natives/d.so", "native", true);      // natives: never touched
    f.full_copy("saves/w/level.dat", "world", true);  // player state: never touched
    f.full_copy("libs/unrecorded.jar", "unrecorded", true, false);
    f.full_copy("libs/changed.jar", "changed on disk", false, true, "recorded");  // no blob: left as is
    f.full_copy("libs/restored.jar", "tampered", true, true, "original");         // blob present: restored
    write_file(f.store / "blobs/ab/linked", "");
    f.save_checkpoint();
    // Already a link into the store: passes through, not counted.
    write_file(f.channel / "libs/linked.jar", "linked");
    const auto linked_sha = tolvan::sha256_hex("linked");
    fs::create_directories(store::blob_path(f.store, linked_sha).parent_path());
    // The blob is made as a second name of the channel file, so the link count is 2 before the
    // pass and there is nothing to convert.
    fs::create_hard_link(f.channel / "libs/linked.jar", store::blob_path(f.store, linked_sha));
    f.checkpoint.managed_paths.push_back("libs/linked.jar");
    f.checkpoint.files["libs/linked.jar"] = {linked_sha, 6, 0};
    f.save_checkpoint();
    // Not visited: a channel without checkpoint, a linked tenant; visited but broken: a bad checkpoint.
    write_file(f.app_data / "games/vellmoor/beta/libs/a.jar", big);
    write_file(f.app_data / "games/quorral/stable/.tolvan-installed.json", "{broken");
    // Following this link would reach vellmoor/stable a second time and raise the number of
    // scanned channels.
    fs::create_directory_symlink(f.app_data / "games/vellmoor", f.app_data / "games/alias");

    log::install(*log::Filter::parse("debug"), {});
    testing::LogCapture logs;
    const auto stats = f.reclaim.reclaim_pass();
    log::install(log::Filter::info(), {});

    // vellmoor/stable and quorral/stable: a channel whose checkpoint cannot be parsed still counts
    // as scanned.
    EXPECT_EQ(stats.channels_scanned, 2u);
    EXPECT_EQ(stats.files_converted, 3u);  // a.jar, b.jar, restored.jar
    // A lower bound only: a.jar alone gives back 65536 bytes, and the small files may add to it.
    EXPECT_GE(stats.bytes_reclaimed, big.size());
    EXPECT_EQ(links(f.channel / "libs/a.jar"), 2u);
    EXPECT_EQ(links(f.channel / "mods/b.jar"), 2u);
    EXPECT_EQ(read_file(f.channel / "mods/b.jar"), "adopt me");
    EXPECT_EQ(read_file(f.channel / "libs/restored.jar"), "original");
    EXPECT_EQ(read_file(f.channel / "libs/changed.jar"), "changed on disk");
    for (const char* untouched : {"config/c.cfg", "natives/d.so", "saves/w/level.dat", "libs/unrecorded.jar"})
        EXPECT_EQ(links(f.channel / untouched), 1u) << untouched;
    EXPECT_EQ(links(f.app_data / "games/vellmoor/beta/libs/a.jar"), 1u);
    EXPECT_EQ(logs.count("reclaim: checkpoint illisible — canal sauté"), 1u);
    // The one failure fits libs/changed.jar, which has no blob and whose content does not match
    // its checksum, so it can be neither linked nor adopted.
    EXPECT_EQ(logs.count("reclaim: ensure_from_store échoué (best-effort, ignoré)"), 1u);
    EXPECT_EQ(logs.count("reclaim: passage terminé"), 1u);
}

// The marker file holds the launcher version of the last finished pass. The count of finished
// passes goes 1, 1, 2 over the three starts: run, skipped, run again.
TEST(DiskReclaim, RunsOncePerLauncherVersion) {
    Fixture f;
    f.full_copy("libs/a.jar", "jar", true);
    f.save_checkpoint();
    log::install(*log::Filter::parse("debug"), {});
    testing::LogCapture logs;

    f.reclaim.eager_reclaim();
    EXPECT_EQ(read_file(f.app_data / ".tolvan-reclaim-done"), "0.1.197");
    EXPECT_EQ(links(f.channel / "libs/a.jar"), 2u);
    EXPECT_EQ(logs.count("eager reclaim: passage au boot terminé"), 1u);

    // A second start skips; so does a marker with a line end.
    fs::remove(store::blob_path(f.store, tolvan::sha256_hex("jar")));
    // The marker is compared without its line end, so this still reads as the current version.
    write_file(f.app_data / ".tolvan-reclaim-done", "0.1.197\n");
    f.reclaim.eager_reclaim();
    EXPECT_EQ(logs.count("eager reclaim: déjà effectué pour cette version — skip"), 1u);
    EXPECT_EQ(logs.count("reclaim: passage terminé"), 1u);

    // Another version's marker: the pass runs again and the marker is rewritten.
    write_file(f.app_data / ".tolvan-reclaim-done", "0.1.150");
    f.reclaim.eager_reclaim();
    EXPECT_EQ(logs.count("reclaim: passage terminé"), 2u);
    EXPECT_EQ(read_file(f.app_data / ".tolvan-reclaim-done"), "0.1.197");
    log::install(log::Filter::info(), {});
}

// The sweep does not depend on the marker: it runs even when the conversion is skipped for this
// version.
TEST(DiskReclaim, EveryStartSweepsLeftoversOfInterruptedInstalls) {
    Fixture f;
    f.full_copy("libs/a.jar", "jar", true);
    f.save_checkpoint();
    write_file(f.app_data / ".tolvan-reclaim-done", "0.1.197");  // the conversion pass itself is skipped
    const fs::path tenant = f.app_data / "games/vellmoor";
    // libs/old.jar is not in the checkpoint, so its partial download goes, while the one of the
    // recorded libs/a.jar is kept below. Pack archives lie beside the channel folder, not in it.
    const char* gone[] = {"stable/.tolvan-installed.json.tmp-812-0", "stable/libs/a.jar.cas-copy-5d1c",
                          "stable/libs/old.jar.dl.part", "stable.pack.tar.gz", "stable.pack.tar.gz.part"};
    const char* kept[] = {"stable/libs/a.jar.dl.part",  // the build's own file: resumed by an update
                          "stable/saves/w/level.dat.part",
                          "beta/libs/b.jar.cas-copy-5d1c",  // no checkpoint: its next install sweeps it
                          "beta.pack.tar.gz"};
    for (const char* rel : gone) write_file(tenant / rel, "x");
    for (const char* rel : kept) write_file(tenant / rel, "x");
    const fs::path old_temp = f.store / "blobs/ab/abcd.ingest-tmp-1";
    const fs::path young_temp = f.store / "blobs/ab/abcd.ingest-tmp-2";
    write_file(old_temp, "x");
    write_file(young_temp, "x");
    // Ages are set against the fixture's clock: a temporary blob of 6 minutes goes and one of 4
    // minutes stays, as it may belong to an ingest still running. The limit lies between the two.
    fs::last_write_time(old_temp, fs::file_time_type::clock::from_sys(f.clock.system_now() - std::chrono::minutes(6)));
    fs::last_write_time(young_temp,
                        fs::file_time_type::clock::from_sys(f.clock.system_now() - std::chrono::minutes(4)));

    f.reclaim.eager_reclaim();
    for (const char* rel : gone) EXPECT_FALSE(fs::exists(tenant / rel)) << rel;
    for (const char* rel : kept) EXPECT_TRUE(fs::exists(tenant / rel)) << rel;
    EXPECT_FALSE(fs::exists(old_temp));
    EXPECT_TRUE(fs::exists(young_temp));
    // The blob is in the store, so a conversion would have raised this to 2.
    EXPECT_EQ(links(f.channel / "libs/a.jar"), 1u);  // skipped conversion stays skipped
}

// The stop is requested before the call, so the pass cannot finish. A marker written here would
// make the next start skip the work; without it the second call does the pass and marks it.
TEST(DiskReclaim, AnUnfinishedPassLeavesNoMarker) {
    Fixture f;
    f.full_copy("libs/a.jar", "jar", true);
    f.save_checkpoint();
    std::stop_source stop;
    stop.request_stop();
    f.reclaim.eager_reclaim(stop.get_token());
    EXPECT_FALSE(fs::exists(f.app_data / ".tolvan-reclaim-done"));
    f.reclaim.eager_reclaim();
    EXPECT_TRUE(fs::exists(f.app_data / ".tolvan-reclaim-done"));
}

// Neither a games folder nor a store exists here; their absence must not count as an unfinished
// pass.
TEST(DiskReclaim, WithoutGamesStillMeasuresSweepsAndMarks) {
    testing::TempDir app_data;
    ContentRoot content{app_data.path()};
    ChannelLocks locks;
    ManualClock clock{std::chrono::system_clock::now()};
    DiskReclaim reclaim{content, locks, clock, "0.1.197"};
    reclaim.eager_reclaim();
    EXPECT_EQ(read_file(app_data / ".tolvan-reclaim-done"), "0.1.197");
}

TEST(DiskReclaim, WaitsForTheChannelLock) {
    Fixture f;
    f.full_copy("libs/a.jar", "jar", true);
    f.save_checkpoint();
    auto held = f.locks.try_lock(f.channel);
    ASSERT_TRUE(held.has_value());
    // This thread holds the lock itself, so a pass waiting for it without a stop request could not
    // get on.
    std::stop_source stop;
    stop.request_stop();
    const auto stats = f.reclaim.reclaim_pass(stop.get_token());
    EXPECT_EQ(stats.files_converted, 0u) << "a held channel is not touched";
    EXPECT_EQ(links(f.channel / "libs/a.jar"), 1u);
}

TEST(CasGcTask, LogsOnlyWhenSomethingWasEvicted) {
    testing::TempDir root;
    // One hour ahead of real time, so a blob written during the test already looks an hour old to
    // the collector.
    ManualClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
    testing::LogCapture logs;
    cas_gc_task(root / "store", clock);
    // The store folder does not exist yet; that is neither an error nor worth a message at info
    // level.
    EXPECT_TRUE(logs.at_least(log::Level::Info).empty());
    // No checkpoint refers to this blob, which makes it the single one to evict.
    write_file(store::blob_path(root / "store", tolvan::sha256_hex("old")), "old");
    cas_gc_task(root / "store", clock);
    const auto evicted = logs.with_message("cas gc: blobs non-référencés évincés");
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].fields.at("evicted"), "1");
}

}  // namespace
}  // namespace tolvan::runtime::install
