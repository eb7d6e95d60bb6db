/*
 * Replaces whole files by writing a temporary beside the target, flushing it and renaming it over
 * the target, and deletes temporaries whose writer process has died. StagedFile::write makes the
 * flushed temporary and publish renames it; write_file_atomically runs the two back to back. The
 * temporary's name carries the writer's pid, which the sweep parses back out to ask the kernel
 * whether that process still exists. A non-empty m_temporary means the object still owns a file on
 * disk that it must rename or unlink.
 */
#include "core/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_modes.hpp"
#include "core/kill_point.hpp"
#include "core/staging_names.hpp"

namespace tolvan {

namespace fs = std::filesystem;

namespace {

// Shared by the threads of the process: the pid in the name separates processes, this serial
// separates writes within one.
std::atomic<std::uint64_t> g_serial{0};

// The temporary sits in the target's own folder because rename() cannot move a file across file
// systems.
fs::path temporary_beside(const fs::path& path) {
    return path.parent_path() / ("." + path.filename().string() + std::string(staging::kAtomicWriteInfix) +
                                 std::to_string(::getpid()) + "-" + std::to_string(g_serial.fetch_add(1)));
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The pid of "<pid>-<n>" after `infix` in `name`, when a non-empty stem comes before it.
std::optional<pid_t> writer_after(std::string_view name, std::string_view infix, std::size_t min_stem) {
    // The last infix counts, so a target whose own name contains the infix still gives the right
    // pid.
    const auto at = name.rfind(infix);
    if (at == std::string_view::npos || at < min_stem) return std::nullopt;
    const auto rest = name.substr(at + infix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The text is known to be digits, so this refuses a number too large for pid_t, and zero,
    // which kill() would take as a whole process group.
    if (ec != std::errc{} || end != rest.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// Signal 0 only tests for existence. EPERM means the process runs under another user, so ESRCH
// alone counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

Result<void> sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which stands for the current folder.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open " + dir.string(), errno));
    const int rc = ::fsync(fd);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is then as durable as they make it.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(error::io("flush " + dir.string(), err));
    return {};
}

}  // namespace

Result<StagedFile> StagedFile::write(const fs::path& path, std::string_view bytes, FileAccess access) {
    mode_t mode = 0600;
    if (access == FileAccess::KeepExisting) {
        mode = 0644;
        struct stat st {};
        // stat() follows a symbolic link, so a link about to be replaced passes on its target's
        // mode.
        if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    auto tmp = temporary_beside(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(error::io("create " + tmp.string(), errno));
    const auto abandon = [&](std::string what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(error::io(std::move(what) + " " + tmp.string(), err));
    };
    // The umask narrowed the creation mode; a private file must be exactly
    // 0600, where the disk keeps modes at all.
    if (access == FileAccess::OwnerOnly)
        if (const int refused = set_mode_where_kept(fd, 0600); refused != 0) return abandon("chmod", refused);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        // write() may take fewer bytes than offered: 10 bytes accepted as 6 and then 4 move `done`
        // from 0 to 6 to 10.
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("flush", errno);
    // close() can report a late write error. The descriptor must not be closed a second time, so
    // this path does not use abandon.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(error::io("flush " + tmp.string(), err));
    }
    return StagedFile(path, std::move(tmp));
}

// The exchange empties the source explicitly; a merely moved-from path has an unspecified value,
// which its destructor might unlink.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_temporary(std::exchange(other.m_temporary, fs::path())) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_path = std::move(other.m_path);
        m_temporary = std::exchange(other.m_temporary, fs::path());
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

Result<void> StagedFile::publish(Durability durability) {
    if (m_temporary.empty()) return fail(error::internal("publish of a staged file already published"));
    // Ownership leaves the member first, so the destructor has nothing to remove on any way out
    // and a second call gets the error above.
    const fs::path tmp = std::exchange(m_temporary, fs::path());
    kill_point::reached("replace.before-rename", m_path.filename().native());
    if (::rename(tmp.c_str(), m_path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(error::io("rename " + tmp.string() + " -> " + m_path.string(), err));
    }
    // A failure here is reported although the rename has already happened: the new content is
    // visible under its name.
    if (durability == Durability::ContentAndName) TRY(sync_folder(m_path.parent_path()));
    return {};
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes, FileAccess access,
                                   Durability durability) {
    auto staged = TRY(StagedFile::write(path, bytes, access));
    return staged.publish(durability);
}

std::optional<pid_t> atomic_temporary_writer(std::string_view name) {
    // ".<name>.tolvan-tmp-<pid>-<n>": a dot, then a name of at least one character.
    if (name.starts_with('.'))
        if (auto pid = writer_after(name, staging::kAtomicWriteInfix, 2)) return pid;
    // A dotted name that does not fit the first form is still tried against this one.
    return writer_after(name, staging::kReplaceInfix, 1);
}

std::size_t sweep_stale_temporaries(const fs::path& folder) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return 0;
    // On success the stream takes over `dfd` and closedir() closes it, so the explicit close
    // belongs to the failure branch alone.
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return 0;
    }
    const pid_t self = ::getpid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        const auto writer = atomic_temporary_writer(name);
        if (!writer || *writer == self || !process_gone(*writer)) continue;
        struct stat st {};
        // A folder or a link that happens to carry a matching name stays.
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace tolvan
