#pragma once

// Which build of a tenant channel is current, fetched and verified: the latest
// release record, then the manifest bytes and the detached signature, the
// Ed25519 signature checked over the exact bytes with the compiled-in key, and
// only then the bytes parsed. A manifest that fails any step is never returned.
//
// Nothing is cached; every call fetches afresh. Safe from any thread: each
// call makes its own requests and shares only the backend session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "net/http_client.hpp"

namespace tolvan::manifest {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::manifest";

// A parsed manifest with the exact bytes that were verified and the signature
// text as extracted from its document (prefix kept).
struct VerifiedManifest {
    VersionManifest manifest;
    std::string raw;
    std::string signature;
};

// What the manifest fetch needs of the backend client. The ApiState adapter
// implements it; tests fake it. Implementations are shared between threads.
class Backend {
public:
    enum class Refresh : std::uint8_t { Refreshed, NoSession };

    virtual ~Backend() = default;
    // GET of an API path ("/api/v1/...") through the authenticated request
    // helper (launcher headers, bearer, one refresh and resend after a token
    // 401, its status-to-error table). The body text of a 2xx answer.
    [[nodiscard]] virtual Result<std::string> api_get(std::string_view path) = 0;
    virtual net::HttpClient& http() = 0;
    // The in-memory access token, given only for a URL on a configured service
    // host over https; none otherwise or without a session.
    virtual std::optional<std::string> access_token_for(std::string_view url) = 0;
    // The skew while backend requests are suspended by it; none otherwise.
    virtual std::optional<ClockSkewInfo> suspended_skew() = 0;
    // Every answer, whatever its status, is shown to the clock-skew observer.
    virtual void observe_response(const net::Response& response) = 0;
    // A 401 body naming a backend error code that is not about the bearer token.
    virtual bool is_non_token_401(std::string_view body) = 0;
    // Refreshes the access token (through the refresh gate).
    [[nodiscard]] virtual Result<Refresh> refresh_session() = 0;
    // The service's origin ("https://host[:port]"); empty when unknown.
    virtual std::string service_origin() { return {}; }
};

// Deadlines and size caps of the downloads.
struct FetchLimits {
    std::chrono::milliseconds deadline{30'000};
    std::uint64_t manifest_max_bytes = 16ull * 1024 * 1024;
    std::uint64_t signature_max_bytes = 64ull * 1024;
};

// The outcome of one authenticated GET.
struct AuthGetBody {
    std::string bytes;
};
struct AuthGetUnauthorized {
    bool non_token = false;
};
using AuthGetOutcome = std::variant<AuthGetBody, AuthGetUnauthorized>;

// Exactly one GET of `url` (header accept "*/*", bearer when a token is given
// for it). 2xx: the body; 401: Unauthorized; any other status: Http error
// (reason version_missing for 404, branch_reserved for a 403 naming a missing
// "launcher." permission, Retry-After kept) with a support code, logged.
// Refused with ClockSkew while requests are suspended; transport failures,
// time-outs and bodies above `max_bytes` fail as the client reports them.
[[nodiscard]] Result<AuthGetOutcome> send_authenticated_get(Backend& backend, std::string_view url,
                                                            const FetchLimits& limits, std::uint64_t max_bytes);

// The body of an authenticated GET; after a token 401 the session is refreshed
// once and the GET sent once more (never a third time). A non-token 401 is an
// Http 401 without refresh; no session to refresh is Auth "session expirée,
// reconnexion requise"; a second 401 is Auth "401 after refresh: token rejected".
[[nodiscard]] Result<std::string> fetch_raw(Backend& backend, std::string_view url, const FetchLimits& limits,
                                            std::uint64_t max_bytes);

// The error for a latest-release answer without a usable `member` (code
// "latest_incomplete", network flag set).
LauncherError latest_incomplete_error(std::string_view member);

// The latest release of (tenant, channel), its manifest and signature fetched
// and verified with `key`. Tenant and channel must each be one plain path
// component; they are percent-encoded into the path.
[[nodiscard]] Result<VerifiedManifest> fetch_latest_verified(Backend& backend, const PublicKey& key,
                                                             std::string_view tenant, std::string_view channel,
                                                             const FetchLimits& limits = {});
// The same with the compiled-in manifest-signing key.
[[nodiscard]] Result<VerifiedManifest> fetch_latest_verified(Backend& backend, std::string_view tenant,
                                                             std::string_view channel);
// Only the manifest of fetch_latest_verified (compiled-in key); errors unchanged.
[[nodiscard]] Result<VersionManifest> fetch_latest_manifest(Backend& backend, std::string_view tenant,
                                                            std::string_view channel);

// The latest-release record of (tenant, channel), read as BranchLatest
// (`data` envelope applied); a record that does not read is a Json error.
[[nodiscard]] Result<BranchLatest> fetch_branch_latest(Backend& backend, std::string_view tenant,
                                                       std::string_view channel);

}  // namespace tolvan::manifest
