/*
 * Turns the manifest that fetch_latest_manifest returns into its JSON tree; a failed fetch returns
 * before anything is written.
 */
#include "manifest/fetch_command.hpp"

namespace tolvan::manifest {

Result<nlohmann::ordered_json> manifest_fetch_verify(Backend& backend, std::string_view tenant,
                                                     std::string_view channel) {
    const auto manifest = TRY(fetch_latest_manifest(backend, tenant, channel));
    return manifest.write_json();
}

}  // namespace tolvan::manifest
