/*
 * Checks how a separate run folder is folded back into the channel folder of the same game. Each
 * test lays files on both sides, calls the fold through the fixture and then looks at what the
 * channel holds, whether the run folder is gone and what was logged. The run folder may go only
 * once every file has been dealt with; after a failure it stays and a later call finishes the
 * work. File operations go through a fake that can fail chosen steps, and channel locks decide
 * whether the fold may start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/paths.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/run_folder_fold.hpp"
#include "support/fake_file_ops/fake_file_ops.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Op = testing::FakeFileOps::Op;

// The run folder stays under app_data, while channel() asks for the current content root on each
// call, so it follows an override set in the middle of a test.
struct Fixture {
    testing::TempDir app_data;
    ContentRoot content{app_data.path()};
    ChannelLocks locks;
    testing::FakeFileOps files;
    RunFolderFold fold{content, locks, files};
    fs::path run = app_data / "runs/vellmoor/stable";
    testing::LogCapture logs;

    fs::path channel() const { return content.current_root() / "games/vellmoor/stable"; }
    void run_fold() { fold.reverse_migrate_config("vellmoor", "stable"); }
};

TEST(RunFolderFold, WithoutRunFolderDoesNothing) {
    Fixture f;
    f.run_fold();
    EXPECT_FALSE(fs::exists(f.app_data / "games"));
    EXPECT_TRUE(f.logs.records().empty());
    // Names that would lead out of the expected folder level, by a parent step or a separator,
    // must leave nothing behind.
    f.fold.reverse_migrate_config("..", "stable");
    f.fold.reverse_migrate_config("vellmoor", "a/b");
    EXPECT_FALSE(fs::exists(f.app_data / "games"));
}

// When two copies differ, the loser is kept next to the winner with the suffix .conflit, so no
// content is lost. Which side wins depends on the path.
TEST(RunFolderFold, FoldsEveryFileAndKeepsConflictingCopiesAside) {
    Fixture f;
    const fs::path c = f.channel();
    // Player state and config/: the channel's copy wins.
    write_file(f.run / "saves/world/level.dat", "run world");
    write_file(c / "saves/world/level.dat", "channel world");
    write_file(f.run / "config/mod.toml", "run config");
    write_file(c / "config/mod.toml", "channel config");
    write_file(f.run / "options.txt", "same");
    write_file(c / "options.txt", "same");
    // Other files: the run folder's copy wins.
    write_file(f.run / "Config/mod.toml", "run Config");
    write_file(c / "Config/mod.toml", "channel Config");
    write_file(f.run / "mods/a.jar", "run jar");
    write_file(c / "mods/a.jar", "channel jar");
    // A file where the channel has a folder: the folder stays.
    write_file(f.run / "resources", "a file");
    write_file(c / "resources/pack.txt", "channel folder");
    // Only in the run folder.
    write_file(f.run / "logs/latest.log", "log");
    // Two names of one file.
    write_file(c / "libs/shared.jar", "linked");
    fs::create_directories(f.run / "libs");
    // Both paths name the same data, so the run folder's name can simply go. Handling them as two
    // files could cost the only copy.
    fs::create_hard_link(c / "libs/shared.jar", f.run / "libs/shared.jar");
    // Links are not followed; empty folders are fine.
    write_file(f.app_data / "outside.txt", "outside");
    fs::create_symlink(f.app_data / "outside.txt", f.run / "link.txt");
    fs::create_directories(f.run / "empty/deeper");

    f.run_fold();

    EXPECT_EQ(read_file(c / "saves/world/level.dat"), "channel world");
    EXPECT_EQ(read_file(c / "saves/world/level.dat.conflit"), "run world");
    EXPECT_EQ(read_file(c / "config/mod.toml"), "channel config");
    EXPECT_EQ(read_file(c / "config/mod.toml.conflit"), "run config");
    EXPECT_EQ(read_file(c / "options.txt"), "same");
    // Equal contents are no conflict, so no copy is set aside.
    EXPECT_FALSE(fs::exists(c / "options.txt.conflit"));
    // Only the lower-case config/ counts as configuration; Config/ follows the rule for other
    // files and the run copy wins.
    EXPECT_EQ(read_file(c / "Config/mod.toml"), "run Config");
    EXPECT_EQ(read_file(c / "Config/mod.toml.conflit"), "channel Config");
    EXPECT_EQ(read_file(c / "mods/a.jar"), "run jar");
    EXPECT_EQ(read_file(c / "mods/a.jar.conflit"), "channel jar");
    EXPECT_EQ(read_file(c / "logs/latest.log"), "log");
    EXPECT_EQ(read_file(c / "resources/pack.txt"), "channel folder");
    EXPECT_EQ(read_file(c / "resources.conflit"), "a file");
    EXPECT_EQ(read_file(c / "libs/shared.jar"), "linked");
    EXPECT_FALSE(fs::exists(c / "link.txt"));
    EXPECT_EQ(read_file(f.app_data / "outside.txt"), "outside") << "a link's target is never touched";

    EXPECT_FALSE(fs::exists(f.run));
    // The game's folder under runs/ goes too, once its last channel is gone.
    EXPECT_FALSE(fs::exists(f.app_data / "runs/vellmoor"));
    const auto done =
        f.logs.with_message("reverse-migration: run-dir thin résorbé dans le dossier canal (retour CAS-only)");
    ASSERT_EQ(done.size(), 1u);
    // Counts each regular file dealt with, even those merely dropped: level.dat, the two mod.toml,
    // options.txt, a.jar, resources, latest.log and shared.jar make 8. The symbolic link is not
    // counted.
    EXPECT_EQ(done[0].fields.at("moved"), "8");
    EXPECT_FALSE(f.locks.is_locked(c));
}

TEST(RunFolderFold, MovesAcrossFileSystems) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    testing::TempDir shm("/dev/shm");
    struct stat a {};
    struct stat b {};
    Fixture f;
    ::stat(f.app_data.path().c_str(), &a);
    ::stat(shm.path().c_str(), &b);
    // On one file system a plain rename would work, and the copy path meant here would not be
    // reached.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/tmp and /dev/shm share a file system here";
    // Moves only the channel side to the other file system; the run folder stays where it is, so
    // each move crosses over.
    f.content.set_override(shm.path());
    write_file(f.run / "saves/w/level.dat", "world");
    write_file(f.run / "mods/a.jar", "jar");
    write_file(f.channel() / "mods/a.jar", "old jar");

    f.run_fold();

    EXPECT_EQ(read_file(shm / "games/vellmoor/stable/saves/w/level.dat"), "world");
    EXPECT_EQ(read_file(shm / "games/vellmoor/stable/mods/a.jar"), "jar");
    EXPECT_EQ(read_file(shm / "games/vellmoor/stable/mods/a.jar.conflit"), "old jar");
    EXPECT_FALSE(fs::exists(f.run));
    // A copy goes through a temporary name first; none may be left over in the channel.
    for (const auto& e : fs::recursive_directory_iterator(shm.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(RunFolderFold, KeepsTheRunFolderWhenACopyFailsAndFinishesNextTime) {
    Fixture f;
    write_file(f.run / "saves/w/level.dat", "world");
    write_file(f.run / "screenshots/a.png", "png");
    // EXDEV makes the fold fall back from rename to copy, and the copy then fails for lack of
    // space. Both failures are set for one time, so the second fold succeeds.
    f.files.fail(Op::Rename, f.run / "saves/w/level.dat", EXDEV, 1);
    f.files.fail(Op::Copy, f.run / "saves/w/level.dat", ENOSPC, 1);

    f.run_fold();

    EXPECT_EQ(read_file(f.run / "saves/w/level.dat"), "world");
    // One failed file does not stop the others from moving.
    EXPECT_EQ(read_file(f.channel() / "screenshots/a.png"), "png");
    EXPECT_FALSE(fs::exists(f.channel() / "saves/w/level.dat"));
    EXPECT_EQ(f.logs.count("reverse-migration: move fichier échoué (source conservée côté run-dir)"), 1u);
    EXPECT_EQ(f.logs.count("reverse-migration: 1 fichier(s) non déplacé(s) — run-dir CONSERVÉ (data-safe, retry)"), 1u);

    f.run_fold();
    EXPECT_EQ(read_file(f.channel() / "saves/w/level.dat"), "world");
    EXPECT_FALSE(fs::exists(f.run));
}

// The copy arrives but its source stays, so the file exists twice. The next fold must see the pair
// as equal and drop the run copy rather than set a .conflit aside.
TEST(RunFolderFold, KeepsBothCopiesWhenTheSourceCannotBeRemoved) {
    Fixture f;
    write_file(f.run / "mods/b.jar", "jar");
    f.files.fail(Op::Rename, f.run / "mods/b.jar", EXDEV);
    f.files.fail(Op::Remove, f.run / "mods/b.jar", EBUSY, 1);
    f.run_fold();
    EXPECT_EQ(read_file(f.channel() / "mods/b.jar"), "jar");
    EXPECT_TRUE(fs::exists(f.run / "mods/b.jar"));
    f.run_fold();  // the pair is now identical: the run copy goes
    EXPECT_FALSE(fs::exists(f.run));
    EXPECT_FALSE(fs::exists(f.channel() / "mods/b.jar.conflit"));
}

TEST(RunFolderFold, UsesTheCallersGuardOnlyForItsOwnChannel) {
    Fixture f;
    write_file(f.run / "a.txt", "a");
    {
        // Held only within this block; the guard is for beta while the fold is asked for stable,
        // so nothing may move.
        auto other = f.locks.try_lock(f.content.current_root() / "games/vellmoor/beta");
        ASSERT_TRUE(other.has_value());
        f.fold.reverse_migrate_config("vellmoor", "stable", *other);
        EXPECT_TRUE(fs::exists(f.run / "a.txt")) << "a guard of another channel proves nothing";
    }
    auto held = f.locks.try_lock(f.channel());
    ASSERT_TRUE(held.has_value());
    // The lock is already taken, so the fold has to work under the guard handed in instead of
    // taking the lock itself.
    f.fold.reverse_migrate_config("vellmoor", "stable", *held);
    EXPECT_EQ(read_file(f.channel() / "a.txt"), "a");
    EXPECT_TRUE(f.locks.is_locked(f.channel())) << "the caller's lock stays held";
}

}  // namespace
}  // namespace tolvan::runtime::install
