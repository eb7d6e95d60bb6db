#pragma once

// Counts the system calls this process makes, every thread started after the
// counter included, through the kernel's raw_syscalls:sys_enter tracepoint.
// The count is inherited by every thread and child process started after the
// counter, live or ended: a server started as a child after the counter is
// counted with the client, so start it first.
// Unavailable (no tracefs, no permission) reads as none; StraceCount below
// counts one pass another way then.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvan::bench {

class SyscallCounter {
public:
    SyscallCounter() {
        std::optional<std::uint64_t> id;
        for (const char* file : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream in(file);
            std::uint64_t value = 0;
            if (in >> value) {
                id = value;
                break;
            }
        }
        if (!id) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = *id;
        attr.inherit = 1;
        attr.disabled = 1;
        attr.exclude_kernel = 0;
        const long fd = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) return;
        m_fd = static_cast<int>(fd);
        ::ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    ~SyscallCounter() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // System calls counted so far, or none when the counter is unavailable.
    std::optional<std::uint64_t> count() const {
        if (m_fd < 0) return std::nullopt;
        std::uint64_t value = 0;
        if (::read(m_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
        return value;
    }

private:
    int m_fd = -1;
};

// Counts the system calls of every thread of this process over one stretch
// of work, by Debian's strace attached to it: the count where the kernel's
// tracepoint is not to be had (no tracefs). Tracing slows every call down,
// so it counts a pass of its own, never a timed one. None when strace could
// not attach or its summary could not be read.
class StraceCount {
public:
    StraceCount() {
        char name[] = "/tmp/tolvan-bench-strace-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return;
        ::close(fd);
        m_summary = name;
        // Yama's default lets only an ancestor trace a process: let the child.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string pid = std::to_string(::getpid());
        m_strace = ::fork();
        if (m_strace == 0) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            ::execlp("strace", "strace", "-f", "-c", "-q", "-o", m_summary.c_str(), "-p", pid.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_strace < 0) return;
        // The stretch starts once every thread of the process is attached.
        for (int i = 0; i < 500 && !traced(); ++i) ::usleep(10'000);
        if (!traced()) stop();
    }
    StraceCount(const StraceCount&) = delete;
    StraceCount& operator=(const StraceCount&) = delete;
    ~StraceCount() {
        stop();
        if (!m_summary.empty()) ::unlink(m_summary.c_str());
    }

    // Ends the count: the calls of the "total" line of strace's summary.
    std::optional<std::uint64_t> finish() {
        const auto table = finish_by_name();
        if (!table) return std::nullopt;
        const auto total = table->find("total");
        return total != table->end() && total->second > 0 ? std::optional<std::uint64_t>(total->second) : std::nullopt;
    }

    // Ends the count: the calls of each system call by its name, and the
    // "total" line's under "total".
    std::optional<std::map<std::string, std::uint64_t>> finish_by_name() {
        if (!stop()) return std::nullopt;
        std::ifstream in(m_summary);
        std::map<std::string, std::uint64_t> calls;
        for (std::string line; std::getline(in, line);) {
            // "% time  seconds  usecs/call  calls  [errors]  name": the
            // errors column is blank when there were none.
            std::istringstream fields(line);
            std::string percent, seconds, per_call, count;
            if (!(fields >> percent >> seconds >> per_call >> count)) continue;
            if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string last, word;
            while (fields >> word) last = word;
            if (!last.empty()) calls[last] = std::stoull(count);
        }
        if (!calls.contains("total")) return std::nullopt;
        return calls;
    }

private:
    // Whether every thread of this process has a tracer.
    static bool traced() {
        std::error_code ec;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream status(task.path() / "status");
            bool marked = false;
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("TracerPid:")) marked = std::atol(line.c_str() + 10) != 0;
            if (!marked) return false;
            any = true;
        }
        return any && !ec;
    }
    // Detaches strace, which writes its summary as it leaves (its exit
    // status after an interrupt is 130: the summary tells whether it counted).
    bool stop() {
        if (m_strace <= 0) return false;
        ::kill(m_strace, SIGINT);
        int status = 0;
        const bool waited = ::waitpid(m_strace, &status, 0) == m_strace;
        m_strace = -1;
        return waited;
    }

    pid_t m_strace = -1;
    std::string m_summary;
};

}  // namespace tolvan::bench
