/*
 * Reads a file into memory through one descriptor: open, check its type and size, then read until
 * the end. The checks use fstat on the open descriptor, so they concern the very file that is
 * read, even if the path is replaced meanwhile. The descriptor is closed on each way out.
 */
#include "core/file_read.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t cap, Links links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(error::io("open " + path.string(), errno));
    // Closes `fd` itself: a caller returns its answer at once and must not use the descriptor
    // again.
    const auto refuse = [&](std::string what, std::errc kind) {
        ::close(fd);
        return fail(error::io_other(std::move(what) + " " + path.string(), kind));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(error::io("stat " + path.string(), err));
    }
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file:", std::errc::invalid_argument);
    if (static_cast<std::uint64_t>(st.st_size) > cap) return refuse("too large:", std::errc::file_too_large);
    std::string text;
    // Only a first guess: the loop reads to the end whatever the size was. The cap is checked
    // above, so this never reserves more than it.
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(error::io("read " + path.string(), err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file grew while it was read.
        if (text.size() > cap) return refuse("too large:", std::errc::file_too_large);
    }
    ::close(fd);
    return text;
}

std::optional<std::string> read_stored_record(const std::filesystem::path& path, std::uint64_t cap) {
    auto text = read_whole_file(path, cap, Links::Refuse);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace tolvan
