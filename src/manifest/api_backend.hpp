#pragma once

// The manifest fetch over the program's backend client: requests through
// api::request, downloads with its pinned HTTP client, its session, refresh
// gate and clock-skew guard.
//
//   manifest::ApiBackend backend(api_state);
//   auto verified = manifest::fetch_latest_verified(backend, tenant, channel);
//
// A thin view: construct one per call or share one; safe from any thread as
// ApiState is.

#include "api/api.hpp"
#include "manifest/fetch.hpp"
#include "manifest/fetch_command.hpp"

namespace tolvan::manifest {

class ApiBackend final : public Backend {
public:
    explicit ApiBackend(api::ApiState& api) : m_api(api) {}

    [[nodiscard]] Result<std::string> api_get(std::string_view path) override;
    net::HttpClient& http() override { return *m_api.client(); }
    // The access token only for URLs on the configured https service origin.
    std::optional<std::string> access_token_for(std::string_view url) override;
    std::string service_origin() override;
    std::optional<ClockSkewInfo> suspended_skew() override;
    void observe_response(const net::Response& response) override;
    bool is_non_token_401(std::string_view body) override { return api::is_non_token_401(body); }
    [[nodiscard]] Result<Refresh> refresh_session() override;

private:
    api::ApiState& m_api;
};

// The fetches over the program's backend client, for callers that hold ApiState.
[[nodiscard]] Result<VerifiedManifest> fetch_latest_verified(api::ApiState& api, std::string_view tenant,
                                                             std::string_view channel);
[[nodiscard]] Result<VersionManifest> fetch_latest_manifest(api::ApiState& api, std::string_view tenant,
                                                            std::string_view channel);
[[nodiscard]] Result<BranchLatest> fetch_branch_latest(api::ApiState& api, std::string_view tenant,
                                                       std::string_view channel);
// The body of the command `manifest_fetch_verify` (see fetch_command.hpp).
[[nodiscard]] Result<nlohmann::ordered_json> manifest_fetch_verify(api::ApiState& api, std::string_view tenant,
                                                                   std::string_view channel);

// scheme://host[:port] of an absolute URL, lower-cased scheme and host; empty
// when the URL has no authority.
std::string url_origin(std::string_view url);

}  // namespace tolvan::manifest
