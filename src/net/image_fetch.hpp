#pragma once

// Images from outside (chat attachments, GIFs, emotes, avatars, news and game
// pictures) fetched by the program for the web view, which is not let fetch
// any remote image itself: the host a stranger names must not lead to the
// player's machine or network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/http_client.hpp"

namespace tolvan::net {

// The numeric addresses a host name has (getaddrinfo in the program).
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Resolver system_resolver();

struct ImageFetchSettings {
    // Hosts the program already talks to (the service and download hosts):
    // reached as the HTTP client reaches them, without the address check,
    // since their addresses are the program's own configuration.
    std::vector<std::string> trusted_hosts;
    std::uint64_t max_bytes = 16ull * 1024 * 1024;
    int max_redirects = 3;
    std::chrono::milliseconds timeout{30'000};
};

struct FetchedImage {
    std::string content_type;  // image/png, image/jpeg, image/gif, image/webp or image/avif
    std::string body;
};

// Fetches an https image. A host that is not trusted is resolved once, every
// address it has must be public (`is_public_address`), and the request is
// pinned to those addresses (`Request::connect_only`); each redirect's target
// is checked the same way. No credential or cookie is sent. Fails (Network)
// for another scheme, user information in the URL, a refused host or
// address, a status other than 200, a type outside the list above, bytes
// that do not begin as that type says (SVG is never served: it can carry
// scripts and references of its own), or a body over `max_bytes`.
[[nodiscard]] Result<FetchedImage> fetch_image(HttpClient& http, const Resolver& resolver,
                                               const ImageFetchSettings& settings, std::string_view url,
                                               std::stop_token stop = {});

}  // namespace tolvan::net
