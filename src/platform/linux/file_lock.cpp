/*
 * Holds an exclusive advisory flock on a file for as long as a FileLock owns its descriptor.
 * try_lock asks once, and lock repeats it until a deadline on the caller's clock. An empty
 * optional means the lock is held elsewhere; a failed Result is an I/O error.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace tolvan::platform {

FileLock::FileLock(FileLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(error::io("open lock " + file.string(), errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the close below may overwrite errno.
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(error::io("lock " + file.string(), err));
    }
    return std::optional<FileLock>(FileLock(fd));
}

Result<std::optional<FileLock>> FileLock::lock(const std::filesystem::path& file, Clock& clock,
                                               std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
    const auto deadline = clock.now() + timeout;
    while (true) {
        auto attempt = TRY(try_lock(file));
        if (attempt) return attempt;
        const auto now = clock.now();
        if (now >= deadline) return std::optional<FileLock>();
        // Capped so the last try falls on the deadline: a timeout of 250 ms with a poll of 100
        // tries at about 0, 100, 200 and 250.
        clock.sleep_until(std::min<Clock::Instant>(now + poll, deadline));
    }
}

}  // namespace tolvan::platform
