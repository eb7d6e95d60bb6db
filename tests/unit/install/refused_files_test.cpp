/*
 * Checks how a refused file is taken out of the way and how the record of refused paths answers
 * questions about folders. The removal tests work in a temporary folder, tell a FakeFileOps which
 * operations must fail, go through run_removal, and then compare the outcome, the calls counted
 * per operation and the time spent waiting. Failures have to be set before the run, because the
 * fake is consulted while it lasts. The last test uses RefusedFiles alone, with paths it never
 * creates on disk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/clock.hpp"
#include "runtime/install/refused_file_removal.hpp"
#include "runtime/install/refused_files.hpp"
#include "support/fake_file_ops/fake_file_ops.hpp"
#include "support/fake_file_ops/jump_clock.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileOps;
using Op = FakeFileOps::Op;

// Runs the removal with a clock whose waits end at once; answers the outcome
// and the clock time the waits took.
struct Run {
    // Starts as an error, so a run that never assigned it cannot pass for a removal.
    Result<RemovalOutcome> outcome = fail(error::internal("not run"));
    Clock::Duration waited{};
};
Run run_removal(const std::filesystem::path& file, FakeFileOps& files) {
    // A new clock for each run, so elapsed() counts the waits of this removal alone.
    testing::JumpClock clock;
    Run run;
    run.outcome = retirer_fichier_refuse(file, files, clock);
    run.waited = clock.elapsed();
    return run;
}

TEST(RefusedFileRemoval, AbsentFileIsRemovedAtOnce) {
    testing::TempDir dir;
    FakeFileOps files;
    testing::LogCapture logs;
    const auto run = run_removal(dir / "mods/a.jar", files);
    ASSERT_TRUE(run.outcome.has_value());
    // Nothing to delete counts as done: no wait, no rename and no warning follow.
    EXPECT_EQ(*run.outcome, RemovalOutcome::Removed);
    EXPECT_EQ(run.waited, Clock::Duration::zero());
    EXPECT_EQ(files.count(Op::Rename, dir / "mods/a.jar"), 0);
    EXPECT_TRUE(logs.at_least(log::Level::Warn).empty());
}

TEST(RefusedFileRemoval, ReadOnlyFileIsClearedAndDeletedOnTheSecondAttempt) {
    testing::TempDir dir;
    const auto file = dir / "mods/a.jar";
    testing::write_file(file, "bad");
    FakeFileOps files;
    files.mark_read_only(file);
    const auto run = run_removal(file, files);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(*run.outcome, RemovalOutcome::Removed);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The first attempt fails on the read-only file, the attribute is cleared once, and the second
    // attempt succeeds after a single 100 ms wait.
    EXPECT_EQ(files.count(Op::Remove, file), 2);
    EXPECT_EQ(files.count(Op::SetReadOnly, file), 1);
    EXPECT_EQ(run.waited, 100ms);
}

TEST(RefusedFileRemoval, LockedFileIsSetAsideAfterFourAttempts) {
    testing::TempDir dir;
    const auto file = dir / "mods/a.jar";
    testing::write_file(file, "bad");
    testing::write_file(dir / "mods/a.jar.rejete", "earlier refusal");
    FakeFileOps files;
    // Without a count the failure applies to each attempt, so only the rename can still move the
    // file away.
    files.fail(Op::Remove, file, EBUSY);
    testing::LogCapture logs;
    const auto run = run_removal(file, files);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(*run.outcome, RemovalOutcome::SetAside);
    EXPECT_EQ(files.count(Op::Remove, file), 4);
    // Four attempts leave three waits between them; 100 ms doubled each time gives 100 + 200 + 400
    // = 700.
    EXPECT_EQ(run.waited, 700ms);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(testing::read_file(dir / "mods/a.jar.rejete"), "bad") << "the earlier set-aside copy is replaced";
    const auto warned = logs.with_message("fichier refusé : effacement impossible, mis de côté");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("rejete"), (dir / "mods/a.jar.rejete").string());
}

TEST(RefusedFileRemoval, FailureCarriesTheLastDeletionErrorNotTheRenameError) {
    testing::TempDir dir;
    const auto file = dir / "a.jar";
    testing::write_file(file, "bad");
    FakeFileOps files;
    // The failures are used up in order: attempts one to three get EBUSY, the fourth ETXTBSY. The
    // rename has a third code, so the error that comes back tells which step it came from.
    files.fail(Op::Remove, file, EBUSY, 3);
    files.fail(Op::Remove, file, ETXTBSY, 1);
    files.fail(Op::Rename, file, EXDEV);
    const auto run = run_removal(file, files);
    ASSERT_FALSE(run.outcome.has_value());
    const auto* io = run.outcome.error().as<errors::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->failure.os_error, ETXTBSY);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(RefusedFileRemoval, LooksAtTheReadOnlyAttributeOnlyAfterTheFirstFailure) {
    testing::TempDir dir;
    const auto file = dir / "a.jar";
    testing::write_file(file, "bad");
    FakeFileOps files;
    // Attempts one and two fail and the third succeeds, so asking after each failure would count
    // two.
    files.fail(Op::Remove, file, EBUSY, 2);
    const auto run = run_removal(file, files);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(files.count(Op::IsReadOnly, file), 1);
}

TEST(RefusedFiles, TracksEntriesByWholeComponents) {
    RefusedFiles refused;
    EXPECT_TRUE(refused.empty());
    refused.add("/data/games/t/stable/mods/a.jar");
    // The same path again: the single remove_under below must leave no second copy behind.
    refused.add("/data/games/t/stable/mods/a.jar");
    refused.add("/data/games/t/beta/mods/b.jar");
    EXPECT_TRUE(refused.any_under("/data/games/t/stable"));
    EXPECT_TRUE(refused.any_under("/data/games/t/stable/"));
    EXPECT_TRUE(refused.any_under("/data/games/t/stable/mods/a.jar"));
    // "stab" begins the text of "stable" but is not a whole component, so a plain prefix
    // comparison would fail here.
    EXPECT_FALSE(refused.any_under("/data/games/t/stab"));
    EXPECT_FALSE(refused.any_under("/data/games/t/canary"));
    refused.remove_under("/data/games/t/stable");
    EXPECT_FALSE(refused.any_under("/data/games/t/stable"));
    EXPECT_TRUE(refused.any_under("/data/games/t"));
    refused.remove("/data/games/t/beta/mods/b.jar");
    refused.remove("/data/games/t/beta/mods/absent.jar");
    EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace tolvan::runtime::install
