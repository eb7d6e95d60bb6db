/*
 * Thin file helpers for the launch code: writing delegates to the core atomic replacement, and
 * reading loads a whole file through POSIX calls, reporting failures as Io errors.
 */
#include "runtime/launch/detail/atomic_file.hpp"

#include "core/atomic_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan::launch::detail {

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    return tolvan::write_file_atomically(path, bytes, FileAccess::KeepExisting);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open " + path.string(), errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(error::io("read " + path.string(), err));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tolvan::launch::detail
