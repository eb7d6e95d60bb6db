/*
 * Fetches a channel's latest manifest and returns it after its signature has been checked. The
 * service's "latest" answer names two URLs, one for the manifest and one for its signature;
 * fetch_raw downloads both, the signature is verified over the raw bytes, and then those bytes are
 * parsed. fetch_raw builds on send_authenticated_get and adds one session refresh and one retry
 * after a 401. Failures travel up as LauncherError values through TRY.
 */
#include "manifest/fetch.hpp"

#include "manifest/api_backend.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tolvan::manifest {

namespace {

// URLs are logged without their query, which may carry a signed token.
std::string loggable_url(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    return log::escape_control(url.substr(0, cut));
}

// The body as UTF-8 with invalid sequences replaced, cut to 300 characters.
// No character of the decoded text takes more than 4 bytes of the body, so
// the first 1200 bytes give all 300.
std::string body_short(std::string_view body) {
    constexpr std::size_t kChars = 300;
    return std::string(utf8_prefix(lossy_utf8(body.substr(0, kChars * 4)), kChars));
}

// A body that is not JSON, not an object or has no text message gives false, so the 403 is then
// reported without a special reason.
bool is_missing_launcher_permission(std::string_view body) {
    const auto root = json::parse(body);
    if (!root || !root->is_object()) return false;
    const auto* message = root->find("message");
    return message != nullptr && message->is_string() && message->text.starts_with("Missing permission 'launcher.");
}

LauncherError http_failure(const net::Response& response, std::string_view url) {
    // The same code goes into the log line and the returned error, so a code shown to the player
    // leads to its log entry.
    const auto code = error::support_code();
    std::optional<HttpReason> reason;
    if (response.status == 404) reason = HttpReason::VersionMissing;
    if (response.status == 403 && is_missing_launcher_permission(response.body)) reason = HttpReason::BranchReserved;
    log::warn(kLogTarget, "manifest::fetch_raw failed",
              {{"trace", code},
               {"url", loggable_url(url)},
               {"status", response.status},
               {"body_short", log::escape_control(body_short(response.body))}});
    return errors::Http{net::retry_after(response.headers), code, response.status, reason};
}

}  // namespace

// Makes one attempt. A 401 comes back as an outcome rather than an error, because the caller
// decides whether a refresh is worth trying.
Result<AuthGetOutcome> send_authenticated_get(Backend& backend, std::string_view url, const FetchLimits& limits,
                                              std::uint64_t max_bytes) {
    log::debug(kLogTarget, "manifest::send_authenticated_get", {{"url", loggable_url(url)}});
    // Checked before the request is built, so nothing is sent while the clock-skew guard is
    // suspended.
    if (auto skew = backend.suspended_skew()) return fail(errors::ClockSkew{*skew});
    net::Request request;
    request.method = "GET";
    request.url = std::string(url);
    request.headers.emplace_back("accept", "*/*");
    // No token is a normal case, for instance for a URL on another origin: the request then goes
    // out without the authorization header.
    const auto token = backend.access_token_for(url);
    if (token) request.headers.emplace_back("authorization", "Bearer " + *token);
    request.target = TransportTarget::ServiceHost;
    request.timeout = limits.deadline;
    request.max_body = max_bytes;
    // Records whether a token was attached, not the token itself.
    log::debug(kLogTarget, "manifest::send_authenticated_get bearer",
               {{"url", loggable_url(url)}, {"bearer", token.has_value()}});
    auto response = TRY(backend.http().send(request));
    // Runs before the status is looked at, so the headers of refused and failed responses reach
    // the skew guard too.
    backend.observe_response(response);
    if (response.status >= 200 && response.status <= 299) return AuthGetBody{std::move(response.body)};
    if (response.status == 401) return AuthGetUnauthorized{backend.is_non_token_401(response.body)};
    return fail(http_failure(response, url));
}

Result<std::string> fetch_raw(Backend& backend, std::string_view url, const FetchLimits& limits,
                              std::uint64_t max_bytes) {
    auto first = TRY(send_authenticated_get(backend, url, limits, max_bytes));
    if (auto* body = std::get_if<AuthGetBody>(&first)) return std::move(body->bytes);
    // This kind of 401 is not about the token, so a new token would not change the answer; it is
    // returned as a plain HTTP error.
    if (std::get<AuthGetUnauthorized>(first).non_token) {
        const auto code = error::support_code();
        log::warn(kLogTarget, "manifest::fetch_raw 401 hors jeton : pas de rafraîchissement",
                  {{"trace", code}, {"url", loggable_url(url)}});
        return fail(errors::Http{std::nullopt, code, 401, std::nullopt});
    }
    log::debug(kLogTarget, "manifest::fetch_raw 401 — attempting refresh + retry", {{"url", loggable_url(url)}});
    const auto refreshed = TRY(backend.refresh_session());
    if (refreshed == Backend::Refresh::NoSession) return fail(error::auth("session expirée, reconnexion requise"));
    // The second attempt asks the backend for the token again, which is how it picks up the
    // refreshed one. There is no third: another 401 of either kind ends in the auth error below,
    // while other failures leave through TRY unchanged.
    auto second = TRY(send_authenticated_get(backend, url, limits, max_bytes));
    if (auto* body = std::get_if<AuthGetBody>(&second)) return std::move(body->bytes);
    return fail(error::auth("401 after refresh: token rejected"));
}

LauncherError latest_incomplete_error(std::string_view member) {
    return error::coded("latest_incomplete",
                        error::service_host_name() +
                            " a envoyé une réponse incomplète pour cette version, ce n'est pas de ton fait. "
                            "Réessaie dans quelques minutes.",
                        "branches/.../latest missing " + std::string(member), true);
}

namespace {

// Both names must pass check_component before they enter the path. Tenant "demo" and channel
// "stable" give "/api/v1/games/demo/branches/stable/latest".
[[nodiscard]] Result<std::string> latest_path(std::string_view tenant, std::string_view channel) {
    TRY(check_component("tenant", tenant));
    TRY(check_component("channel", channel));
    return "/api/v1/games/" + encode_path_segment(tenant) + "/branches/" + encode_path_segment(channel) + "/latest";
}

// The named member when it is a string.
std::optional<std::string> string_member(const json::Value& record, std::string_view name) {
    // A record that is not an object, an absent member and a member of another type, such as null,
    // all count as missing.
    const auto* v = record.is_object() ? record.find(name) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->text;
}

}  // namespace

Result<VerifiedManifest> fetch_latest_verified(Backend& backend, const PublicKey& key, std::string_view tenant,
                                               std::string_view channel, const FetchLimits& limits) {
    const auto path = TRY(latest_path(tenant, channel));
    const auto body = TRY(backend.api_get(path));
    // Kept in a named variable because record may refer into it and is read below.
    const auto root = TRY(json::parse(body));
    const auto& record = unwrap_data_envelope(root);
    // Both URLs are required before either download starts, so an incomplete answer costs no
    // further request.
    const auto manifest_url = string_member(record, "manifest_url");
    if (!manifest_url) return fail(latest_incomplete_error("manifest_url"));
    const auto sig_url = string_member(record, "manifest_sig_url");
    if (!sig_url) return fail(latest_incomplete_error("manifest_sig_url"));

    // The service just answered: a manifest host it names that cannot be
    // reached is not the player being offline.
    const auto service = backend.service_origin();
    const auto named_elsewhere = [&](LauncherError failure, const std::string& url) {
        if (service.empty() || url_origin(url) == service) return failure;
        return error::unreachable_elsewhere(std::move(failure), url_host(url).value_or(std::string()));
    };
    // TRY is not used for the two downloads, since their errors must first pass through
    // named_elsewhere. Each has its own size limit.
    auto raw = fetch_raw(backend, *manifest_url, limits, limits.manifest_max_bytes);
    if (!raw) return fail(named_elsewhere(std::move(raw.error()), *manifest_url));
    const auto document = fetch_raw(backend, *sig_url, limits, limits.signature_max_bytes);
    if (!document) return fail(named_elsewhere(document.error(), *sig_url));
    auto signature = TRY(extract_signature_text(*document));
    // Not one byte of the manifest reaches the parser before this holds.
    TRY(verify_detached(key, *raw, signature));
    auto manifest = TRY(VersionManifest::deserialize(*raw));
    // The raw bytes and signature are returned beside the parsed manifest, so a caller can keep or
    // check again exactly what was signed.
    return VerifiedManifest{std::move(manifest), std::move(*raw), std::move(signature)};
}

Result<VerifiedManifest> fetch_latest_verified(Backend& backend, std::string_view tenant, std::string_view channel) {
    // The key is obtained first: if that fails, no request is made.
    const auto key = TRY(pinned_signing_key());
    return fetch_latest_verified(backend, key, tenant, channel);
}

// Goes through the full signature check, then drops the raw bytes and the signature for callers
// that need just the manifest.
Result<VersionManifest> fetch_latest_manifest(Backend& backend, std::string_view tenant, std::string_view channel) {
    auto verified = TRY(fetch_latest_verified(backend, tenant, channel));
    return std::move(verified.manifest);
}

// Reads the "latest" answer alone: no manifest is downloaded and no signature is checked here.
Result<BranchLatest> fetch_branch_latest(Backend& backend, std::string_view tenant, std::string_view channel) {
    const auto path = TRY(latest_path(tenant, channel));
    const auto body = TRY(backend.api_get(path));
    return BranchLatest::from_response_text(body);
}

}  // namespace tolvan::manifest
