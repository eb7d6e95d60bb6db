#pragma once

// The session log of one game launch: `jvm-output.log` in the channel folder,
// the previous launch's log kept as `jvm-output.log.1`. Every output line of the
// game is appended with its stream prefix until 64 MiB are passed; then one
// notice line is written and nothing more for that launch (the lines still
// reach the front end and the in-memory buffers).
//
// Shared by the launch's two output forwarders (std::shared_ptr); write() and
// flush() are safe from any thread. Write errors are never reported: the log is
// best effort and must not interrupt output forwarding.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log_buffers.hpp"

namespace tolvan::logs {

namespace fs = std::filesystem;

inline constexpr std::string_view kSessionLogName = "jvm-output.log";
inline constexpr std::string_view kPreviousSessionLogName = "jvm-output.log.1";
inline constexpr std::uint64_t kSessionLogMaxBytes = 64ull * 1024 * 1024;

class SessionLogWriter {
public:
    // Takes ownership of an open descriptor.
    SessionLogWriter(int fd, std::uint64_t max_bytes);
    ~SessionLogWriter();
    SessionLogWriter(const SessionLogWriter&) = delete;
    SessionLogWriter& operator=(const SessionLogWriter&) = delete;

    // Appends prefix, line and "\n" as one unit (lines of two streams never
    // mix). Every line counts towards the cap, written or not; the first line
    // that passes the cap is replaced by the notice, later ones are dropped.
    void write(std::string_view prefix, std::string_view line);
    // The same for several lines of one stream, in one system call while the
    // cap is far; the file ends up as with one write() per line.
    void write_lines(std::string_view prefix, std::span<const std::string> lines);
    // Pushes what was written to the file system; errors ignored.
    void flush();

    std::uint64_t bytes_written() const { return m_bytes_written.load(); }
    std::uint64_t max_bytes() const { return m_max_bytes; }
    bool truncated() const { return m_truncated.load(); }

private:
    std::uint64_t account(std::uint64_t n);

    std::mutex m_mutex;  // guards writes to m_fd and the cap decision below the cap
    int m_fd;
    std::atomic<std::uint64_t> m_bytes_written{0};
    const std::uint64_t m_max_bytes;
    std::atomic<bool> m_truncated{false};
    std::string m_block;  // write_lines' text, under m_mutex
};

// Moves an existing regular `jvm-output.log` (never a folder or a link) to
// `jvm-output.log.1`, replacing the older one. Failures are logged, never returned.
void rotate_session_log(const fs::path& channel_dir);

// Rotates, then opens `jvm-output.log` for this launch (created or truncated).
// Nothing when it cannot be opened (logged WARN "jvm-output.log open failed
// (in-memory only)"); the launch then goes on without a session log.
std::shared_ptr<SessionLogWriter> session_log_open(const fs::path& channel_dir,
                                                   std::uint64_t max_bytes = kSessionLogMaxBytes);

// The game's last session read back from disk, for the log viewer when this
// run of the launcher holds no output of the game (it was restarted since):
// `jvm-output.log` of the tenant's channel folder written last, as output
// records without time (the file keeps none), oldest first, at most the last
// 8 MiB and 10,000 lines like the in-memory buffer. `tenant` comes from the
// page: anything but one plain name under `games_dir` reads nothing, and only
// real folders and a regular file are followed, never a link.
std::vector<GameOutputRecord> read_last_session_log(const fs::path& games_dir, std::string_view tenant);

// The notice written once when the cap is passed.
std::string session_log_cap_notice(std::uint64_t max_bytes);

}  // namespace tolvan::logs
