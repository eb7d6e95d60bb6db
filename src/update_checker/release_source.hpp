#pragma once

// Where the update checker learns a channel's latest release and its verified
// manifest. The backend implementation goes through the manifest fetch (the
// program's backend client, signature checked); tests script their own.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "manifest/fetch.hpp"
#include "manifest/manifest.hpp"

namespace tolvan::update_checker {

class ReleaseSource {
public:
    virtual ~ReleaseSource() = default;
    // The body of GET /api/v1/games/<tenant>/branches/<channel>/latest.
    [[nodiscard]] virtual Result<std::string> latest_release_body(std::string_view tenant,
                                                                  std::string_view channel) = 0;
    // The channel's latest manifest, fetched and signature-verified.
    [[nodiscard]] virtual Result<manifest::VersionManifest> latest_manifest(std::string_view tenant,
                                                                            std::string_view channel) = 0;
};

class BackendReleaseSource final : public ReleaseSource {
public:
    explicit BackendReleaseSource(manifest::Backend& backend) : m_backend(backend) {}
    Result<std::string> latest_release_body(std::string_view tenant, std::string_view channel) override;
    Result<manifest::VersionManifest> latest_manifest(std::string_view tenant, std::string_view channel) override;

private:
    manifest::Backend& m_backend;
};

}  // namespace tolvan::update_checker
