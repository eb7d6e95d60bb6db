#pragma once

// Small helpers of the shell's end-to-end tests: start a program with extra
// environment and its output in a file, wait for it with a time-out, and talk
// to the launcher's development control socket.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvan::e2e {

namespace fs = std::filesystem;

// Empty when the file cannot be read. A /proc file of a process that ends
// while it is read fails its read with ESRCH, which the stream throws.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// What a desktop session sets that would lead a started program out of the
// test's own display and bus: to the desktop's Wayland screen, its keyring,
// its browser.
inline bool desktop_session_variable(std::string_view entry) {
    for (const std::string_view name :
         {"WAYLAND_DISPLAY=", "XDG_CURRENT_DESKTOP=", "XDG_SESSION_TYPE=", "XDG_SESSION_DESKTOP=", "DESKTOP_SESSION=",
          "GNOME_KEYRING_CONTROL=", "SSH_AUTH_SOCK=", "BROWSER="})
        if (entry.starts_with(name)) return true;
    return false;
}

// A crash of a started program (or of a process it starts, as the window's
// web process) leaves a core file: the limit is lifted for this process and
// what it starts, and each program runs in the folder of its output file,
// where the kernel's default pattern ("core") writes it.
inline void allow_core_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
}

// Whether `entry` ("NAME=value") sets a variable one of `entries` sets too.
inline bool set_by(std::string_view entry, const std::vector<std::string>& entries) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : entries)
        if (std::string_view(e).starts_with(name)) return true;
    return false;
}

// The current environment plus `extra_env`, less the desktop session's
// variables and those named in `drop`. A variable of `extra_env` replaces
// the current one rather than coming beside it: a shell the program starts
// would keep the last of two XDG_RUNTIME_DIR, HOME or PATH entries, the
// desktop's.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra_env,
                                                  const std::vector<std::string>& drop = {}) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        bool dropped = desktop_session_variable(entry) || set_by(entry, extra_env);
        for (const auto& name : drop)
            dropped = dropped || (entry.starts_with(name) && entry.substr(name.size()).starts_with("="));
        if (!dropped) env_text.emplace_back(entry);
    }
    return env_text;
}

// The argv or environment form of `texts`, ending with a null pointer;
// valid while `texts` lives unchanged.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` with child_environment(extra_env), output to `log_file`, in
// the folder of `log_file`.
inline pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extra_env, const fs::path& log_file) {
    allow_core_files();
    auto env_text = child_environment(extra_env);
    const auto env = c_strings(env_text);
    const auto args = c_strings(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const fs::path folder = log_file.has_parent_path() ? log_file.parent_path() : fs::path(".");
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit code, or nothing when the process still runs after `timeout`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

inline void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, std::chrono::seconds(5));
    }
}

inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// The core files in `dir` (named "core" or "core.<pid>"), each with a gdb
// backtrace of every thread written beside it (<core>.backtrace.txt) and
// returned; empty when nothing crashed there.
inline std::string crash_backtraces(const fs::path& dir) {
    std::string report;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || (name != "core" && !name.starts_with("core."))) continue;
        if (name.ends_with(".txt")) continue;
        const fs::path core = entry.path();
        const fs::path trace = core.string() + ".backtrace.txt";
        if (!fs::exists(trace)) {
            // The core names the program it came from (the launcher or its web process).
            std::string program =
                command_output("gdb -batch -nx -c '" + core.string() +
                               "' 2>/dev/null | sed -n \"s/^Core was generated by \\`\\([^ ']*\\).*/\\1/p\"");
            while (!program.empty() && (program.back() == '\n' || program.back() == ' ')) program.pop_back();
            if (program.empty() || program.find('\'') != std::string::npos) program.clear();
            const std::string command = "gdb -batch -nx -ex 'info sharedlibrary' -ex 'thread apply all bt 64' " +
                                        (program.empty() ? std::string() : "'" + program + "' ") + "'" + core.string() +
                                        "' > '" + trace.string() + "' 2>&1";
            (void)std::system(command.c_str());
        }
        report += "--- crash: " + core.string() + " (backtrace in " + trace.string() + ")\n" + read_file(trace);
    }
    return report;
}

// A signal that ends a program only when it crashes.
inline bool crash_signal(int code) {
    for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGTRAP})
        if (code == 128 + signal) return true;
    return false;
}

// One request to the control socket: "ok <text>" or "err <text>"; nothing when unreachable.
inline std::optional<std::string> control(const fs::path& socket_path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.ends_with('\n')) break;
    }
    ::close(fd);
    if (!reply.ends_with('\n')) return std::nullopt;
    reply.pop_back();
    return reply;
}

// Polls `probe` every 100 ms until it answers true or `timeout` passes.
template <typename F>
bool eventually(F&& probe, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return probe();
}

}  // namespace tolvan::e2e
