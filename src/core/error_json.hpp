#pragma once

// The payload that carries an error to the front end. Apart from
// core/error.hpp so that the files that only pass errors around never parse
// the JSON library.

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tolvan::error {

// The payload a failed command answers with. Logs WARN "erreur remise au front"
// for every variant but Http and Cancelled.
nlohmann::ordered_json serialize(const LauncherError& error);

// {"skew_seconds", "sign", "suspended"}: the clock_skew member of a payload,
// the skew commands' answer and the clock-skew-detected event.
nlohmann::ordered_json serialize_clock_skew(const ClockSkewInfo& skew);

}  // namespace tolvan::error
