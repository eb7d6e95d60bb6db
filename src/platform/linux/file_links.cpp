/*
 * Turns stat, link, fsync and mmap calls into results carrying the OS error, and moves the
 * flushing of completed small files to a background thread. Threads that complete files add up
 * their bytes under m_mutex; the one that fills a batch leaves a duplicated descriptor in
 * m_due_fd. The flushing thread takes it, drops the lock and flushes the whole file system.
 * Destruction wakes and joins that thread, which flushes a batch still due before it ends.
 */
#include "platform/file_links.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tolvan::platform {

Result<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(error::io("stat " + path.string(), errno));
    // Inode numbers are unique only within one device, hence the pair. A number can be reused once
    // its file is gone, so compare identities of files that still exist.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::uint64_t> hard_link_count(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(error::io("stat " + path.string(), errno));
    return static_cast<std::uint64_t>(st.st_nlink);
}

Result<std::int64_t> read_last_write_unix_ms(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(error::io("stat " + path.string(), errno));
    if (st.st_mtim.tv_sec < 0)
        return fail(error::io_other("last write time before 1970: " + path.string(), std::errc::invalid_argument));
    // Fractions of a millisecond are cut off: 12 s and 345,678,901 ns give 12,345.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::optional<std::int64_t> last_write_unix_ms(const fs::path& path) {
    auto ms = read_last_write_unix_ms(path);
    if (!ms) return std::nullopt;
    return *ms;
}

std::optional<FileStamp> regular_file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
    // Must round as read_last_write_unix_ms does, or the two would disagree about an unchanged
    // file.
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
}

// An existing `link` is not replaced: the call fails with EEXIST.
Result<void> create_hard_link(const fs::path& target, const fs::path& link) {
    if (::link(target.c_str(), link.c_str()) != 0)
        return fail(error::io("link " + link.string() + " -> " + target.string(), errno));
    return {};
}

Result<void> flush_to_disk(std::FILE* file, const fs::path& path) {
    // The stream's buffer has to reach the kernel first, because fsync knows nothing of bytes
    // still held by stdio.
    if (std::fflush(file) != 0) return fail(error::io("flush " + path.string(), errno));
    if (::fsync(::fileno(file)) != 0) return fail(error::io("fsync " + path.string(), errno));
    return {};
}

// Offset 0 with length 0 means the whole file, up to its end.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

namespace {

// Advisory: a failed flush is the final flush's to report.
void flush_file_system(int fd) { (void)::syncfs(fd); }

}  // namespace

CompletedWriteback::CompletedWriteback(std::uint64_t own_from, std::uint64_t batch_bytes)
    : CompletedWriteback(own_from, batch_bytes, Actions{}) {}

CompletedWriteback::CompletedWriteback(std::uint64_t own_from, std::uint64_t batch_bytes, Actions actions)
    : m_own_from(own_from), m_batch_bytes(std::max<std::uint64_t>(batch_bytes, 1)), m_actions(actions) {
    // The default lives only in this file, so the header marks it with null and it is filled in
    // here.
    if (!m_actions.flush_batch) m_actions.flush_batch = flush_file_system;
}

CompletedWriteback::~CompletedWriteback() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, so that the flushing thread cannot miss it between testing its
        // condition and falling asleep. No other thread may still be calling completed() by now.
        m_stopping = true;
    }
    m_wake.notify_one();
    m_flusher.join();
    if (m_due_fd >= 0) ::close(m_due_fd);  // due, with no thread to flush it
}

void CompletedWriteback::completed(int fd, std::uint64_t written) {
    if (written == 0) return;
    if (written >= m_own_from) {
        m_actions.start_one(fd);
        return;
    }
    bool start = false;
    {
        std::lock_guard lock(m_mutex);
        m_pending += written;
        // One batch waits at most, and what comes meanwhile joins it: its
        // flush, when it starts, covers it too.
        if (m_due_fd >= 0) {
            // The flushing thread empties m_due_fd before it flushes, so a descriptor still here
            // means that flush has not begun.
            m_batched += std::exchange(m_pending, 0);
            return;
        }
        // With 64 MiB batches, files of 40 and 30 MiB make one batch of 70 MiB: the first returns
        // here, the second goes on and resets the count to 0.
        if (m_pending < m_batch_bytes) return;
        // The flush needs a descriptor on the file system that outlives this file's.
        m_due_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_due_fd < 0) return;  // advisory: the next file tries again
        m_batched += std::exchange(m_pending, 0);
        // True for the first batch only; being decided under the lock, it lets just one thread
        // start the flusher.
        start = !std::exchange(m_started, true);
    }
    // The new thread needs no wake-up, since it tests for a due batch before it sleeps.
    if (start) m_flusher = rt::spawn_blocking("writeback-batch", [this](std::stop_token) { flushing(); });
    else m_wake.notify_one();
}

std::uint64_t CompletedWriteback::batched_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_batched;
}

void CompletedWriteback::flushing() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_due_fd >= 0 || m_stopping; });
        // Reached with nothing due only when stopping; a batch still due is flushed first, and the
        // next round ends the thread.
        if (m_due_fd < 0) return;
        // Emptying the slot lets another batch come due during this flush. The lock is dropped for
        // the flush so that completed() does not wait for the disk.
        const int fd = std::exchange(m_due_fd, -1);
        lock.unlock();
        m_actions.flush_batch(fd);
        ::close(fd);
        lock.lock();
    }
}

MappedFile::~MappedFile() {
    if (m_data) ::munmap(m_data, m_size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

// Swapping hands the old mapping to `other`, whose destructor unmaps it; views of the old bytes
// stay valid until then. Assigning an object to itself changes nothing.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    return *this;
}

Result<MappedFile> MappedFile::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open " + path.string(), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(error::io("stat " + path.string(), err));
    }
    MappedFile mapped;
    // mmap refuses a length of zero, so an empty file keeps the null pointer and size 0, and the
    // destructor has nothing to unmap.
    if (st.st_size > 0) {
        void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            return fail(error::io("mmap " + path.string(), err));
        }
        mapped.m_data = data;
        mapped.m_size = static_cast<std::size_t>(st.st_size);
    }
    ::close(fd);
    // The mapping outlives the closed descriptor, so the object need not keep one.
    return mapped;
}

}  // namespace tolvan::platform
