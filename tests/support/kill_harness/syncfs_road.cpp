// The road of a kernel file system (ext4, XFS, btrfs) on the power-cut disk,
// for the child's whole run when TOLVAN_POWERCUT_SYNCFS=1: the kernel does
// not pass syncfs(2) on to a FUSE file system, and the launcher flushes a
// FUSE disk file by file. Here statfs(2) tells the launcher's code that a
// folder of the power-cut disk is on ext4, and syncfs(2) on it does what the
// kernel's does (tests/support/powercut_fs). Elsewhere both are the C
// library's own.

#include <dlfcn.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kFuseMagic = 0x65735546;
constexpr long kExt4Magic = 0xEF53;

bool enabled() {
    const char* value = std::getenv("TOLVAN_POWERCUT_SYNCFS");
    return value && std::strcmp(value, "1") == 0;
}

bool on_powercut_disk(const char* path) {
    char answer[2];
    return ::getxattr(path, "user.powercut.disk", answer, sizeof answer) == 1;
}

template <typename Function>
Function* real(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int statfs(const char* path, struct statfs* buffer) noexcept {
    const int answer = real<int(const char*, struct statfs*)>("statfs")(path, buffer);
    if (answer == 0 && enabled() && buffer->f_type == kFuseMagic && on_powercut_disk(path)) buffer->f_type = kExt4Magic;
    return answer;
}

extern "C" int syncfs(int fd) noexcept {
    if (enabled()) {
        if (::fsetxattr(fd, "user.powercut.syncfs", "1", 1, 0) == 0) return 0;
        if (errno == EIO) return -1;  // the power-cut disk failed it
    }
    return real<int(int)>("syncfs")(fd);
}
