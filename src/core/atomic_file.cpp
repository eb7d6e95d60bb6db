#include "core/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan {

namespace {

std::atomic<std::uint64_t> g_serial{0};

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".tolvan-tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(g_serial.fetch_add(1)));
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    mode_t mode = 0600;
    if (access == FileAccess::KeepExisting) {
        mode = 0644;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    const auto tmp = temporary_beside(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(error::io("create " + tmp.string(), errno));
    const auto abandon = [&](std::string what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(error::io(std::move(what) + " " + tmp.string(), err));
    };
    // The umask narrowed the creation mode; a private file must be exactly 0600.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("flush", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(error::io("flush " + tmp.string(), err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(error::io("rename " + tmp.string() + " -> " + path.string(), err));
    }
    return {};
}

}  // namespace tolvan
