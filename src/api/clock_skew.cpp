#include "api/clock_skew.hpp"

#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::api::clock_skew {
namespace {

bool visible_ascii(std::string_view text) {
    for (const unsigned char c : bytes_of(text))
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t magnitude(std::int64_t v) {
    if (v == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return v < 0 ? -v : v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

int month_of(std::string_view name) {
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return 0;
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(name.data(), months[i], 3) == 0) return i + 1;
    return 0;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    void skip_space() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
    }
    bool done() {
        skip_space();
        return m_pos == m_text.size();
    }
    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits, std::size_t* count = nullptr) {
        std::size_t n = 0;
        std::int64_t v = 0;
        while (m_pos < m_text.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(m_text[m_pos]))) {
            v = v * 10 + (m_text[m_pos++] - '0');
            ++n;
        }
        if (n < min_digits) return std::nullopt;
        if (count) *count = n;
        return v;
    }
    std::string_view word() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && std::isalpha(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }
    bool literal(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::optional<std::int64_t> to_unix_ms(std::int64_t year, int month, std::int64_t day, std::int64_t hour,
                                       std::int64_t minute, std::int64_t second, std::int64_t offset_seconds) {
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + std::min<std::int64_t>(second, 59);
    return (seconds - offset_seconds) * 1000;
}

// "[Www, ]D Mon YYYY HH:MM[:SS] zone" with numeric or named zones.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
    Cursor c(text);
    c.skip_space();
    if (std::isalpha(static_cast<unsigned char>(c.peek()))) {
        c.word();
        c.skip_space();
        if (!c.literal(',')) return std::nullopt;
    }
    c.skip_space();
    auto day = c.number(1, 2);
    if (!day) return std::nullopt;
    c.skip_space();
    const int month = month_of(c.word());
    if (!month) return std::nullopt;
    c.skip_space();
    std::size_t year_digits = 0;
    auto year = c.number(2, 4, &year_digits);
    if (!year) return std::nullopt;
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    else if (year_digits == 3) *year += 1900;
    c.skip_space();
    auto hour = c.number(2, 2);
    if (!hour || !c.literal(':')) return std::nullopt;
    auto minute = c.number(2, 2);
    if (!minute) return std::nullopt;
    std::int64_t second = 0;
    if (c.literal(':')) {
        auto s = c.number(2, 2);
        if (!s) return std::nullopt;
        second = *s;
    }
    c.skip_space();
    std::int64_t offset = 0;
    if (c.peek() == '+' || c.peek() == '-') {
        const bool negative = c.peek() == '-';
        c.literal(c.peek());
        auto hhmm = c.number(4, 4);
        if (!hhmm) return std::nullopt;
        const std::int64_t hours = *hhmm / 100, minutes = *hhmm % 100;
        if (minutes > 59) return std::nullopt;
        offset = hours * 3600 + minutes * 60;
        if (offset > 86399) return std::nullopt;
        if (negative) offset = -offset;
    } else {
        const std::string_view zone = c.word();
        struct Named { const char* name; int hours; };
        static const Named named[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                                      {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8},
                                      {"PDT", -7}};
        bool found = false;
        for (const auto& n : named)
            if (zone.size() == std::strlen(n.name) && strncasecmp(zone.data(), n.name, zone.size()) == 0) {
                offset = n.hours * 3600;
                found = true;
            }
        // Other single-letter military zones carry no reliable offset: read as UTC.
        if (!found && zone.size() == 1) found = true;
        if (!found) return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
    return to_unix_ms(*year, month, *day, *hour, *minute, second, offset);
}

std::optional<std::int64_t> parse_pattern(std::string_view text, const char* pattern) {
    std::tm tm{};
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), pattern, &tm);
    if (!end) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return std::nullopt;
    return to_unix_ms(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    if (!visible_ascii(text)) return std::nullopt;
    if (auto v = parse_rfc2822(text)) return v;
    for (const char* pattern : {"%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y", "%a %b %d %H:%M:%S %Y"})
        if (auto v = parse_pattern(text, pattern)) return v;
    return std::nullopt;
}

std::optional<std::int64_t> parse_date_header(const net::Headers& headers) {
    auto value = net::find_header(headers, "Date");
    if (!value) return std::nullopt;
    return parse_http_date(*value);
}

nlohmann::ordered_json serialize_clock_skew(const ClockSkewInfo& skew) {
    nlohmann::ordered_json out;
    out["skew_seconds"] = skew.skew_seconds;
    out["sign"] = skew.sign;
    out["suspended"] = skew.suspended;
    return out;
}

void ClockSkewState::set_event_sink(std::shared_ptr<EventSink> sink) {
    bool expected = false;
    if (!m_sink_claimed.compare_exchange_strong(expected, true)) return;
    m_sink = std::move(sink);
    m_sink_ready.store(true, std::memory_order_release);
}

std::int64_t ClockSkewState::utc_now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.system_now().time_since_epoch()).count();
}

ClockSkewInfo ClockSkewState::snapshot() const {
    const std::int64_t skew = m_skew.load();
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

void ClockSkewState::update(std::int64_t skew_ms) {
    const std::int64_t a = magnitude(skew_ms);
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
        if (m_suspended.exchange(suspended) != suspended) emit("clock-skew-detected", serialize_clock_skew(snapshot()));
        return;
    }
    if (a < kDetectMs) return;
    m_suspended.store(a >= kSuspendMs);
    m_detected.store(true);
    log::warn(kLogTarget, "clock skew detected", {{"skew_ms", skew_ms}, {"suspended", a >= kSuspendMs}});
    emit("clock-skew-detected", serialize_clock_skew(snapshot()));
}

void ClockSkewState::observe_response(const net::Headers& headers) {
    auto server = parse_date_header(headers);
    if (!server) return;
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
    auto response = client.send(request, stop);
    if (!response) return response.error().display();
    state.observe_response(response->headers);
    return std::nullopt;
}

void auto_probe_loop(std::shared_ptr<net::HttpClient> client, std::string base_url, ClockSkewState& state,
                     std::stop_token stop) {
    Clock& clock = state.clock();
    while (clock.sleep_for(kProbePeriod, stop)) {
        if (!state.detected()) continue;
        if (auto failure = probe(*client, base_url, state, stop))
            log::debug(kLogTarget, "clock_skew auto-probe failed", {{"error", *failure}});
    }
}

}  // namespace tolvan::api::clock_skew
