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

}  // namespace tolvan::error
