/*
 * Builds and sends API requests, and repeats one after a token refresh. send_json and send_raw add
 * the current access token and go through send_with_body, which refuses while a clock skew
 * suspends traffic, sets the headers and feeds the answer to the skew guard. request and
 * request_raw sit on top: they take a refresh ticket, send, and on a 401 that a refresh may cure
 * they refresh the session and send once more.
 */
#include <cctype>

#include "api/api.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::api {
namespace {

// RFC 9110 token characters.
bool valid_method(std::string_view method) {
    if (method.empty()) return false;
    // The unsigned type matters: isalnum is undefined for the negative values that a plain char
    // can hold for bytes above 127.
    for (const unsigned char c : bytes_of(method)) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

// The token goes only to the configured service over https, and only when the
// path cannot change the host the URL names.
bool may_carry_token(std::string_view base_url, std::string_view path) {
    // Without the slash, a base with the host svc and a path of .other/x would name the host
    // svc.other. A request that fails this test still goes out, but with no Authorization header.
    return base_url.starts_with("https://") && path.starts_with("/");
}

}  // namespace

std::string api_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    // The path is appended as given: a base ending in svc// and the path /v1 end in svc/v1.
    return std::string(base_url) + std::string(path);
}

Result<net::Response> send_with_body(ApiState& api, std::string_view method, std::string_view path,
                                     const net::Headers& extra_headers, std::string body, std::string_view content_type,
                                     std::optional<std::string> bearer, std::stop_token stop) {
    auto& skew = api.skew();
    if (skew.suspended()) {
        // The state is read a second time here, so the skew may have cleared since the check;
        // there is then no info and the request goes out.
        auto info = skew.current();
        if (info) {
            // Makes the reported copy agree with the check that has just refused the request, as
            // the flag may have changed in between.
            info->suspended = true;
            return fail(errors::ClockSkew{*info});
        }
    }
    net::Request request;
    request.url = api_url(api.config().base_url, path);
    if (!valid_method(method)) return fail(error::network("méthode HTTP invalide: " + std::string(method)));
    request.method = std::string(method);
    // Must be chosen before the body is moved into the request below. A body of exactly kLargeBody
    // bytes still gets the small timeout.
    request.timeout = body.size() > kLargeBody ? kLargeBodyTimeout : kSmallBodyTimeout;
    request.connect_timeout = kConnectTimeout;
    request.target = TransportTarget::ServiceHost;
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("X-Tolvan-Launcher-Version", api.identity().version);
    request.headers.emplace_back("X-Tolvan-Launcher-Platform", api.identity().platform);
    for (const auto& header : extra_headers) request.headers.push_back(header);
    const bool attach = bearer.has_value() && may_carry_token(api.config().base_url, path);
    if (attach) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    log::debug(kLogTarget, "api::send_with_body",
               {{"method", method}, {"path", log::escape_control(path)}, {"bearer", attach}});
    if (!body.empty()) {
        request.headers.emplace_back("Content-Type", std::string(content_type));
        request.body = std::move(body);
    }
    auto response = api.client()->send(request, std::move(stop));
    if (!response) return fail(std::move(response.error()));
    // Answers with an error status are measured too; a failed send has already returned, as it has
    // no headers.
    skew.observe_response(response->headers);
    return response;
}

Result<net::Response> send_json(ApiState& api, std::string_view method, std::string_view path,
                                const std::optional<nlohmann::json>& value, const net::Headers& extra_headers) {
    std::string body;
    if (value) {
        try {
            body.reserve(128);
            body = json::write(*value);
        } catch (const nlohmann::json::exception& e) {
            // A value that cannot be written becomes a failure here, before anything is sent.
            return fail(error::json(e.what()));
        }
    }
    // The token is read on each call, so the second send in request and request_raw carries the
    // refreshed one.
    return send_with_body(api, method, path, extra_headers, std::move(body), "application/json",
                          current_access_token(api.session()));
}

Result<net::Response> send_raw(ApiState& api, std::string_view method, std::string_view path, std::string body,
                               std::string_view content_type, std::stop_token stop) {
    // A single attempt: a 401 comes back to the caller as it is, with no refresh.
    return send_with_body(api, method, path, {}, std::move(body), content_type, current_access_token(api.session()),
                          std::move(stop));
}

// ---- Authenticated calls ----------------------------------------------------

Result<nlohmann::ordered_json> request(ApiState& api, std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& value) {
    // Taken before the send, so that a refresh finished by another thread during the request is
    // recognised and not repeated.
    const RefreshTicket ticket = refresh_ticket(api);
    auto first = TRY(send_json(api, method, path, value));
    if (first.status != 401) return parse_json_response(first);
    if (auto outdated = outdated_401(first)) return fail(std::move(*outdated));
    if (is_non_token_401(first.body)) return fail(non_token_401_error(first.body, path));
    // A failed refresh is returned as the call's error, while false means that no session is left.
    const bool refreshed = TRY(refresh_session(api, ticket));
    if (!refreshed) return fail(error::auth("session expirée, reconnexion requise"));
    auto second = TRY(send_json(api, method, path, value));
    // A second 401 is not refreshed again; it becomes an ordinary Http error, which limits a call
    // to two sends.
    return parse_json_response(second);
}

Result<RawApiResponse> request_raw(ApiState& api, std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::json>& value) {
    const RefreshTicket ticket = refresh_ticket(api);
    auto first = TRY(send_json(api, method, path, value));
    if (first.status != 401) return finish_raw_response(first);
    if (auto outdated = outdated_401(first)) return fail(std::move(*outdated));
    // A lambda, so the body is converted only on the paths that return the first 401.
    auto raw_401 = [&] { return RawApiResponse{first.status, lossy_utf8(first.body)}; };
    if (is_non_token_401(first.body)) {
        // Built for its warning; the caller gets the answer itself.
        (void)non_token_401_error(first.body, path);
        return raw_401();
    }
    auto refreshed = refresh_session(api, ticket);
    // A failed refresh is reported through the raw 401, as the caller reads statuses.
    if (!refreshed || !*refreshed) return raw_401();
    auto second = TRY(send_json(api, method, path, value));
    return finish_raw_response(second);
}

}  // namespace tolvan::api
