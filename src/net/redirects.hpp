#pragma once

// Redirects followed by the caller rather than by libcurl, so that every
// hop's target is checked before it is asked (libcurl would follow an https
// answer to a plain-http address). The request's headers go to the first
// URL only, unless the policy says which go on.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/http_client.hpp"

namespace tolvan::net {

struct RedirectPolicy {
    int max_redirects = 5;
    // Sees each URL a redirect names (absolute); a failure ends the request with it.
    std::function<Result<void>(const std::string& url)> allow;
    // The failure for one redirect too many, or one without a target.
    std::function<LauncherError()> refused;
    // The headers sent to a redirect's target (its absolute URL, once
    // allowed); unset: none, so that no credential follows a redirect.
    std::function<Headers(const std::string& url)> headers_for;
};

bool is_redirect(std::uint16_t status);

// The absolute URL a Location header names, seen from `from`: an absolute
// target as it is, a path ("/x") on the origin of `from`, anything else as it
// is (the policy then refuses what is not an absolute URL it accepts).
std::string redirect_target(std::string_view from, std::string_view location);

// Sends `request` (whose follow_redirects is ignored) and each redirect's
// target in turn; the body of a redirect answer never reaches `sink`. The
// answer is the last response, its final_url the last URL asked. A redirect
// to another host that cannot be reached at all fails with
// other_host_unreachable (core/error.hpp), not as offline.
[[nodiscard]] Result<Response> send_following(HttpClient& http, Request request, BodySink& sink,
                                              const RedirectPolicy& policy, std::stop_token stop = {});

}  // namespace tolvan::net
