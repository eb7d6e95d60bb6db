/*
 * Answers the update checker through one backend, which must outlive the source: the latest
 * release comes back as unparsed text, the manifest through the shared fetch.
 */
#include "update_checker/release_source.hpp"

#include "core/paths.hpp"

namespace tolvan::update_checker {

Result<std::string> BackendReleaseSource::latest_release_body(std::string_view tenant, std::string_view channel) {
    // Both names are checked before the path is built, so a refused one returns its error and no
    // request is sent.
    TRY(check_component("tenant", tenant));
    TRY(check_component("channel", channel));
    return m_backend.api_get("/api/v1/games/" + encode_path_segment(tenant) + "/branches/" +
                             encode_path_segment(channel) + "/latest");
}

Result<manifest::VersionManifest> BackendReleaseSource::latest_manifest(std::string_view tenant,
                                                                        std::string_view channel) {
    return manifest::fetch_latest_manifest(m_backend, tenant, channel);
}

}  // namespace tolvan::update_checker
