#pragma once

// The terms-of-use commands: `licence_etat` fetches the terms in force and
// checks their text against the announced SHA-256; `licence_accepter` records
// an acceptance at the backend, in memory and in `licence_acceptee.json`
// (written through a temporary file and a rename; a failed write is an error).

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "ipc/licence_state.hpp"

namespace tolvan::ipc {

// (version, sha256) when both are recorded and not blank.
std::optional<std::pair<std::string, std::string>> accepted_licence(const LicenceState& state);
// False only when the accepted pair is exactly this version and fingerprint.
bool licence_must_accept(const LicenceState& state, const std::string& version, const std::string& sha256);
// Writes `record` to the state's file; nothing without a path.
[[nodiscard]] Result<void> persist_licence(const LicenceState& state, const LicencePersistee& record);

// Never fails: problems are reported in `indisponible`.
nlohmann::ordered_json licence_etat(api::ApiState& api, const LicenceState& state);
[[nodiscard]] Result<nlohmann::ordered_json> licence_accepter(api::ApiState& api, LicenceState& state,
                                                              const std::string& version, const std::string& sha256);

}  // namespace tolvan::ipc
