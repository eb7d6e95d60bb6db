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

}  // namespace tolvan
