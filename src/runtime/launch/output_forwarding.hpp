#pragma once

// The game's output: one forwarder per pipe reads lines, decodes them, appends
// them to the session log and hands them to the line handler, which emits
// `game-log` {stream, line}, keeps the last 1200 lines and the last 600
// diagnostic lines of the launch, and appends to the tenant's buffer in
// LogBuffers. A line is capped at kMaxLineBytes: longer output without a line
// end is delivered in pieces, so a game printing without newlines cannot
// exhaust memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"
#include "logs/log_buffers.hpp"
#include "logs/session_log.hpp"
#include "platform/process.hpp"

namespace tolvan::launch {

// 8 KiB per line; the tenant buffer is capped at 10,000 lines and 8 MiB besides.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024;
inline constexpr std::size_t kTailLines = 1200;
inline constexpr std::size_t kDiagnosticLines = 600;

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
void forward_stream(platform::PipeReader& pipe, Stream stream, JvmOutputContext& context,
                    logs::SessionLogWriter* session_log);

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

}  // namespace tolvan::launch
