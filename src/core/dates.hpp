#pragma once

// Dates in the forms the backend and its peers send, and the one form this
// program writes its own stamps in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan {

// RFC 3339 ("2026-12-19T13:35:48.250Z", "...+01:00") to Unix milliseconds,
// the sub-millisecond part dropped; none for any other form or an
// impossible date.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// An HTTP date to Unix milliseconds: RFC 2822 ("Sun, 06 Nov 1994 08:49:37
// GMT", a numeric or named zone) first, then the RFC 850 and the two asctime
// forms (read as UTC). A leap second counts as the second before it. None
// for text that is not visible ASCII, any other form or an impossible date.
[[nodiscard]] std::optional<std::int64_t> parse_http_date_ms(std::string_view text);

// How a written stamp ends.
enum class StampForm {
    // The fraction left out when zero, else in 3, 6 or 9 digits, the fewest
    // that hold it exactly, then "+00:00" ("2026-12-19T13:35:48.250+00:00").
    Exact,
    // Always six digits, then "Z" ("2026-12-19T13:35:48.250000Z"): log lines.
    Micros,
};

// The instant as RFC 3339 in UTC, whatever zone the process runs in (TZ is
// never read). Safe from any thread.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time, StampForm form = StampForm::Exact);
// The same written at `out`, which holds kRfc3339UtcMax characters; answers
// how many it wrote.
inline constexpr std::size_t kRfc3339UtcMax = 35;
std::size_t put_rfc3339_utc(char* out, std::chrono::system_clock::time_point time, StampForm form);

// The instant's UTC calendar day, "2026-12-19".
[[nodiscard]] std::string utc_day(std::chrono::system_clock::time_point time);

}  // namespace tolvan
