#pragma once

// Counts the system calls this process makes, every thread started after the
// counter included, through the kernel's raw_syscalls:sys_enter tracepoint.
// The count is inherited by every thread and child process started after the
// counter, live or ended: a server started as a child after the counter is
// counted with the client, so start it first.
// Unavailable (no tracefs, no permission) reads as none.

#include <cstdint>
#include <fstream>
#include <optional>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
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

}  // namespace tolvan::bench
