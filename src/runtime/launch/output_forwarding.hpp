#pragma once

// The game's output: one forwarder per pipe reads lines, decodes them, appends
// them to the session log and hands them to the line handler, which emits
// `game-log` {stream, line}, keeps the last 1200 lines and the last 600
// diagnostic lines of the launch, and appends to the tenant's buffer in
// LogBuffers. A line is capped at kMaxLineBytes: longer output without a line
// end is delivered in pieces, so a game printing without newlines cannot
// exhaust memory.
//
// Each pipe has a reader of its own that does nothing but move the game's
// bytes into memory, so the game never waits on a full pipe while its lines
// are being handled (session log on a slow disk, a busy window, a log command
// holding the tenant's buffer). The bytes waiting are bounded: only a handler
// stalled for seconds makes the reader, and then the game, wait.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"
#include "logs/log_buffers.hpp"
#include "logs/session_log.hpp"
#include "platform/process.hpp"

namespace tolvan::runtime::launch {

// 8 KiB per line; the tenant buffer is capped at 10,000 lines and 8 MiB besides.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024;
inline constexpr std::size_t kTailLines = 1200;
inline constexpr std::size_t kDiagnosticLines = 600;
// Bytes read from a pipe and not handled yet: at 20 MB/s of output, about a
// second of a stalled handler.
inline constexpr std::size_t kBacklogBytes = 16 * 1024 * 1024;

enum class Stream { Stdout, Stderr };
std::string_view stream_name(Stream stream);    // "stdout" / "stderr"
std::string_view stream_prefix(Stream stream);  // "[stdout] " / "[stderr] "

// A list of the last `capacity` lines that writers only try to lock: a busy
// lock drops the line rather than stalling the game's output.
class LineRing {
public:
    explicit LineRing(std::size_t capacity) : m_capacity(capacity) {}
    // False when the lock was busy and the line was not kept.
    bool try_push(std::string_view line);
    std::vector<std::string> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
    std::size_t m_capacity;
};

// What a pipe's reader did, read live by tests and benchmarks.
struct ForwardStats {
    std::atomic<std::size_t> waiting{0};       // bytes read and not yet taken by the handler
    std::atomic<std::size_t> peak_waiting{0};  // the most at once
    std::atomic<std::uint64_t> read_bytes{0};
    std::atomic<std::uint64_t> full_waits{0};  // times the reader waited for the handler
};

// The bytes between a pipe's reader and its line handler, in pieces of at
// most 64 KiB whose storage is used again: a flood costs no fresh memory (and
// no page faults) once the first pieces exist.
class OutputBacklog {
public:
    static constexpr std::size_t kPieceBytes = 64 * 1024;

    explicit OutputBacklog(std::size_t limit = kBacklogBytes, ForwardStats* stats = nullptr)
        : m_limit(limit), m_stats(stats ? stats : &m_own_stats) {}

    // The reader's side: adds what it read. Waits only while `limit` bytes are
    // already waiting; false, with the bytes dropped, once the handler has gone.
    bool append(std::string_view bytes);
    // The end of the pipe, or the read error that ended it.
    void close(std::optional<LauncherError> error = std::nullopt);

    // The handler's side: waits for bytes or the end, then moves every piece
    // waiting, in order, into `out` (which must be empty). False when the pipe
    // has ended and nothing is left; error() then tells how it ended.
    bool take(std::vector<std::string>& out);
    // Hands the pieces of a take() back for reuse; `pieces` is left empty.
    void recycle(std::vector<std::string>& pieces);
    std::optional<LauncherError> error() const;
    // The handler stops: the reader drops what it reads from now on, so the
    // game is never held by a handler that is gone.
    void abandon();

    const ForwardStats& stats() const { return *m_stats; }

private:
    std::size_t m_limit;
    ForwardStats m_own_stats;
    ForwardStats* m_stats;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_pieces;
    std::size_t m_waiting = 0;
    std::vector<std::string> m_spare;  // emptied pieces, storage kept
    bool m_ended = false;
    bool m_abandoned = false;
    std::optional<LauncherError> m_error;
};

// What the forwarders of one launch share with the session monitor.
// Created by the launch command; the references must outlive the game.
struct JvmOutputContext {
    JvmOutputContext(EventSink& sink, Clock& time, std::string tenant, std::shared_ptr<logs::LogBuffers> buffers)
        : events(sink), clock(time), tenant_slug(std::move(tenant)), log_buffers(std::move(buffers)) {}

    EventSink& events;
    Clock& clock;
    std::string tenant_slug;
    std::shared_ptr<logs::LogBuffers> log_buffers;  // may be null (nothing kept)
    LineRing tail_lines{kTailLines};
    LineRing diagnostic_lines{kDiagnosticLines};
};

// Whether a line looks like part of a crash diagnosis (stack frames, crash
// report headers, exceptions, fatal errors, mod loading failures).
bool is_diagnostic_line(std::string_view line);

// Delivers one line (without its line end) to the front end and the stores.
void handle_output_line(JvmOutputContext& context, Stream stream, const std::string& line);

// Reads the pipe to its end: each line (without "\n" and a "\r" before it)
// is decoded, written to the session log when there is one, then handled. A
// read error ends this stream only (WARN). The writer is flushed at the end.
// The pipe is read on a thread of its own, which ends with this call.
void forward_stream(platform::PipeReader& pipe, Stream stream, JvmOutputContext& context,
                    logs::SessionLogWriter* session_log, ForwardStats* stats = nullptr);

// The forwarders of one launch, each on a thread of its own. The session
// monitor waits for them with a deadline: a grandchild of the game may keep a
// pipe open long after the game exits.
class Forwarders {
public:
    // The forwarder threads run in `tasks`, which must outlive this object's users.
    explicit Forwarders(rt::TaskGroup& tasks) : m_tasks(&tasks) {}
    Forwarders(Forwarders&&) = default;
    Forwarders& operator=(Forwarders&&) = default;
    Forwarders(const Forwarders&) = delete;
    Forwarders& operator=(const Forwarders&) = delete;

    // Starts one forwarder thread in the group; it ends with its pipe.
    void start(std::unique_ptr<platform::PipeReader> pipe, Stream stream, std::shared_ptr<JvmOutputContext> context,
               std::shared_ptr<logs::SessionLogWriter> session_log);
    std::size_t started() const;
    // True when every started forwarder has finished before the deadline.
    bool wait_until(Clock& clock, Clock::Instant deadline);
    bool finished() const;

private:
    rt::TaskGroup* m_tasks;
    // Shared with the forwarder threads, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::size_t started = 0;
        std::size_t finished = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace tolvan::runtime::launch
