// The first start of a version the updater switched to, watched as the
// launcher's restart and the package's start command watch it: real
// programs (small shell scripts standing for the new version) started by the
// real spawner, the limit on a manual clock. A version that ends, crashes,
// hangs or never shows its page puts `current` back on the version that
// started, its tree goes, and the note the next start shows says why.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "core/clock.hpp"
#include "platform/process.hpp"
#include "self_update/start_trial.hpp"
#include "self_update/tree_install.hpp"
#include "support/files/files.hpp"
#include "unit/self_update/release_fixtures.hpp"

namespace tolvan::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that says its page showed, as the launcher does once its page
// loads, and runs on until the watch is over.
constexpr const char* kShowsItsPage =
    "#!/bin/sh\nprintf 'started\\n' >\"$TOLVAN_START_REPORT\"\n"
    "while [ -e \"$TOLVAN_START_REPORT\" ]; do sleep 0.05; done\n";

// An install root where 0.1.197 started and 0.2.0, switched to, is on trial.
struct TrialRoot {
    explicit TrialRoot(const std::string& new_program) {
        put("0.1.197", "#!/bin/sh\nexit 0\n");
        put("0.2.0", new_program);
        fs::create_directory_symlink("versions/0.2.0", dir / "current");
        EXPECT_TRUE(begin_trial(dir.path(), {"0.2.0", "0.1.197"}));
    }
    void put(const std::string& version, const std::string& program) {
        const auto path = dir / "versions" / version / "tolvan-launcher";
        testing::write_file(path, program);
        fs::permissions(path, fs::perms::owner_all);
    }
    testing::TempDir dir;
};

struct Watch {
    ManualClock clock;
    std::unique_ptr<platform::ProcessSpawner> spawner = platform::make_process_spawner();
    std::unique_ptr<platform::ProcessTable> processes = platform::make_process_table();

    // Runs the watched start, moving the clock on in `step`s while it waits:
    // the real program's own pace decides what it does first.
    Result<TrialOutcome> run(const fs::path& root, Clock::Duration limit, Clock::Duration step) {
        auto done = std::async(std::launch::async, [&] {
            return run_trial_start({root, "tolvan-launcher", {"tolvan://join?x=1"}, limit}, *spawner, *processes,
                                   clock);
        });
        for (int turn = 0; turn < 20'000 && done.wait_for(5ms) != std::future_status::ready; ++turn)
            if (clock.wait_until_parked(100ms)) clock.advance(step);
        return done.get();
    }
};

TEST(StartTrial, AVersionThatDoesNotShowItsPageIsUndoneAndThePlayerToldWhy) {
    struct Case {
        const char* name;
        std::string program;
        bool hangs;          // the limit decides (on the clock)
        const char* reason;  // in the note
        bool retry;
    };
    const Case cases[] = {
        {"exits at start, saying why",
         "#!/bin/sh\nprintf 'failed\\nFATAL [SEC-001]: pinned manifest signing pubkey is malformed\\n' "
         ">\"$TOLVAN_START_REPORT\"\nexit 101\n",
         false, "FATAL [SEC-001]: pinned manifest signing pubkey is malformed", false},
        // The failed start's own dialog stays open: the watch does not wait for it.
        {"says why, then waits on its own dialog",
         "#!/bin/sh\nprintf 'failed\\nFATAL [SEC-001]: pinned manifest signing pubkey is malformed\\n' "
         ">\"$TOLVAN_START_REPORT\"\nexec sleep 3600\n",
         false, "il s'est arrêté : FATAL [SEC-001]", false},
        {"exits at start, silently", "#!/bin/sh\nexit 3\n", false, "code 3", false},
        {"crashes", "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n", false, "signal 11", false},
        {"cannot be run at all",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7),
         false, "ne se lance pas", false},
        {"hangs before its window", "#!/bin/sh\nexec sleep 3600\n", true, "ne s'est pas ouverte en 60 s", true},
        // Its window is up (a second process, as the web view's) and the
        // page never loads: the whole group goes.
        {"never reaches its page", "#!/bin/sh\nsleep 3600 &\nwait\n", true, "ne s'est pas ouverte en 60 s", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrialRoot root(c.program);
        ASSERT_TRUE(current_on_trial(root.dir.path()));
        Watch watch;
        auto outcome = c.hangs ? watch.run(root.dir.path(), kTrialLimit, 1s) : watch.run(root.dir.path(), 24h, 200ms);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->verdict, TrialVerdict::RolledBack);
        EXPECT_EQ(fs::read_symlink(root.dir / "current"), fs::path("versions/0.1.197"));
        EXPECT_FALSE(fs::exists(root.dir / "versions/0.2.0")) << "nothing starts it again";
        EXPECT_FALSE(current_on_trial(root.dir.path()));
        EXPECT_FALSE(read_trial(root.dir.path()));

        // The next start tells the player, once.
        const auto note = take_trial_failure(root.dir.path());
        ASSERT_TRUE(note);
        EXPECT_EQ(note->version, "0.2.0");
        EXPECT_TRUE(
            note->message.starts_with("La mise à jour n'a pas pu s'installer : la version 0.2.0 ne démarre pas"))
            << note->message;
        EXPECT_NE(note->message.find(c.reason), std::string::npos) << note->message;
        EXPECT_NE(note->message.find("revenu à la version 0.1.197"), std::string::npos) << note->message;
        EXPECT_EQ(note->retry, c.retry);
        EXPECT_FALSE(take_trial_failure(root.dir.path()));
        EXPECT_EQ(version_that_did_not_start(root.dir.path()), "0.2.0") << "no check offers it again";
        // The report file the start wrote to is gone with the watch.
        for (const auto& entry : fs::directory_iterator(root.dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".start-report")) << entry.path();
    }
}

TEST(StartTrial, AVersionThatShowsItsPageEndsItsTrialAndAHandOverDecidesNothing) {
    {
        SCOPED_TRACE("shows its page");
        TrialRoot root(kShowsItsPage);
        Watch watch;
        auto outcome = watch.run(root.dir.path(), 24h, 200ms);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->verdict, TrialVerdict::Started);
        EXPECT_EQ(fs::read_symlink(root.dir / "current"), fs::path("versions/0.2.0"));
        EXPECT_FALSE(current_on_trial(root.dir.path()));
        EXPECT_TRUE(fs::exists(root.dir / "versions/0.1.197")) << "the step back stays";
        EXPECT_FALSE(take_trial_failure(root.dir.path()));
    }
    {
        // A second start while the first one opens hands its link over and ends.
        SCOPED_TRACE("hands over");
        TrialRoot root("#!/bin/sh\nexit 0\n");
        Watch watch;
        auto outcome = watch.run(root.dir.path(), 24h, 200ms);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->verdict, TrialVerdict::Undecided);
        EXPECT_EQ(fs::read_symlink(root.dir / "current"), fs::path("versions/0.2.0"));
        EXPECT_TRUE(current_on_trial(root.dir.path()));
    }
    {
        // With the step back gone, `current` goes too: the package's start
        // command then seeds its own program again.
        SCOPED_TRACE("no step back");
        TrialRoot root("#!/bin/sh\nexit 3\n");
        fs::remove_all(root.dir / "versions/0.1.197");
        Watch watch;
        auto outcome = watch.run(root.dir.path(), 24h, 200ms);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->verdict, TrialVerdict::RolledBack);
        EXPECT_FALSE(fs::is_symlink(root.dir / "current"));
        const auto note = take_trial_failure(root.dir.path());
        ASSERT_TRUE(note);
        EXPECT_NE(note->message.find("version installée sur l'ordinateur"), std::string::npos) << note->message;
    }
}

TEST(StartTrial, AnInstalledVersionIsOnTrialUntilItsPageShows) {
    testing::TempDir dir;
    testing::write_file(dir / "versions/0.1.197/tolvan-launcher", "old");
    fs::create_directory_symlink("versions/0.1.197", dir / "current");
    ASSERT_TRUE(install_tree(dir.path(), "0.2.0", testing::launcher_package("0.2.0"), "tolvan-launcher",
                             testing::program_starts));
    ASSERT_TRUE(current_on_trial(dir.path()));
    const auto trial = read_trial(dir.path());
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->version, "0.2.0");
    EXPECT_EQ(trial->previous, "0.1.197");
}

}  // namespace
}  // namespace tolvan::self_update
