/*
 * Lists a folder by walking the raw records of a buffer that getdents64 fills. next() hands out
 * records from m_at up to m_filled and asks the kernel for more once they are used up, until
 * m_ended is set by the end of the folder or an error. open() resets that state for another
 * folder.
 */
#include "core/folder_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvan {

FolderEntries::FolderEntries() = default;

FolderEntries::~FolderEntries() { close(); }

void FolderEntries::open(int fd) {
    close();
    m_fd = fd;
    m_error = 0;
    m_filled = m_at = 0;
    m_ended = fd < 0;
}

bool FolderEntries::open_at(int dir, const char* name, bool no_follow) {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        // open(-1) closes the previous folder, which may change errno, so the reason is put back
        // for the caller.
        const int err = errno;
        open(-1);
        errno = err;
        return false;
    }
    open(fd);
    return true;
}

void FolderEntries::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_ended = true;
}

bool FolderEntries::next(Entry& entry) {
    for (;;) {
        if (m_at >= m_filled) {
            if (m_ended) return false;
            // Made at the first read: a folder that cannot be opened needs none.
            if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(kBufferBytes);
            const auto got = ::getdents64(m_fd, m_buffer.get(), kBufferBytes);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                m_error = got < 0 ? errno : 0;
                m_ended = true;
                return false;
            }
            m_filled = static_cast<std::size_t>(got);
            m_at = 0;
        }
        // The kernel aligns each record for its own fields.
        const auto* record = reinterpret_cast<const dirent64*>(m_buffer.get() + m_at);
        // Moved on before the name is looked at, so that skipping "." or ".." goes to the next
        // record.
        m_at += record->d_reclen;
        const char* name = record->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // Both names point into m_buffer: they hold only until a later next() refills it, so a
        // caller that keeps a name must copy it.
        entry.name = std::string_view(name, std::strlen(name));
        entry.c_name = name;
        entry.type = record->d_type;
        return true;
    }
}

}  // namespace tolvan
