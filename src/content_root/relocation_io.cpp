#include "content_root/relocation_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvan::content_root {

IoResult<int> RelocationIo::open_read(const fs::path& path) {
    // Without blocking, and only a regular file: a FIFO put in a file's place
    // between the listing and the copy must not hold the move forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(EINVAL);
    }
    return fd;
}

IoResult<int> RelocationIo::create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

IoResult<std::size_t> RelocationIo::read(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

IoResult<void> RelocationIo::write_all(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> RelocationIo::sync(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(errno);
    return {};
}

void RelocationIo::close(int fd) { ::close(fd); }

IoResult<void> RelocationIo::rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // The FatFS-based FUSE FAT driver never replaces a name: it answers EEXIST
    // where rename(2) replaces a file. The file in the way is what the move
    // renews (a copy, its journal), so it goes first; a cut between the two
    // steps costs a copy again. A folder in the way is never removed.
    if (errno != EEXIST) return std::unexpected(errno);
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(EEXIST);
    if (::unlink(to.c_str()) != 0) return std::unexpected(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

IoResult<void> RelocationIo::remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
}

IoResult<void> RelocationIo::link(const fs::path& existing, const fs::path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(errno);
    return {};
}

IoResult<void> RelocationIo::sync_folder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    return {};
}

IoResult<void> RelocationIo::set_times(int fd, const timespec& modified) {
    // The access time is given as it stands rather than left out: the exFAT
    // FUSE driver takes a left-out access time as "now" for both times.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    const timespec times[2] = {st.st_atim, modified};
    if (::futimens(fd, times) != 0) return std::unexpected(errno);
    return {};
}

IoResult<void> RelocationIo::set_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode & 07777) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace tolvan::content_root
