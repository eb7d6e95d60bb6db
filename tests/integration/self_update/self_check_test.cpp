// The start check of an installed program, on real processes: a check that
// a signal ends, or that never ends, is a program that does not start; the
// hung one is killed at the limit (on a manual clock), its whole group.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "platform/process.hpp"
#include "self_update/self_check.hpp"
#include "support/files/files.hpp"

namespace tolvan::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program(const testing::TempDir& dir, const std::string& text) {
    const auto path = dir / "tolvan-launcher";
    testing::write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(SelfCheck, ACheckEndedByASignalIsAProgramThatDoesNotStart) {
    struct Case {
        const char* name;
        const char* program;
        const char* why;
    };
    const Case cases[] = {
        {"killed", "#!/bin/sh\nkill -KILL $$\n", "signal 9"},
        {"crashed", "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n", "signal 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        ManualClock clock;
        auto spawner = platform::make_process_spawner();
        auto processes = platform::make_process_table();
        auto checked = run_self_check(*spawner, *processes, clock, program(dir, c.program));
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().display().find(c.why), std::string::npos) << checked.error().display();
    }
}

TEST(SelfCheck, AHungCheckIsKilledWithItsGroupAtTheLimit) {
    testing::TempDir dir;
    // It starts a helper of its own, then waits for ever.
    const auto path =
        program(dir,
                "#!/bin/sh\nsleep 3600 &\necho $! >\"$(dirname \"$0\")/helper\"\necho $$ >\"$(dirname \"$0\")/pid\"\n"
                "wait\n");
    ManualClock clock;
    auto spawner = platform::make_process_spawner();
    auto processes = platform::make_process_table();
    auto checked = std::async(std::launch::async, [&] { return run_self_check(*spawner, *processes, clock, path); });
    auto read_pid = [&](const char* name) {
        pid_t pid = 0;
        std::ifstream(dir / name) >> pid;
        return pid;
    };
    // The limit passes on the clock once both processes run.
    for (int turn = 0; turn < 2000 && (read_pid("pid") == 0 || read_pid("helper") == 0); ++turn)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(clock.wait_until_parked(10s));
    clock.advance(kSelfCheckLimit - 1s);
    EXPECT_NE(checked.wait_for(200ms), std::future_status::ready) << "ended before the limit";
    ASSERT_TRUE(clock.wait_until_parked(10s));
    clock.advance(1s);
    const bool ended = checked.wait_for(30s) == std::future_status::ready;
    if (!ended) {
        // Not killed: end it here, so the failure is reported rather than the suite held.
        ::kill(read_pid("helper"), SIGKILL);
        ::kill(read_pid("pid"), SIGKILL);
    }
    ASSERT_TRUE(ended) << "the hung check was never killed";
    auto result = checked.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("pas arrêté à temps"), std::string::npos) << result.error().display();
    // Killed, it may wait as a zombie for whoever adopted it: not running either way.
    auto running = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto state = line.find(") ");
        return state != std::string::npos && line[state + 2] != 'Z';
    };
    for (int turn = 0; turn < 2000 && running(read_pid("helper")); ++turn) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(running(read_pid("helper"))) << "its helper is killed with it";
}

}  // namespace
}  // namespace tolvan::self_update
