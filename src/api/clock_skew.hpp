#pragma once

// The clock-skew guard. Every backend answer's `Date` header is compared with
// the local UTC clock: a difference of 120 s or more is reported to the front
// end (`clock-skew-detected`), 270 s or more also suspends backend requests,
// and 60 s or less clears it (`clock-skew-cleared`). While a skew is detected,
// a background loop measures again every 30 s with a HEAD request of the base
// URL, which bypasses the suspension.
//
// The state is three independent atomics (latest writer wins); any thread may
// observe answers. Events go to the sink installed with set_event_sink; none
// are sent before.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "net/http_client.hpp"

namespace tolvan::api::clock_skew {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::api::clock_skew";
inline constexpr std::int64_t kDetectMs = 120'000;
inline constexpr std::int64_t kClearMs = 60'000;
inline constexpr std::int64_t kSuspendMs = 270'000;
inline constexpr std::chrono::seconds kProbePeriod{30};
inline constexpr std::chrono::seconds kProbeDeadline{30};

class ClockSkewState {
public:
    explicit ClockSkewState(Clock& clock) : m_clock(clock) {}

    // Fills the once-set event cell; later calls are ignored.
    void set_event_sink(std::shared_ptr<EventSink> sink);

    // The state machine for one measurement (local UTC minus server time, ms).
    void update(std::int64_t skew_ms);
    // Measures the `Date` header of an answer, if it has a readable one.
    void observe_response(const net::Headers& headers);

    // The current skew while detected; none otherwise.
    std::optional<ClockSkewInfo> current() const;
    bool detected() const { return m_detected.load(); }
    bool suspended() const { return m_detected.load() && m_suspended.load(); }
    std::int64_t skew_ms() const { return m_skew.load(); }
    // Local UTC now in Unix milliseconds (the injected clock's system time).
    std::int64_t utc_now_ms() const;
    Clock& clock() const { return m_clock; }

private:
    ClockSkewInfo snapshot() const;
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    Clock& m_clock;
    std::atomic<std::int64_t> m_skew{0};
    std::atomic<bool> m_detected{false};
    std::atomic<bool> m_suspended{false};
    // Once-set cell: the first caller claims it, stores the sink, then marks it
    // ready; emitters read the sink only once it is ready.
    std::atomic<bool> m_sink_claimed{false};
    std::atomic<bool> m_sink_ready{false};
    std::shared_ptr<EventSink> m_sink;
};

// Unix milliseconds of the `Date` header (`parse_http_date_ms`). None when
// absent or unreadable.
std::optional<std::int64_t> parse_date_header(const net::Headers& headers);

// HEAD of the base URL (trailing "/" removed), 30 s deadline; any answer is
// observed. Returns the failure's display text when sending fails.
std::optional<std::string> probe(net::HttpClient& client, std::string_view base_url, ClockSkewState& state,
                                 std::stop_token stop = {});

// Every 30 s, probes while a skew is detected. Returns when stop is requested.
void auto_probe_loop(std::shared_ptr<net::HttpClient> client, std::string base_url, ClockSkewState& state,
                     std::stop_token stop);

}  // namespace tolvan::api::clock_skew
