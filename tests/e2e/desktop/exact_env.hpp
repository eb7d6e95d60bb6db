#pragma once

// The desktop end-to-end tests start programs with exactly the environment
// they give (no desktop's XDG_CURRENT_DESKTOP, bus or display leaks in from
// the machine running the tests).

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/shell/process_helpers.hpp"

namespace tolvan::e2e {

using Env = std::map<std::string, std::string>;

// Starts `argv` with exactly `env`, output appended to `log_file`, `input`
// on its standard input (then closed).
inline pid_t start_exact(const std::vector<std::string>& argv, const Env& env, const fs::path& log_file,
                         const std::string& input = {}) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> pairs;
    for (const auto& [name, value] : env) pairs.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& p : pairs) envp.push_back(p.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // The search for the program follows the given PATH, not the test's.
    const auto path = env.find("PATH");
    std::string program = argv.front();
    if (program.find('/') == std::string::npos && path != env.end()) {
        std::size_t start = 0;
        while (start <= path->second.size()) {
            const auto end = path->second.find(':', start);
            const fs::path candidate = fs::path(path->second.substr(start, end - start)) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate.string();
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc == 0) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return rc == 0 ? pid : -1;
}

// The display and the bus of the test (xvfb-run's, dbus-run-session's): the
// only things taken from the test's own environment.
inline Env session_of_the_test() {
    Env env;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* value = std::getenv(name)) env[name] = value;
    return env;
}

// The test's folder goes, unless the test failed or TOLVAN_E2E_KEEP=1 asks
// to keep it (logs, data).
inline void remove_unless_kept(const fs::path& dir) {
    if (dir.empty()) return;
    if (::testing::Test::HasFailure() || std::getenv("TOLVAN_E2E_KEEP")) {
        std::fprintf(stderr, "test folder kept: %s\n", dir.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace tolvan::e2e
