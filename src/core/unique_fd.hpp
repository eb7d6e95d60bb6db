#pragma once

// An open file descriptor owned by one object: closed when the owner goes,
// moved but never copied.

#include <unistd.h>

#include <utility>

namespace tolvan {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now, for a caller that reports a failed close (a write that
    // only fails there); 0 when nothing was held.
    int close() {
        if (m_fd < 0) return 0;
        return ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

}  // namespace tolvan
