#pragma once

// Where the backend's trust comes from: in release builds the SPKI pins given
// to CMake (TOLVAN_SPKI_PINS); in dev builds the demo backend's CA and pins,
// made by code from fixed seeds, and the demo's addresses from the environment.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/launcher_config.hpp"
#include "net/http_client.hpp"

namespace tolvan::wiring {

// Dev builds: TOLVAN_DEV_BROWSER names the plain-http page the system browser
// opens for sign-in. Release builds: nothing changes.
void apply_dev_overrides(config::ServiceSettings& services, config::LauncherConfig& config);
// Dev builds: TOLVAN_DEV_LEGACY_ROOT names the former launcher's folder the
// demo lays out, so `make run` never looks into the player's own data folder.
// Release builds: none.
std::optional<std::filesystem::path> dev_legacy_root();
std::vector<net::PinnedHost> service_pins(const config::ServiceSettings& services);
std::string extra_ca_pem();

}  // namespace tolvan::wiring
