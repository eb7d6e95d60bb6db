#pragma once

// Dates in the forms the backend and its peers send.

#include <cstdint>
#include <optional>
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

}  // namespace tolvan
