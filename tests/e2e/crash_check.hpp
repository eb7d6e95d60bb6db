#pragma once

// Crashes in the real-window tests are kept and shown: see
// allow_core_files() and crash_backtraces() in process_helpers.hpp.

#include <gtest/gtest.h>

#include "e2e/shell/process_helpers.hpp"

namespace tolvan::e2e {

// Ends the program a test started; a crash of it or of a process that ran in
// `dir` (its core file there) fails the test with the backtraces.
inline void end_and_check_crashes(pid_t& pid, const std::string& what, const fs::path& dir) {
    if (pid > 0) {
        if (const auto early = wait_exit(pid, std::chrono::milliseconds(0))) {
            if (crash_signal(*early)) ADD_FAILURE() << what << " crashed: exit " << *early;
            pid = -1;
        }
    }
    kill_and_reap(pid);
    pid = -1;
    if (dir.empty()) return;
    if (const std::string crashes = crash_backtraces(dir); !crashes.empty()) ADD_FAILURE() << crashes;
}

}  // namespace tolvan::e2e
