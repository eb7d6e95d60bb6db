#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <array>
#include <string>

#include "core/file_modes.hpp"
#include "core/unique_fd.hpp"

namespace tolvan::platform {

namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

Result<void> SystemFileOps::remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(error::io("remove file " + quoted(path), errno));
    return {};
}

Result<void> SystemFileOps::rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(error::io("rename " + quoted(from) + " to " + quoted(to), errno));
    return {};
}

Result<void> SystemFileOps::copy_file(const fs::path& from, const fs::path& to) {
    // Non-blocking so a FIFO in place of the file fails below instead of hanging.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return fail(error::io("open " + quoted(from), errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(error::io("stat " + quoted(from), errno));
    if (!S_ISREG(st.st_mode)) return fail(error::io_other("copy " + quoted(from) + ": not a regular file"));
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return fail(error::io("create " + quoted(to), errno));
    // Only the file's data is copied, its holes stay holes: a sparse file of
    // 1 GiB holding a few blocks takes a few blocks on the other side too.
    std::array<char, 65536> buffer{};
    off_t size = st.st_size;
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in.get(), at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
        if (data < 0) data = at;                // no hole support here: read everything
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        for (off_t pos = data; pos < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
            const ssize_t n = ::pread(in.get(), buffer.data(), want, pos);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(error::io("read " + quoted(from), errno));
            }
            if (n == 0) {
                size = hole = pos;  // the file shrank while it was copied
                break;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::pwrite(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done), pos + done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return fail(error::io("write " + quoted(to), errno));
                }
                done += w;
            }
            pos += n;
        }
        at = hole;
        if (hole <= data) break;
    }
    // Only a file ending in a hole needs its size set: fusefat refuses even
    // a truncation to the size the file already has.
    if (::lseek(out.get(), 0, SEEK_END) < size && ::ftruncate(out.get(), size) != 0)
        return fail(error::io("write " + quoted(to), errno));
    if (::fsync(out.get()) != 0) return fail(error::io("flush " + quoted(to), errno));
    if (out.close() != 0) return fail(error::io("close " + quoted(to), errno));
    return {};
}

Result<bool> SystemFileOps::is_read_only(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(error::io("stat " + quoted(path), errno));
    return (st.st_mode & S_IWUSR) == 0;
}

Result<void> SystemFileOps::set_read_only(const fs::path& path, bool read_only) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(error::io("stat " + quoted(path), errno));
    const mode_t mode = read_only ? (st.st_mode & ~mode_t{S_IWUSR}) : (st.st_mode | S_IWUSR);
    if (const int refused = set_mode_where_kept(path.c_str(), mode & 07777); refused != 0)
        return fail(error::io("chmod " + quoted(path), refused));
    return {};
}

}  // namespace tolvan::platform
