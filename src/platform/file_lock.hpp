#pragma once

// An exclusive advisory lock (flock) on a file, held until the object is
// destroyed or released. Two holders conflict whether they are two processes
// or two threads of one process.

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tolvan::platform {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return m_fd >= 0; }
    void release();

    // One attempt: the lock, or none when someone else holds it. The file is
    // created (mode 0600, never through a symbolic link) when missing.
    [[nodiscard]] static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& file);
    // Polls every `poll` of `clock` until taken; none after `timeout`.
    [[nodiscard]] static Result<std::optional<FileLock>> lock(
        const std::filesystem::path& file, Clock& clock, std::chrono::milliseconds timeout,
        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace tolvan::platform
