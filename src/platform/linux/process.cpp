/*
 * Starts child processes with posix_spawn, collects their exit status, and finds or kills
 * processes through /proc. A spawn prepares pipes, file actions, attributes, arguments and
 * environment, then gives the read ends of the pipes to the child object, from which a caller
 * takes them as readers. The child object stores the exit status under a mutex once waitpid has
 * delivered it, and later waits answer from that copy. The process table identifies a process by
 * pid and start time together, because the system reuses pids, and its kill relies on the process
 * group that the spawn set up.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

extern char** environ;

namespace tolvan::platform {
namespace {

class FdReader final : public PipeReader {
public:
    explicit FdReader(int fd) : m_fd(fd) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        // A signal can interrupt the read before a byte has arrived, so EINTR means another try. A
        // result of 0 for a non-empty buffer is a success: the write ends are closed and the
        // output is complete.
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return fail(error::io("read pipe", errno));
        }
    }

private:
    UniqueFd m_fd;
};

// Death by a signal becomes 128 plus the signal number, as shells report it: SIGKILL (9) gives
// 137. A program may also exit with 137 by itself, and then the second value, false, tells the two
// apart.
ExitStatus status_from_wait(int raw) {
    if (WIFSIGNALED(raw)) return ExitStatus{128 + WTERMSIG(raw), true};
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), false};
    return ExitStatus{raw, false};
}

class LinuxChild final : public ChildProcess {
public:
    LinuxChild(pid_t pid, UniqueFd out, UniqueFd err) : m_pid(pid), m_out(std::move(out)), m_err(std::move(err)) {}
    ~LinuxChild() override = default;

    // 0 stands for no process; start_time and kill_group both refuse it.
    std::uint32_t pid() const override { return m_pid > 0 ? static_cast<std::uint32_t>(m_pid) : 0; }

    std::unique_ptr<PipeReader> take_stdout() override { return take(m_out); }
    std::unique_ptr<PipeReader> take_stderr() override { return take(m_err); }

    Result<ExitStatus> wait() override {
        std::lock_guard lock(m_mutex);
        // The kernel hands out a child's status once, and a second waitpid would fail with ECHILD.
        // The stored copy lets wait and try_wait be called repeatedly and in either order.
        if (m_status) return *m_status;
        int raw = 0;
        for (;;) {
            const pid_t r = ::waitpid(m_pid, &raw, 0);
            if (r == m_pid) break;
            if (r < 0 && errno == EINTR) continue;
            return fail(error::io("waitpid", errno));
        }
        m_status = status_from_wait(raw);
        return *m_status;
    }

    // Has three results: an empty optional while the child runs, a status once it has ended, and
    // an error when waitpid fails. The call that finds the child ended also reaps it, so the
    // status must be stored before returning.
    Result<std::optional<ExitStatus>> try_wait() override {
        std::lock_guard lock(m_mutex);
        if (m_status) return m_status;
        int raw = 0;
        for (;;) {
            const pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
            if (r == 0) return std::optional<ExitStatus>{};
            if (r == m_pid) break;
            if (r < 0 && errno == EINTR) continue;
            return fail(error::io("waitpid", errno));
        }
        m_status = status_from_wait(raw);
        return m_status;
    }

private:
    // Moves the descriptor into a reader that owns it from then on. A second call finds a negative
    // descriptor and returns null, as does the first call when the child inherited the launcher's
    // output and no pipe was made.
    std::unique_ptr<PipeReader> take(UniqueFd& fd) {
        std::lock_guard lock(m_mutex);
        if (fd.get() < 0) return nullptr;
        return std::make_unique<FdReader>(fd.release());
    }

    pid_t m_pid;
    std::mutex m_mutex;
    UniqueFd m_out;
    UniqueFd m_err;
    std::optional<ExitStatus> m_status;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// Inherited variables first, without those that extra sets, then extra unchanged. With LANG=de and
// HOME=/h inherited and LANG=C in extra, the result is HOME=/h, LANG=C. Dropping the inherited
// entry matters because getenv would find the earlier of two entries. Duplicates within extra are
// kept.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (const auto& x : extra) overridden = overridden || name_of(x) == name_of(entry);
        if (!overridden) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

class LinuxSpawner final : public ProcessSpawner {
public:
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
        UniqueFd out_read(-1), out_write(-1), err_read(-1), err_write(-1);
        if (!request.inherit_output) {
            int out_pipe[2];
            int err_pipe[2];
            // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile. The
            // dup2 actions below make copies at 1 and 2 without the flag, so those survive the
            // exec.
            if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(error::io("pipe", errno));
            out_read = UniqueFd(out_pipe[0]);
            out_write = UniqueFd(out_pipe[1]);
            if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(error::io("pipe", errno));
            err_read = UniqueFd(err_pipe[0]);
            err_write = UniqueFd(err_pipe[1]);
            widen_output_pipe(out_read.get());
            widen_output_pipe(err_read.get());
        }

        // The flags are set after each init succeeds, so the destructor destroys exactly what was
        // initialised on the early returns below.
        SpawnSetup setup;
        if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(error::io("spawn setup", rc));
        setup.actions_ok = true;
        if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail(error::io("spawn setup", rc));
        setup.attr_ok = true;

        auto& fa = setup.actions;
        // The child carries out the actions in the order they are added. Closing from 3 upwards
        // has to follow the two dup2 actions, or the pipe ends would be gone before they were
        // copied. Standard input reads /dev/null and so is at its end at once.
        int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0 && !request.inherit_output) rc = posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
        if (rc == 0 && !request.inherit_output) rc = posix_spawn_file_actions_adddup2(&fa, err_write.get(), 2);
        // Descriptors opened by libraries without O_CLOEXEC must not leak into the game.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        // The directory changes before the program is executed, so a relative program path is
        // looked up from working_dir.
        if (rc == 0 && !request.working_dir.empty())
            rc = posix_spawn_file_actions_addchdir_np(&fa, request.working_dir.c_str());
        if (rc != 0) return fail(error::io("spawn setup", rc));

        // Own process group (the whole game tree can be killed at once), default
        // signal dispositions and an empty mask, whatever the launcher changed.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        // The three attributes set below have no effect without their flags. Group 0 means a new
        // group numbered like the child's pid, which is why kill_group can address the group as
        // -pid. Ignored signals and the signal mask would otherwise survive the exec.
        rc = posix_spawnattr_setflags(&setup.attr,
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
        if (rc != 0) return fail(error::io("spawn setup", rc));

        const std::string program = request.program.string();
        std::vector<std::string> argv_text;
        argv_text.reserve(request.args.size() + 1);
        argv_text.push_back(program);
        argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
        // The pointers refer to the strings in argv_text, so they are collected once that vector
        // is complete and it must stay unchanged until the spawn returns. The same holds for
        // env_text and envp. Both arrays end with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto env_text = merged_environment(request.extra_env);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = 0;
        rc = ::posix_spawn(&pid, program.c_str(), &fa, &setup.attr, argv.data(), envp.data());
        // posix_spawn returns the error number instead of setting errno, so rc is what gets
        // reported.
        if (rc != 0) return fail(error::io("spawn " + program, rc));
        // The child holds its own copies of the write ends; ours must close so
        // the readers see the end of the pipes when the game exits.
        out_write.reset();
        err_write.reset();
        return std::unique_ptr<ChildProcess>(
            std::make_unique<LinuxChild>(pid, std::move(out_read), std::move(err_read)));
    }
};

// The whole of a small /proc file; nothing when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    // Files in /proc commonly report a size of 0, so the text is read until read returns 0 instead
    // of being sized beforehand.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::uint64_t> boot_time_seconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::uint64_t value = 0;
            if (in >> value) return value;
            return std::nullopt;
        }
        // Skips the rest of the line, so key takes the first word of the next line and not one of
        // this line's numbers.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

class LinuxProcessTable final : public ProcessTable {
public:
    // Start time in seconds since the epoch, or nothing when the process is gone or a value cannot
    // be read. With btime 1700000000, 12345 ticks and 100 ticks a second the result is 1700000123:
    // the division drops the fraction.
    std::optional<std::uint64_t> start_time(std::uint32_t pid) const override {
        if (pid == 0) return std::nullopt;
        const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return std::nullopt;
        // The command name is in parentheses and may itself hold ") ".
        const auto close = stat->rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        rest >> state;
        // A zombie keeps its /proc entry until its parent reaps it, but it no longer runs and
        // counts as gone.
        if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
        // Field 3 is the state; field 22 the start time in clock ticks after boot.
        std::string field;
        // The state is already consumed, so the first word read here is field 4. After 19 reads,
        // field holds field 22.
        for (int index = 4; index <= 22; ++index) {
            if (!(rest >> field)) return std::nullopt;
        }
        std::uint64_t ticks = 0;
        auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
        if (ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
        const long hz = ::sysconf(_SC_CLK_TCK);
        const auto btime = boot_time_seconds();
        if (hz <= 0 || !btime) return std::nullopt;
        return *btime + ticks / static_cast<std::uint64_t>(hz);
    }

    // Kills only when the pid still has the start time the caller noted; a reused pid normally
    // shows another one. The range check comes first because a larger value would not fit pid_t
    // and would change its meaning when negated.
    bool kill_group(std::uint32_t pid, std::uint64_t expected_start_time) override {
        if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
        const auto now_start = start_time(pid);
        if (!now_start || *now_start != expected_start_time) return false;
        const auto p = static_cast<pid_t>(pid);
        if (::kill(-p, SIGKILL) == 0) return true;
        // A process that is not a group leader (started by another launcher) is killed alone.
        return ::kill(p, SIGKILL) == 0;
    }
};

}  // namespace

std::unique_ptr<ProcessSpawner> make_process_spawner() { return std::make_unique<LinuxSpawner>(); }
std::unique_ptr<ProcessTable> make_process_table() { return std::make_unique<LinuxProcessTable>(); }
std::unique_ptr<PipeReader> make_fd_reader(int fd) { return std::make_unique<FdReader>(fd); }

// Asks for 1 MiB, so that a child writing in bursts blocks less often while its reader is behind.
// Failure is harmless to the caller: the pipe keeps its present size. A cap of 1 MiB or more means
// the first call failed for another reason, so no second try is made.
void widen_output_pipe(int fd) {
    constexpr int kRoom = 1 << 20;
    if (::fcntl(fd, F_SETPIPE_SZ, kRoom) >= 0) return;
    // Above the system's cap: take the cap.
    std::ifstream cap("/proc/sys/fs/pipe-max-size");
    int most = 0;
    if (cap >> most && most > 0 && most < kRoom) (void)::fcntl(fd, F_SETPIPE_SZ, most);
}

}  // namespace tolvan::platform
