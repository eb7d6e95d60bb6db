#pragma once

// Starts a program of the desktop's (xdg-open and the browser it starts,
// xdg-mime) apart from the launcher: its standard streams are /dev/null,
// not the launcher's terminal or the pipe of whoever started the launcher;
// it holds none of the launcher's other descriptors; it runs in a session of
// its own. So a browser left open neither keeps that pipe open after the
// launcher has quit (a `make run` would wait for it) nor writes its errors
// among the launcher's lines, and a Ctrl+C meant for the launcher does not
// reach it. No shell: the arguments reach the program as they are.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

extern char** environ;

namespace tolvan::platform {

inline Result<pid_t> start_desktop_program(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Descriptors a library opened without close-on-exec stay behind too.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    if (rc == 0) rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(error::io("start " + argv[0], rc));
    return pid;
}

}  // namespace tolvan::platform
