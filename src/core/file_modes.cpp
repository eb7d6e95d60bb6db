#include "core/file_modes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tolvan {

namespace {

// The file systems without Unix modes players put games on: FAT, exFAT,
// NTFS (the kernel's two drivers), and FUSE, where ntfs-3g, exfat-fuse and
// fusefat run.
bool modeless_type(long type) {
    constexpr long kMsdos = 0x4d44, kExfat = 0x2011BAB0, kNtfs = 0x5346544e, kNtfs3 = 0x7366746e, kFuse = 0x65735546;
    return type == kMsdos || type == kExfat || type == kNtfs || type == kNtfs3 || type == kFuse;
}

}  // namespace

bool keeps_no_modes(int fd, int error) {
    // Answers that never mean "not allowed": the operation does not exist here.
    if (error == ENOSYS || error == EOPNOTSUPP) return true;
    if (error != EPERM) return false;
    struct statfs st {};
    return ::fstatfs(fd, &st) == 0 && modeless_type(st.f_type);
}

int set_mode_where_kept(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    const int error = errno;
    return keeps_no_modes(fd, error) ? 0 : error;
}

int set_mode_where_kept(const char* path, mode_t mode) {
    if (::chmod(path, mode) == 0) return 0;
    const int error = errno;
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return error;
    const bool modeless = keeps_no_modes(fd, error);
    ::close(fd);
    return modeless ? 0 : error;
}

}  // namespace tolvan
