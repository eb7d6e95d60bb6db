#include "runtime/launch/output_forwarding.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "runtime/launch/console_text.hpp"

namespace tolvan::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

std::string_view trim_start_unicode(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        const auto c = static_cast<unsigned char>(s[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            s.remove_prefix(1);
            continue;
        }
        // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
        if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) {
            s.remove_prefix(2);
            continue;
        }
        if (s.size() >= 3) {
            const auto b1 = static_cast<unsigned char>(s[1]);
            const auto b2 = static_cast<unsigned char>(s[2]);
            const bool space = (c == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                               (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) &&
                                b2 >= 0x80) ||
                               (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (c == 0xE3 && b1 == 0x80 && b2 == 0x80);
            if (space) {
                s.remove_prefix(3);
                continue;
            }
        }
        return s;
    }
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
    const auto t = trim_start_unicode(line);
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
    std::transform(line.begin(), line.end(), lowered.begin(), lower_ascii);
    for (std::string_view word :
         {"registry mismatch", "missing or unknown mods", "could not be found", "failed to load"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

void handle_output_line(JvmOutputContext& context, Stream stream, const std::string& line) {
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
    context.tail_lines.try_push(line);
    if (is_diagnostic_line(line)) context.diagnostic_lines.try_push(line);
    if (context.log_buffers) {
        context.log_buffers->game_push(context.tenant_slug,
                                       logs::GameOutputRecord{logs::rfc3339_utc(context.clock.system_now()),
                                                              std::string(stream_name(stream)), line});
    }
}

void forward_stream(platform::PipeReader& pipe, Stream stream, JvmOutputContext& context,
                    logs::SessionLogWriter* session_log) {
    // Large reads: a flood of short lines costs one read and one log write per
    // 64 KiB, not per line.
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    pending.reserve(256);
    std::vector<std::string> lines;  // the decoded lines of one read
    std::size_t count = 0;
    auto take = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (count == lines.size()) lines.emplace_back();
        lines[count++] = decode_output_line(raw);
    };
    // Session log first, then the front end and the stores, as line by line.
    auto deliver = [&] {
        if (count == 0) return;
        if (session_log) session_log->write_lines(stream_prefix(stream), std::span(lines.data(), count));
        for (std::size_t k = 0; k < count; ++k) handle_output_line(context, stream, lines[k]);
        count = 0;
    };
    for (;;) {
        auto n = pipe.read(std::span(buffer.data(), buffer.size()));
        if (!n) {
            log::warn(kTarget, "forward_stream I/O read error — arrêt du forward de ce flux",
                      {{"error", n.error().display()}, {"stream", stream_name(stream)}});
            break;
        }
        if (*n == 0) {
            if (!pending.empty()) take(pending);
            deliver();
            break;
        }
        std::string_view chunk(buffer.data(), *n);
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            if (nl != std::string_view::npos && pending.empty() && nl <= kMaxLineBytes) {
                // The common case: a whole line inside the read.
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
            const auto piece = std::min(room, nl == std::string_view::npos ? chunk.size() : nl);
            pending.append(chunk.substr(0, piece));
            chunk.remove_prefix(piece);
            if (pending.size() >= kMaxLineBytes) {
                // An overlong line goes out in pieces cut on character boundaries.
                const auto cut = utf8_cut(pending, kMaxLineBytes);
                take(std::string_view(pending).substr(0, cut));
                pending.erase(0, cut);
            }
        }
        deliver();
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
    return clock.wait_until(lock, m_state->cv, deadline, {},
                            [&] { return m_state->finished >= m_state->started; });
}

}  // namespace tolvan::launch
