/*
 * Lets the manifest fetch run on the program's own API client, by answering each Backend question
 * from an ApiState. url_origin decides which URLs may carry the session's token. The free
 * functions at the end wrap the given ApiState in a short-lived ApiBackend and pass the call on to
 * the overload that takes a Backend.
 */
#include "manifest/api_backend.hpp"

#include <algorithm>
#include <cctype>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tolvan::manifest {

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto authority_start = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority_start);
    auto authority =
        url.substr(authority_start,
                   authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
    // Credentials in the authority would let "https://api.host@evil/" pass a prefix test.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    std::string out(url.substr(0, authority_start));
    out += authority;
    return ascii_lower(out);
}

// The text is written anew from the parsed value and may differ from the bytes received. Signed
// content therefore has to come through http(), as fetch_raw does.
Result<std::string> ApiBackend::api_get(std::string_view path) {
    auto value = TRY(api::request(m_api, "GET", path));
    return json::write(value);
}

std::optional<std::string> ApiBackend::access_token_for(std::string_view url) {
    const auto service = url_origin(m_api.config().base_url);
    if (service.empty() || !service.starts_with("https://") || url_origin(url) != service) return std::nullopt;
    return api::current_access_token(m_api.session());
}

std::string ApiBackend::service_origin() { return url_origin(m_api.config().base_url); }

// An empty result means requests may go out; a value makes send_authenticated_get stop before
// sending.
std::optional<ClockSkewInfo> ApiBackend::suspended_skew() {
    auto& skew = m_api.skew();
    if (!skew.suspended()) return std::nullopt;
    auto info = skew.current();
    if (!info) return std::nullopt;
    info->suspended = true;
    return info;
}

void ApiBackend::observe_response(const net::Response& response) { m_api.skew().observe_response(response.headers); }

// A refresh that fails leaves through TRY as an error; false is the separate case reported as
// NoSession.
Result<Backend::Refresh> ApiBackend::refresh_session() {
    const bool refreshed = TRY(api::refresh_session(m_api));
    return refreshed ? Refresh::Refreshed : Refresh::NoSession;
}

Result<VerifiedManifest> fetch_latest_verified(api::ApiState& api, std::string_view tenant, std::string_view channel) {
    ApiBackend backend(api);
    // An ApiBackend argument selects the Backend overload, so this does not call itself. The same
    // holds for the three functions below.
    return fetch_latest_verified(backend, tenant, channel);
}

Result<VersionManifest> fetch_latest_manifest(api::ApiState& api, std::string_view tenant, std::string_view channel) {
    ApiBackend backend(api);
    return fetch_latest_manifest(backend, tenant, channel);
}

Result<BranchLatest> fetch_branch_latest(api::ApiState& api, std::string_view tenant, std::string_view channel) {
    ApiBackend backend(api);
    return fetch_branch_latest(backend, tenant, channel);
}

Result<nlohmann::ordered_json> manifest_fetch_verify(api::ApiState& api, std::string_view tenant,
                                                     std::string_view channel) {
    ApiBackend backend(api);
    return manifest_fetch_verify(backend, tenant, channel);
}

}  // namespace tolvan::manifest
