#pragma once

// A write into an existing file as a player's program makes it: the tests
// run as root, whose capabilities write through any file mode. The write runs
// on a thread of its own that has given up CAP_DAC_OVERRIDE and CAP_FOWNER
// (Linux keeps capabilities per thread), so the file's mode binds it as it
// binds the player.

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvan::testing {

// Runs `operation` on a thread without those capabilities (the same user
// still, owner of the test's files). False when the thread could not give
// them up; `operation` has not run then.
template <class Operation>
bool run_unprivileged(Operation&& operation) {
    bool ran = false;
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        const unsigned dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
        data[0].effective &= ~dropped;
        if (::syscall(SYS_capset, &header, data) != 0) return;
        operation();
        ran = true;
    });
    worker.join();
    return ran;
}

// Opens `path` for writing without truncating it and writes `bytes` at its
// start, unprivileged. Answers 0 when that succeeded, else the errno of the
// open or the write; nothing when the capabilities could not be given up.
inline std::optional<int> write_in_place_unprivileged(const std::filesystem::path& path, std::string_view bytes) {
    int outcome = 0;
    const bool ran = run_unprivileged([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            outcome = errno;
            return;
        }
        const auto written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
        outcome = written == static_cast<ssize_t>(bytes.size()) ? 0 : (written < 0 ? errno : EIO);
        ::close(fd);
    });
    if (!ran) return std::nullopt;
    return outcome;
}

}  // namespace tolvan::testing
