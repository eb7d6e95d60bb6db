/*
 * Measures how far the local clock is from the server's, using the Date header of responses, and
 * keeps a detected and a suspended state from it. Each measurement goes through update(), which
 * changes the state and tells the event sink about detection, a change of suspension and clearing.
 * While a skew is detected, a loop probes the server periodically, so the state can clear without
 * other traffic.
 */
#include "api/clock_skew.hpp"

#include <limits>

#include "core/dates.hpp"
#include "core/error_json.hpp"
#include "core/log.hpp"

namespace tolvan::api::clock_skew {
namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Overflow can only go towards the sign opposite to b: the largest value minus -1 stays at the
    // maximum, the smallest minus 1 at the minimum.
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t magnitude(std::int64_t v) {
    // The smallest int64 has no positive counterpart, so negating it would be undefined behaviour.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return v < 0 ? -v : v;
}

}  // namespace

std::optional<std::int64_t> parse_date_header(const net::Headers& headers) {
    auto value = net::find_header(headers, "Date");
    if (!value) return std::nullopt;
    return parse_http_date_ms(*value);
}

void ClockSkewState::set_event_sink(std::shared_ptr<EventSink> sink) {
    bool expected = false;
    // The first caller wins and later sinks are ignored. m_sink is thus written once, and the
    // release store below publishes it to the acquire load in emit().
    if (!m_sink_claimed.compare_exchange_strong(expected, true)) return;
    m_sink = std::move(sink);
    m_sink_ready.store(true, std::memory_order_release);
}

std::int64_t ClockSkewState::utc_now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.system_now().time_since_epoch()).count();
}

ClockSkewInfo ClockSkewState::snapshot() const {
    const std::int64_t skew = m_skew.load();
    // Division truncates towards zero: -1500 ms reads as "behind" by -1 s, and a skew of 0 as
    // "ahead".
    return ClockSkewInfo{skew >= 0 ? "ahead" : "behind", skew / 1000, m_suspended.load()};
}

std::optional<ClockSkewInfo> ClockSkewState::current() const {
    if (!m_detected.load()) return std::nullopt;
    return snapshot();
}

void ClockSkewState::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!m_sink_ready.load(std::memory_order_acquire) || !m_sink) return;
    m_sink->emit(event, payload);
}

// Detection starts at kDetectMs but ends only at kClearMs or less, in either direction. In
// between, a detected skew stays detected and only its suspension may change.
void ClockSkewState::update(std::int64_t skew_ms) {
    const std::int64_t a = magnitude(skew_ms);
    // Stored before any event is sent, because snapshot() reads the value back for the payload.
    m_skew.store(skew_ms);
    if (m_detected.load()) {
        if (a <= kClearMs) {
            m_detected.store(false);
            m_suspended.store(false);
            log::info(kLogTarget, "clock skew cleared", {{"skew_ms", skew_ms}});
            emit("clock-skew-cleared", nullptr);
            return;
        }
        const bool suspended = a >= kSuspendMs;
        // Sends an event only when suspension flips; a skew that merely changes size is stored
        // silently.
        if (m_suspended.exchange(suspended) != suspended)
            emit("clock-skew-detected", error::serialize_clock_skew(snapshot()));
        return;
    }
    if (a < kDetectMs) return;
    // Set before m_detected, so that a reader who sees the detection also finds its suspension in
    // place.
    m_suspended.store(a >= kSuspendMs);
    m_detected.store(true);
    log::warn(kLogTarget, "clock skew detected", {{"skew_ms", skew_ms}, {"suspended", a >= kSuspendMs}});
    emit("clock-skew-detected", error::serialize_clock_skew(snapshot()));
}

void ClockSkewState::observe_response(const net::Headers& headers) {
    auto server = parse_date_header(headers);
    if (!server) return;
    // Local minus server: 10:05:00 here against a Date of 10:00:00 gives +300000 ms, "ahead" by
    // 300 s. A response with no usable date leaves the state as it was.
    update(saturating_sub(utc_now_ms(), *server));
}

std::optional<std::string> probe(net::HttpClient& client, std::string_view base_url, ClockSkewState& state,
                                 std::stop_token stop) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    net::Request request;
    request.method = "HEAD";
    request.url = url;
    request.timeout = kProbeDeadline;
    request.connect_timeout = std::chrono::seconds(10);
    // Sent straight through the client, not through send_with_body, which refuses while suspended;
    // otherwise a suspension could never be lifted by a probe. Any status will do, since only the
    // headers are used.
    auto response = client.send(request, stop);
    if (!response) return response.error().display();
    state.observe_response(response->headers);
    return std::nullopt;
}

void auto_probe_loop(std::shared_ptr<net::HttpClient> client, std::string base_url, ClockSkewState& state,
                     std::stop_token stop) {
    Clock& clock = state.clock();
    // Waits a full period before the first probe and ends when sleep_for returns false. `state` is
    // held by reference and must outlive the loop. A failed probe is only logged, and the next
    // period tries again.
    while (clock.sleep_for(kProbePeriod, stop)) {
        if (!state.detected()) continue;
        if (auto failure = probe(*client, base_url, state, stop))
            log::debug(kLogTarget, "clock_skew auto-probe failed", {{"error", *failure}});
    }
}

}  // namespace tolvan::api::clock_skew
