/*
 * Runs one operation in a separate process and reports whether it was killed, exited or ran out of
 * time. The kill point goes to the child in its environment, signs of progress come back through a
 * pipe, and its output goes to a log file that is read at the end. The waiting loop checks in turn
 * for the child's end, for progress and for the deadline.
 */
#include "kill_harness/kill_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "files/files.hpp"

extern char** environ;

namespace tolvan::kill_harness {

ChildRun run_child(std::string_view operation, const std::vector<std::string>& args, const std::optional<KillAt>& kill,
                   const std::filesystem::path& log_file, std::chrono::seconds bound) {
    std::vector<std::string> argv_text{TOLVAN_KILL_CHILD_PATH, std::string(operation)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in argv_text, which must not change until the spawn is
    // done.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    // An inherited setting is left out, so `kill` alone decides whether the child is armed.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(kKillEnvironment) + "=")) env_text.emplace_back(*e);
    if (kill) env_text.push_back(std::string(kKillEnvironment) + "=" + encode(*kill));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    ChildRun run;
    int progress[2];
    if (::pipe2(progress, O_CLOEXEC) != 0) {
        run.output = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error shares the open file with standard output, so the two append to each other
    // rather than overwrite.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, progress[1], kProgressFd);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(progress[1]);
    if (spawned != 0) {
        ::close(progress[0]);
        run.output = "spawn failed: " + std::to_string(spawned);
        return run;
    }
    // The bound only keeps a hung child from hanging the suite: it counts from
    // the last kill point the child passed, so a child slowed by a loaded
    // machine is never mistaken for a hung one.
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which leaves the loop free to watch the pipe and
        // the clock.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        pollfd p{progress[0], POLLIN, 0};
        if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
            char seen[256];
            if (::read(progress[0], seen, sizeof seen) > 0) deadline = std::chrono::steady_clock::now() + bound;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.timed_out = true;
            break;
        }
        // Once the write end is closed everywhere, poll returns immediately; the pause keeps the
        // loop from spinning until waitpid sees the exit.
        if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(progress[0]);
    // The bound also ends the child with SIGKILL, so a timeout must not be reported as a kill at
    // the armed point.
    if (!run.timed_out) {
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    }
    run.output = testing::read_file(log_file);
    return run;
}

}  // namespace tolvan::kill_harness
