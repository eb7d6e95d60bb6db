/*
 * Runs the consolidation of per-version game folders into one persistent slot on real temporary
 * folders and checks what ends up where. The consolidation tests lay out files, call
 * consolidate_layout, then read the slot, the old folders and the captured log. FakeFileOps makes
 * chosen renames and copies fail, as between two file systems or on a bad disk. A file that loses
 * a name clash is kept under a .conflit name unless its bytes are identical, and a world file that
 * could not be moved holds back the marker. The last tests call the helper functions directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/paths.hpp"
#include "migration/file_moves.hpp"
#include "migration/layout_consolidation.hpp"
#include "support/fake_file_ops/fake_file_ops.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::migration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;
using Op = testing::FakeFileOps::Op;

// The base time is taken once, on the first call, so two files given the same minutes_ago get
// exactly equal times; the tie in PicksTheNewestSourceOfTheWantedKind needs that.
void set_time(const fs::path& path, int minutes_ago) {
    static const auto base = fs::file_time_type::clock::now();
    fs::last_write_time(path, base - std::chrono::minutes(minutes_ago));
}

// Members initialise in this order and build on each other: root, tenant and slot all come from
// tmp, which is therefore declared first and destroyed last, after everything that points into it.
struct Fixture {
    testing::TempDir tmp;
    ContentRoot root{tmp.path()};
    fs::path tenant = tmp / "games/vellmoor";
    fs::path slot = tenant / "stable";
    testing::FakeFileOps files;
    testing::LogCapture logs;

    void run() { consolidate_layout(root, "vellmoor", "stable", files); }
    bool marked() const { return fs::exists(slot / kMigratedMarker) && read_file(slot / kMigratedMarker) == "1"; }
};

TEST(LayoutConsolidation, FoldsVersionFoldersInsideTheSlotAndKeepsEveryWorld) {
    Fixture f;
    write_file(f.slot / "1.0/minecraft.jar", "old jar");
    write_file(f.slot / "1.0/options.txt", "old options");
    write_file(f.slot / "1.0/saves/alpha/level.dat", "alpha");
    write_file(f.slot / "1.0/saves/shared/level.dat", "shared from 1.0");
    write_file(f.slot / "1.0/screenshots/a.png", "png");
    write_file(f.slot / "1.1/minecraft.jar", "new jar");
    write_file(f.slot / "1.1/libs/lib.jar", "lib");
    write_file(f.slot / "1.1/options.txt", "new options");
    write_file(f.slot / "1.1/saves/beta/level.dat", "beta");
    write_file(f.slot / "1.1/saves/shared/level.dat", "shared from 1.1");
    set_time(f.slot / "1.0/options.txt", 60);
    // Adding a file renews its folder's time, so the folder is aged only after its files are
    // written. That leaves 1.1 as the newer folder, the one expected in the promote field below.
    set_time(f.slot / "1.0", 60);
    set_time(f.slot / "1.1/options.txt", 5);

    f.run();

    EXPECT_TRUE(f.marked());
    EXPECT_EQ(read_file(f.slot / "minecraft.jar"), "new jar");
    EXPECT_EQ(read_file(f.slot / "libs/lib.jar"), "lib");
    EXPECT_EQ(read_file(f.slot / "options.txt"), "new options");
    EXPECT_EQ(read_file(f.slot / "options.txt.conflit"), "old options") << "the older copy is set aside, not lost";
    EXPECT_EQ(read_file(f.slot / "saves/alpha/level.dat"), "alpha");
    EXPECT_EQ(read_file(f.slot / "saves/beta/level.dat"), "beta");
    // Both versions have a world named shared: the folders are merged file by file, the promoted
    // version's level.dat keeps the name and the other gets the suffix.
    EXPECT_EQ(read_file(f.slot / "saves/shared/level.dat"), "shared from 1.1");
    EXPECT_EQ(read_file(f.slot / "saves/shared/level.dat.conflit"), "shared from 1.0");
    EXPECT_EQ(read_file(f.slot / "screenshots/a.png"), "png");
    EXPECT_FALSE(fs::exists(f.slot / "1.0"));
    EXPECT_FALSE(fs::exists(f.slot / "1.1"));
    const auto started = f.logs.with_message("migrate: consolidating per-version layout into persistent slot");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields.at("promote"), (f.slot / "1.1").string());
    EXPECT_EQ(started[0].fields.at("others"), "1");
    EXPECT_EQ(f.logs.count("player-state: preserved directory (worlds/packs kept)"), 1u) << "screenshots";
    EXPECT_EQ(f.logs.count("migrate: persistent slot ready"), 1u);
}

TEST(LayoutConsolidation, PromotesOneSiblingVersionFolderAndIgnoresChannelNames) {
    Fixture f;
    write_file(f.tenant / "2.3.1/libs/a.jar", "a");
    write_file(f.tenant / "2.3.1/saves/w/level.dat", "w");
    write_file(f.tenant / "2.4/libs/b.jar", "b");
    // Looks installed because of its jar, so only its name, matched without regard to case, keeps
    // it from being taken.
    write_file(f.tenant / "Beta/minecraft.jar", "a channel");
    write_file(f.tenant / "notinstalled/libs", "a file named libs");
    f.run();
    EXPECT_TRUE(f.marked());
    // Only the first sibling listed is taken; which one depends on the listing order.
    const bool took_231 = fs::exists(f.slot / "libs/a.jar");
    // With two booleans, EXPECT_NE means exactly one is true: one sibling was taken and the other
    // left. The next line says the same of the folders themselves.
    EXPECT_NE(took_231, fs::exists(f.slot / "libs/b.jar"));
    EXPECT_NE(fs::exists(f.tenant / "2.3.1"), fs::exists(f.tenant / "2.4"));
    EXPECT_TRUE(fs::exists(f.tenant / "Beta/minecraft.jar"));
    EXPECT_TRUE(fs::exists(f.tenant / "notinstalled/libs"));
}

TEST(LayoutConsolidation, SiblingChannelsAreNeverTakenForVersionFolders) {
    struct Case {
        const char* name;
        const char* folder;
        bool marker;
        const char* checkpoint;  // nullptr: none
        bool taken;
    };
    // The first four rows are siblings that belong to another channel and must stay put; in the
    // array form the channel is the last element. In the last three, a checkpoint naming the
    // slot's own channel, naming none, or failing to parse does not protect the folder, so 2.3.1
    // is still folded in.
    const Case cases[] = {
        {"a channel with its own marker", "alpha", true, nullptr, false},
        {"a channel named by its checkpoint", "alpha", false, R"({"schema":4,"game":"vellmoor","channel":"alpha"})",
         false},
        {"the checkpoint's array form", "experimental", false, R"([4,"vellmoor","1.0","2026-01-01",10,"experimental"])",
         false},
        {"a known channel name in capitals", "NIGHTLY", false, nullptr, false},
        {"an old version folder installed for this channel", "2.3.1", false, R"({"schema":4,"channel":"stable"})",
         true},
        {"an old version folder without a channel", "2.3.1", false, R"({"schema":2,"channel":null})", true},
        {"an unreadable checkpoint", "2.3.1", false, "{broken", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path sibling = f.tenant / c.folder;
        write_file(sibling / "libs/a.jar", "jar");
        write_file(sibling / "saves/w/level.dat", std::string("world of ") + c.folder);
        if (c.marker) write_file(sibling / std::string(kMigratedMarker), "1");
        if (c.checkpoint) write_file(sibling / ".tolvan-installed.json", c.checkpoint);
        f.run();
        EXPECT_TRUE(f.marked());
        EXPECT_EQ(fs::exists(sibling), !c.taken);
        EXPECT_EQ(fs::exists(f.slot / "saves/w/level.dat"), c.taken);
        // The world must survive in either case; its content names the folder it came from, so a
        // mix-up would show.
        const fs::path world = c.taken ? f.slot / "saves/w/level.dat" : sibling / "saves/w/level.dat";
        EXPECT_EQ(read_file(world), std::string("world of ") + c.folder);
    }
}

TEST(LayoutConsolidation, SlotEntriesWinAndIdenticalCopiesAreDropped) {
    Fixture f;
    write_file(f.slot / "options.txt", "player's current options");
    write_file(f.slot / "servers.dat", "same");
    write_file(f.slot / "1.0/minecraft.jar", "jar");
    // Written after the slot's own options.txt and still the loser: against an entry already in
    // the slot, age does not count.
    write_file(f.slot / "1.0/options.txt", "version options");
    write_file(f.slot / "1.0/servers.dat", "same");
    f.run();
    EXPECT_EQ(read_file(f.slot / "options.txt"), "player's current options");
    EXPECT_EQ(read_file(f.slot / "options.txt.conflit"), "version options");
    EXPECT_FALSE(fs::exists(f.slot / "servers.dat.conflit"));
    EXPECT_FALSE(fs::exists(f.slot / "1.0"));
    EXPECT_EQ(f.logs.count("migrate: conflicting copy set aside (slot copy kept)"), 1u);
}

TEST(LayoutConsolidation, MarkedOrEmptySlotsAreLeftAlone) {
    {
        Fixture f;
        // The marker alone stops the run, even with an installed-looking version folder still
        // there.
        write_file(f.slot / std::string(kMigratedMarker), "1");
        write_file(f.slot / "1.0/minecraft.jar", "jar");
        f.run();
        EXPECT_TRUE(fs::exists(f.slot / "1.0/minecraft.jar"));
        EXPECT_TRUE(f.logs.records().empty());
    }
    {
        Fixture f;
        // Nothing to consolidate still creates the slot and marks it, without a log line, so later
        // runs stop at the marker.
        f.run();
        EXPECT_TRUE(fs::is_directory(f.slot));
        EXPECT_TRUE(f.marked());
        EXPECT_TRUE(f.logs.records().empty());
    }
    {
        Fixture f;
        // A game or channel name that would climb out of the layout or nest deeper in it is
        // refused before any folder is created.
        consolidate_layout(f.root, "..", "stable", f.files);
        consolidate_layout(f.root, "vellmoor", "a/b", f.files);
        EXPECT_FALSE(fs::exists(f.tmp / "games"));
    }
}

TEST(LayoutConsolidation, CopiesAcrossFileSystemsAndKeepsWhatCouldNotBeMoved) {
    Fixture f;
    write_file(f.slot / "1.0/minecraft.jar", "jar");
    write_file(f.slot / "1.0/saves/w/level.dat", "world");
    write_file(f.slot / "1.0/saves/w/stuck.dat", "stuck");
    // Renames fail as between two file systems; one copy fails too.
    f.files.fail(Op::Rename, f.slot / "1.0/minecraft.jar", EXDEV);
    // Every level below gets its own failure, so that a successful rename of a single entry
    // further down cannot stand in for the copy this test is about.
    f.files.fail(Op::Rename, f.slot / "1.0/saves", EXDEV);
    f.files.fail(Op::Rename, f.slot / "1.0/saves/w", EXDEV);
    f.files.fail(Op::Rename, f.slot / "1.0/saves/w/level.dat", EXDEV);
    f.files.fail(Op::Rename, f.slot / "1.0/saves/w/stuck.dat", EXDEV);
    // The trailing 1 makes just the first copy fail, so the second run below can finish.
    f.files.fail(Op::Copy, f.slot / "1.0/saves/w/stuck.dat", EIO, 1);
    f.run();
    EXPECT_EQ(read_file(f.slot / "minecraft.jar"), "jar");
    EXPECT_EQ(read_file(f.slot / "saves/w/level.dat"), "world");
    // A failed copy must not leave a partial file under the final name, where it would look like
    // real world data.
    EXPECT_FALSE(fs::exists(f.slot / "saves/w/stuck.dat"));
    EXPECT_EQ(read_file(f.slot / "1.0/saves/w/stuck.dat"), "stuck") << "never deleted";
    EXPECT_FALSE(fs::exists(f.slot / "1.0/saves/w/level.dat"));
    EXPECT_EQ(f.logs.count("migrate: version dir kept (entries could not be moved)"), 1u);
    // A world file is still in the version folder: not done yet.
    EXPECT_FALSE(f.marked());
    // The next run, once the copy works, finishes the same consolidation.
    f.run();
    EXPECT_EQ(read_file(f.slot / "saves/w/stuck.dat"), "stuck");
    EXPECT_FALSE(fs::exists(f.slot / "1.0"));
    EXPECT_FALSE(fs::exists(f.slot / std::string(kConsolidationJournal)));
    EXPECT_TRUE(f.marked());
}

// A copy that fails leaves the entry in place with one warning: the promoted
// version's entry by its path, another version's player-state file by its name.
TEST(LayoutConsolidation, AFailedCopyIsLoggedForWhatItLeft) {
    struct Case {
        const char* name;
        const char* entry;  // below the slot
        const char* message;
        const char* field;
        const char* value;  // empty: the entry's path
    };
    const Case cases[] = {
        {"an entry of the promoted version", "1.1/libs.txt",
         "migrate: copy-fallback failed for entry (left in place, non-fatal)", "from", ""},
        {"a player-state file of another version", "1.0/servers.dat",
         "player-state: copy failed (best-effort, skipping)", "file", "servers.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.slot / "1.0/minecraft.jar", "old jar");
        write_file(f.slot / "1.1/minecraft.jar", "new jar");
        write_file(f.slot / c.entry, "state");
        // Makes 1.1 the newer folder and so the promoted one; done last because writing the entry
        // into 1.0 would renew its time.
        set_time(f.slot / "1.0", 60);
        // As between two file systems, and the copy fails too.
        f.files.fail(Op::Rename, f.slot / c.entry, EXDEV);
        f.files.fail(Op::Copy, f.slot / c.entry, EIO);
        f.run();
        EXPECT_EQ(read_file(f.slot / c.entry), "state") << "never deleted";
        const auto lines = f.logs.with_message(c.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_EQ(lines[0].fields.size(), 1u);
        const std::string want = *c.value ? c.value : (f.slot / c.entry).string();
        EXPECT_EQ(lines[0].fields.at(c.field), want);
        // Adds up both messages to show that one failure is reported by one route, not by both.
        const std::size_t copy_fallbacks =
            f.logs.count("migrate: copy-fallback failed for entry (left in place, non-fatal)");
        EXPECT_EQ(copy_fallbacks + f.logs.count("player-state: copy failed (best-effort, skipping)"), 1u);
    }
}

TEST(LayoutConsolidation, PicksTheNewestSourceOfTheWantedKind) {
    testing::TempDir tmp;
    const fs::path a = tmp / "a", b = tmp / "b", c = tmp / "c";
    write_file(a / "options.txt", "a");
    write_file(b / "options.txt", "b");
    write_file(c / "saves/w", "c");
    // Right name, wrong kind: the folder search below must pass over this file and find the folder
    // in c.
    write_file(a / "saves", "a file named saves");
    set_time(a / "options.txt", 10);
    set_time(b / "options.txt", 10);
    EXPECT_EQ(newest_source({a, b, c}, "options.txt", EntryKind::File), a / "options.txt") << "equal times: first";
    set_time(b / "options.txt", 1);
    EXPECT_EQ(newest_source({a, b, c}, "options.txt", EntryKind::File), b / "options.txt");
    EXPECT_EQ(newest_source({a, b, c}, "saves", EntryKind::Folder), c / "saves");
    EXPECT_EQ(newest_source({a, b}, "screenshots", EntryKind::Folder), std::nullopt);
    // The second argument is an index: position 1, b, is left out and the order of the rest stays.
    EXPECT_EQ(other_candidates({a, b, c}, 1), (std::vector<fs::path>{a, c}));
    write_file(tmp / "libs-file/libs", "not a folder");
    fs::create_directories(tmp / "libs-dir/libs");
    write_file(tmp / "jar/minecraft.jar", "x");
    EXPECT_FALSE(looks_installed(tmp / "libs-file"));
    EXPECT_TRUE(looks_installed(tmp / "libs-dir"));
    EXPECT_TRUE(looks_installed(tmp / "jar"));
}

TEST(FileMoves, NamesConflictCopiesAfterTheFirstFreeName) {
    testing::TempDir tmp;
    EXPECT_EQ(conflict_aside_path(tmp / "a.txt"), tmp / "a.txt.conflit");
    write_file(tmp / "a.txt.conflit", "x");
    write_file(tmp / "a.txt.conflit-2", "x");
    // Numbering starts at 2, so with the plain suffix and -2 taken the next free name ends in -3.
    EXPECT_EQ(conflict_aside_path(tmp / "a.txt"), tmp / "a.txt.conflit-3");
    write_file(tmp / "b", "abc");
    write_file(tmp / "c", "abd");
    write_file(tmp / "d", "abc");
    EXPECT_EQ(same_content(tmp / "b", tmp / "c"), false);
    EXPECT_EQ(same_content(tmp / "b", tmp / "d"), true);
    // A missing file gives no answer at all, which a caller must not read as "different".
    EXPECT_FALSE(same_content(tmp / "b", tmp / "missing").has_value());
}

}  // namespace
}  // namespace tolvan::migration
