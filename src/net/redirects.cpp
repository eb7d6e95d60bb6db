/*
 * Follows redirects one request at a time, with the client's own following switched off. Each hop
 * gets a sink that wraps the caller's: the head decides whether the answer is a redirect, and then
 * its body is dropped instead of passed on. After a redirect the next URL is built, shown to the
 * policy and given its own headers before it is requested.
 */
#include "net/redirects.hpp"

#include <optional>

#include "core/text.hpp"

namespace tolvan::net {

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string redirect_target(std::string_view from, std::string_view location) {
    if (!location.starts_with('/') || location.starts_with("//")) return std::string(location);
    const auto scheme_end = from.find("://");
    if (scheme_end == std::string_view::npos) return std::string(location);
    const auto end = from.find_first_of("/?#", scheme_end + 3);
    return std::string(from.substr(0, end)) + std::string(location);
}

Result<Response> send_following(HttpClient& http, Request request, BodySink& sink, const RedirectPolicy& policy,
                                std::stop_token stop) {
    request.follow_redirects = false;
    // The first URL's host, taken only once it redirects: most requests never do.
    std::optional<std::string> first_host;
    // One reference captured: the hop's callbacks then fit in their std::function.
    struct Hop {
        BodySink& sink;
        bool redirected = false;
        std::optional<std::string> location;
    } hop_state{sink};
    for (int hop = 0;; ++hop) {
        // The state is shared by all hops, so a redirect seen on the previous one must be cleared
        // or the final body would be dropped.
        hop_state.redirected = false;
        hop_state.location.reset();
        BodySink hop_sink;
        hop_sink.on_head = [&hop_state](std::uint16_t status, const Headers& headers) -> Result<void> {
            if (is_redirect(status)) {
                hop_state.redirected = true;
                hop_state.location = find_header(headers, "Location");
                // Success is returned so that the transfer runs to its end; an error would fail
                // the request before the location is used.
                return {};
            }
            return hop_state.sink.on_head ? hop_state.sink.on_head(status, headers) : Result<void>{};
        };
        hop_sink.on_data = [&hop_state](std::string_view chunk) -> Result<void> {
            if (hop_state.redirected) return {};
            return hop_state.sink.on_data ? hop_state.sink.on_data(chunk) : Result<void>{};
        };
        auto sent = http.send_streaming(request, hop_sink, stop);
        if (!sent) {
            // The first host answered with the redirect: a host it sent us to
            // that cannot be reached is not the player being offline.
            if (hop > 0) {
                const auto host = url_host(request.url).value_or(std::string());
                // `first_host` is set by now, since a later hop is reached only past the line that
                // fills it. A redirect that stays on the first host keeps its plain error.
                if (host != *first_host) return fail(error::unreachable_elsewhere(std::move(sent.error()), host));
            }
            return fail(std::move(sent.error()));
        }
        auto response = std::move(*sent);
        if (!hop_state.redirected) {
            response.final_url = std::move(request.url);
            return response;
        }
        const auto& location = hop_state.location;
        // `refused` is called without a test, so a policy must set it; `allow` and `headers_for`
        // may be left empty.
        if (hop >= policy.max_redirects || !location || location->empty()) return fail(policy.refused());
        // This must come before the URL is overwritten, or the first host would be lost.
        if (!first_host) first_host = url_host(request.url).value_or(std::string());
        request.url = redirect_target(request.url, *location);
        if (policy.allow) TRY(policy.allow(request.url));
        request.headers = policy.headers_for ? policy.headers_for(request.url) : Headers{};
    }
}

}  // namespace tolvan::net
