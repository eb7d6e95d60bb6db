/*
 * Starts an Xvfb process, reads from a pipe which display number it took and exports that as
 * DISPLAY. The constructor does not throw when a step fails: it leaves m_name empty and puts the
 * reason in m_why. The destructor stops the server and puts DISPLAY back as it was.
 */
#include "hermetic/own_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace tolvan::testing {

OwnDisplay::OwnDisplay(const std::string& screen) {
    // Saved before the first early return, because the destructor restores DISPLAY even after a
    // failed start.
    if (const char* old = std::getenv("DISPLAY")) m_previous = old;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        m_why = "pipe failed";
        return;
    }
    // Xvfb writes the display number it took on the descriptor -displayfd names.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy at descriptor 3 has no close-on-exec flag, so it survives the exec while the pipe's
    // original ends close.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        m_pid = -1;
        m_why = "Xvfb could not be started (is the xvfb package installed?)";
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c = 0;
        // The bytes "9", "9" and a newline give ":99". The parent has closed its own write end, so
        // a server that exits early shows up here as end of file.
        if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) {
        m_why = "Xvfb named no display";
        return;
    }
    m_name = ":" + number;
    ::setenv("DISPLAY", m_name.c_str(), 1);
}

OwnDisplay::~OwnDisplay() {
    // The pid stays set when the server started but named no display, so that server is stopped
    // and reaped too.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_previous) ::setenv("DISPLAY", m_previous->c_str(), 1);
    else ::unsetenv("DISPLAY");
}

}  // namespace tolvan::testing
