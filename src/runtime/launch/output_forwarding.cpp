#include "runtime/launch/output_forwarding.hpp"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "core/text.hpp"
#include "runtime/launch/console_text.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

}  // namespace

std::string_view stream_name(Stream stream) { return stream == Stream::Stdout ? "stdout" : "stderr"; }
std::string_view stream_prefix(Stream stream) { return stream == Stream::Stdout ? "[stdout] " : "[stderr] "; }

bool LineRing::try_push(std::string_view line) {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (m_lines.size() < m_capacity) {
        m_lines.emplace_back(line);
        return true;
    }
    // Full: the oldest line's storage takes the new one.
    std::string reused = std::move(m_lines.front());
    m_lines.pop_front();
    reused.assign(line);
    m_lines.push_back(std::move(reused));
    return true;
}

std::vector<std::string> LineRing::snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

bool is_diagnostic_line(std::string_view line) {
    const auto t = trim_unicode(line, Ends::Start);
    for (std::string_view prefix :
         {"---- Minecraft Crash Report", "-- ", "#", "Stacktrace:", "at ", "Caused by:", "... "}) {
        if (t.starts_with(prefix)) return true;
    }
    for (std::string_view word : {"Exception", "Error", "SIGSEGV", "SIGBUS", "SIGILL", "EXCEPTION_ACCESS_VIOLATION",
                                  "Fatal", "FATAL", "cannot allocate memory", "A fatal error has been detected"}) {
        if (line.find(word) != std::string_view::npos) return true;
    }
    // ASCII case ignored: one lower-cased copy, then plain searches.
    thread_local std::string lowered;
    lowered.resize(line.size());
    std::transform(line.begin(), line.end(), lowered.begin(), [](char c) { return ascii_lower(c); });
    for (std::string_view word :
         {"registry mismatch", "missing or unknown mods", "could not be found", "failed to load"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

namespace {

// One line to the front end and the stores. A line that later lines of the
// same hand-over will push out of a store anyway skips that store: a handler
// that has fallen behind catches up without changing what the stores end with.
void handle_line(JvmOutputContext& context, Stream stream, const std::string& line, const std::string& timestamp,
                 std::size_t lines_after) {
    // One payload per forwarding thread, refilled for each line: its two
    // texts keep their storage, so a flood allocates nothing here.
    thread_local nlohmann::ordered_json payload = [] {
        nlohmann::ordered_json fresh;
        fresh["stream"] = std::string();
        fresh["line"] = std::string();
        return fresh;
    }();
    payload["stream"].get_ref<std::string&>().assign(stream_name(stream));
    payload["line"].get_ref<std::string&>().assign(line);
    context.events.emit("game-log", payload);
    if (lines_after < kTailLines) context.tail_lines.try_push(line);
    if (is_diagnostic_line(line)) context.diagnostic_lines.try_push(line);
    if (context.log_buffers && lines_after < logs::kGameBufferCapacity) {
        context.log_buffers->game_push(context.tenant_slug,
                                       logs::GameOutputRecord{timestamp, std::string(stream_name(stream)), line});
    }
}

}  // namespace

void handle_output_line(JvmOutputContext& context, Stream stream, const std::string& line) {
    handle_line(context, stream, line, rfc3339_utc(context.clock.system_now()), 0);
}

bool OutputBacklog::append(std::string_view bytes) {
    std::unique_lock lock(m_mutex);
    if (!m_abandoned && m_waiting >= m_limit) {
        m_stats->full_waits.fetch_add(1);
        m_cv.wait(lock, [&] { return m_abandoned || m_waiting < m_limit; });
    }
    if (m_abandoned) return false;
    const bool was_empty = m_pieces.empty();
    m_stats->read_bytes.fetch_add(bytes.size());
    m_waiting += bytes.size();
    while (!bytes.empty()) {
        if (m_pieces.empty() || m_pieces.back().size() >= kPieceBytes) {
            if (m_spare.empty()) {
                m_pieces.emplace_back().reserve(kPieceBytes);
            } else {
                m_pieces.push_back(std::move(m_spare.back()));
                m_spare.pop_back();
            }
        }
        auto& piece = m_pieces.back();
        const auto n = std::min(bytes.size(), kPieceBytes - piece.size());
        piece.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    m_stats->waiting.store(m_waiting);
    if (m_waiting > m_stats->peak_waiting.load()) m_stats->peak_waiting.store(m_waiting);
    lock.unlock();
    if (was_empty) m_cv.notify_all();
    return true;
}

void OutputBacklog::close(std::optional<LauncherError> error) {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_error = std::move(error);
    }
    m_cv.notify_all();
}

bool OutputBacklog::take(std::vector<std::string>& out) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_pieces.empty() || m_ended; });
    if (m_pieces.empty()) return false;
    std::swap(out, m_pieces);
    m_waiting = 0;
    m_stats->waiting.store(0);
    lock.unlock();
    m_cv.notify_all();
    return true;
}

void OutputBacklog::recycle(std::vector<std::string>& pieces) {
    // A few spare pieces cover a steady flood; a burst's extra ones are freed.
    constexpr std::size_t kSpares = 32;
    std::lock_guard lock(m_mutex);
    for (auto& piece : pieces) {
        if (m_spare.size() >= kSpares) break;
        piece.clear();
        m_spare.push_back(std::move(piece));
    }
    pieces.clear();
}

std::optional<LauncherError> OutputBacklog::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

void OutputBacklog::abandon() {
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_pieces.clear();
        m_spare.clear();
        m_waiting = 0;
        m_stats->waiting.store(0);
    }
    m_cv.notify_all();
}

void forward_stream(platform::PipeReader& pipe, Stream stream, JvmOutputContext& context,
                    logs::SessionLogWriter* session_log, ForwardStats* stats) {
    OutputBacklog backlog(kBacklogBytes, stats);
    // The reader: large reads into memory, nothing else, so the pipe is
    // emptied as fast as the game fills it.
    std::thread reader([&] {
        try {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                auto n = pipe.read(std::span(buffer.data(), buffer.size()));
                if (!n) {
                    backlog.close(n.error());
                    return;
                }
                if (*n == 0) {
                    backlog.close();
                    return;
                }
                // A handler that is gone leaves the bytes dropped, the game unheld.
                (void)backlog.append(std::string_view(buffer.data(), *n));
            }
        } catch (const std::exception& e) {
            // Out of memory: ends this stream as a read error would.
            backlog.close(error::runtime(e.what()));
        }
    });
    // Whatever happens below, the reader drains the pipe to its end and is joined.
    struct Join {
        OutputBacklog& backlog;
        std::thread& reader;
        ~Join() {
            backlog.abandon();
            reader.join();
        }
    } join{backlog, reader};

    std::vector<std::string> taken;
    std::string pending;
    pending.reserve(256);
    std::vector<std::string> lines;  // the decoded lines of one piece
    std::size_t count = 0;
    auto take = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (count == lines.size()) lines.emplace_back();
        lines[count++] = decode_output_line(raw);
    };
    // Lines still to come in this hand-over after the current piece's (at least).
    std::size_t later = 0;
    // Session log first, then the front end and the stores, as line by line.
    // The lines of a piece were read together: one capture time.
    auto deliver = [&] {
        if (count == 0) return;
        if (session_log) session_log->write_lines(stream_prefix(stream), std::span(lines.data(), count));
        const auto timestamp = rfc3339_utc(context.clock.system_now());
        for (std::size_t k = 0; k < count; ++k)
            handle_line(context, stream, lines[k], timestamp, later + count - 1 - k);
        count = 0;
    };
    while (backlog.take(taken)) {
        later = 0;
        for (const auto& piece : taken) later += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        for (const auto& piece : taken) {
            later -= static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
            std::string_view chunk(piece);
            while (!chunk.empty()) {
                const auto nl = chunk.find('\n');
                if (nl != std::string_view::npos && pending.empty() && nl <= kMaxLineBytes) {
                    // The common case: a whole line inside the piece.
                    take(chunk.substr(0, nl));
                    chunk.remove_prefix(nl + 1);
                    continue;
                }
                if (nl != std::string_view::npos && pending.size() + nl <= kMaxLineBytes) {
                    pending.append(chunk.substr(0, nl));
                    take(pending);
                    pending.clear();
                    chunk.remove_prefix(nl + 1);
                    continue;
                }
                const auto room = kMaxLineBytes - pending.size();
                const auto part = std::min(room, nl == std::string_view::npos ? chunk.size() : nl);
                pending.append(chunk.substr(0, part));
                chunk.remove_prefix(part);
                if (pending.size() >= kMaxLineBytes) {
                    // An overlong line goes out in pieces cut on character boundaries.
                    const auto cut = utf8_cut(pending, kMaxLineBytes);
                    take(std::string_view(pending).substr(0, cut));
                    pending.erase(0, cut);
                }
            }
            deliver();
        }
        backlog.recycle(taken);
    }
    if (const auto error = backlog.error()) {
        log::warn(kTarget, "forward_stream I/O read error — arrêt du forward de ce flux",
                  {{"error", error->display()}, {"stream", stream_name(stream)}});
    } else if (!pending.empty()) {
        take(pending);
    }
    deliver();
    if (session_log) session_log->flush();
}

void Forwarders::start(std::unique_ptr<platform::PipeReader> pipe, Stream stream,
                       std::shared_ptr<JvmOutputContext> context, std::shared_ptr<logs::SessionLogWriter> session_log) {
    if (!pipe) return;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->started;
    }
    auto state = m_state;
    m_tasks->spawn(std::string("forward-") + std::string(stream_name(stream)),
                   [state, pipe = std::shared_ptr<platform::PipeReader>(std::move(pipe)), stream,
                    context = std::move(context), session_log = std::move(session_log)](std::stop_token) mutable {
                       // Counted as finished whatever happens inside, so the monitor never waits in vain.
                       struct Done {
                           std::shared_ptr<State>& state;
                           ~Done() {
                               {
                                   std::lock_guard lock(state->mutex);
                                   ++state->finished;
                               }
                               state->cv.notify_all();
                           }
                       } done{state};
                       forward_stream(*pipe, stream, *context, session_log.get());
                       // Drop our references before counting the end: the last
                       // holder of the writer closes the session log.
                       session_log.reset();
                       pipe.reset();
                   });
}

std::size_t Forwarders::started() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->started;
}

bool Forwarders::finished() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->finished >= m_state->started;
}

bool Forwarders::wait_until(Clock& clock, Clock::Instant deadline) {
    std::unique_lock lock(m_state->mutex);
    return clock.wait_until(lock, m_state->cv, deadline, {}, [&] { return m_state->finished >= m_state->started; });
}

}  // namespace tolvan::runtime::launch
