#pragma once

// The file operations a move of the games folder performs, behind one class
// so tests can make the Nth write run out of space, a read fail, a rename
// refuse or a read-back return other bytes. Errors are errno values.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <filesystem>
#include <span>

namespace tolvan::content_root {

namespace fs = std::filesystem;

template <typename T>
using IoResult = std::expected<T, int>;

class RelocationIo {
public:
    virtual ~RelocationIo() = default;

    virtual IoResult<int> open_read(const fs::path& path);
    // Creates or truncates, owner-only until the file's mode is copied.
    virtual IoResult<int> create(const fs::path& path);
    // 0 at the end of the file.
    virtual IoResult<std::size_t> read(int fd, std::span<char> buffer);
    virtual IoResult<void> write_all(int fd, std::span<const char> bytes);
    virtual IoResult<void> sync(int fd);
    virtual void close(int fd);
    virtual IoResult<void> rename(const fs::path& from, const fs::path& to);
    virtual IoResult<void> remove(const fs::path& path);
    // A new name `link` for the file `existing` (a hard link).
    virtual IoResult<void> link(const fs::path& existing, const fs::path& link);
    // Flushes a folder's entries (the names created or renamed in it).
    virtual IoResult<void> sync_folder(const fs::path& path);
    virtual IoResult<void> set_times(int fd, const timespec& modified);
    virtual IoResult<void> set_mode(int fd, mode_t mode);
};

}  // namespace tolvan::content_root
