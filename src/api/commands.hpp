#pragma once

// Bodies of the clock-skew commands, for the command dispatcher to register by
// name. Both never fail.

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "core/result.hpp"

namespace tolvan::api::commands {

// `clock_skew_current`: the current ClockSkew, or null when none is detected.
[[nodiscard]] Result<nlohmann::ordered_json> clock_skew_current(ApiState& api);
// `clock_skew_probe`: measures again against the service (HEAD, 30 s), logs a
// failed probe as WARN "clock_skew probe failed", then answers like
// clock_skew_current. Blocking; run it off the main thread.
[[nodiscard]] Result<nlohmann::ordered_json> clock_skew_probe(ApiState& api);

}  // namespace tolvan::api::commands
