#pragma once

// File identity, hard links, write times, read-only mappings and durable
// writes: what the content store and the downloads need of the file system
// beyond std::filesystem.

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/rt.hpp"

namespace tolvan::platform {

namespace fs = std::filesystem;

// Two paths with the same identity are hard links of one file.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file a path names (links followed). Fails with Io.
[[nodiscard]] Result<FileIdentity> file_identity(const fs::path& path);
// The file's number of hard links. Fails with Io.
[[nodiscard]] Result<std::uint64_t> hard_link_count(const fs::path& path);
// The last write time in Unix milliseconds. Fails with Io: the OS error of
// the status read, or invalid data for a time before 1970.
[[nodiscard]] Result<std::int64_t> read_last_write_unix_ms(const fs::path& path);
// The same, none when it fails.
std::optional<std::int64_t> last_write_unix_ms(const fs::path& path);
// A regular file's size and last write time (as above), from one stat; none
// for anything else or when unreadable.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
};
std::optional<FileStamp> regular_file_stamp(const fs::path& path);
// Creates `link` as a new hard link to `target`. Fails with Io carrying the
// OS error (EXDEV across file systems, EPERM where links are not supported).
[[nodiscard]] Result<void> create_hard_link(const fs::path& target, const fs::path& link);
// Flushes the stream and asks the system to write the file's data to disk.
[[nodiscard]] Result<void> flush_to_disk(std::FILE* file, const fs::path& path);
// Starts writing the file's data to disk without waiting for it, so that a
// later flush finds less to do. Advisory: a system that cannot does nothing.
void start_writeback(int fd);

// The writeback of the files a pass completes one after another, started at
// the least cost per file so that the flush before a record vouches for
// them finds little left: files together, one flush of their file system
// each time another `batch_bytes` of them were written; a file of
// `own_from` bytes or more, a batch by itself, starts its own writeback as
// soon as it is complete. A writeback started for each file of 21 KB to
// 51 MiB cost more than it saved. Advisory, as start_writeback: what a
// record vouches for is still flushed before it is written.
// A batch's flush runs on a thread of its own, one at a time: the thread
// that completed the batch goes on with its next file instead of waiting
// for the disk (a flush took up to 0.9 s, and an install's phase that ended
// then waited for the workers caught in it). A batch that comes due while
// one is flushed waits for it, taking in what is completed meanwhile.
class CompletedWriteback {
public:
    // What a pass does with a complete file or a full batch; the file
    // system's own by default.
    struct Actions {
        void (*start_one)(int fd) = start_writeback;
        // Flushes the file system that holds `fd`; on the flushing thread.
        void (*flush_batch)(int fd) = nullptr;
    };
    static constexpr std::uint64_t kBatchBytes = 64ull << 20;
    static constexpr std::uint64_t kOwnFrom = kBatchBytes;

    explicit CompletedWriteback(std::uint64_t own_from = kOwnFrom, std::uint64_t batch_bytes = kBatchBytes);
    CompletedWriteback(std::uint64_t own_from, std::uint64_t batch_bytes, Actions actions);
    CompletedWriteback(const CompletedWriteback&) = delete;
    CompletedWriteback& operator=(const CompletedWriteback&) = delete;
    // Flushes a batch still due, waits for the flush under way.
    ~CompletedWriteback();
    // `fd` holds a complete file, `written` bytes of it written by this pass.
    // Safe from any number of threads at once; never waits for a flush.
    void completed(int fd, std::uint64_t written);
    // The bytes of small files handed to a batch's flush so far (a flush
    // under way or due).
    std::uint64_t batched_bytes() const;

private:
    void flushing();

    std::uint64_t m_own_from;
    std::uint64_t m_batch_bytes;
    Actions m_actions;
    mutable std::mutex m_mutex;  // guards the members up to m_flusher
    std::condition_variable m_wake;
    std::uint64_t m_pending = 0;
    std::uint64_t m_batched = 0;
    // A descriptor of its own on the file system of the batch due, -1 when none is.
    int m_due_fd = -1;
    bool m_stopping = false;
    bool m_started = false;
    rt::Task m_flusher;  // started by the first batch
};

// A read-only private mapping of a whole file; empty for an empty file.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    [[nodiscard]] static Result<MappedFile> open(const fs::path& path);
    std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace tolvan::platform
