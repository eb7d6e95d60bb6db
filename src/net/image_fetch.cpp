/*
 * Downloads one image over https and follows redirects by hand. Each pass of the loop takes the
 * current URL through the URL parser, the address check and the HTTP client, then either moves on
 * to a redirect's target or tests the content, so a redirect meets the same checks as the first
 * URL. The parsed host is what the address check works on, and the addresses it yields go into the
 * request. A failure at one of these steps ends the fetch. The resolver is passed in by the
 * caller; system_resolver supplies one backed by getaddrinfo.
 */
#include "net/image_fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>

#include <curl/curl.h>

#include "core/text.hpp"
#include "net/public_address.hpp"
#include "net/redirects.hpp"

namespace tolvan::net {
namespace {

struct Target {
    std::string host;  // lowercased, without the brackets of an IPv6 literal
};

// With a fresh handle and no flags, curl has neither a base URL nor leave to guess a scheme, so a
// redirect to "pic.png" or "//host/pic.png" is refused here.
Result<Target> https_target(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return fail(error::internal("image: curl_url failed"));
    char* scheme = nullptr;
    char* host = nullptr;
    char* user = nullptr;
    std::optional<Target> target;
    bool has_user = false;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        has_user = curl_url_get(handle, CURLUPART_USER, &user, 0) == CURLUE_OK;
        std::string name = ascii_lower(host);
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        if (ascii_lower(scheme) == "https" && !name.empty()) target = Target{std::move(name)};
    }
    // Refused URLs pass through here too, so curl's strings are released on both outcomes; a
    // string never filled is still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_url_cleanup(handle);
    // User information hides the real host from a reader ("cdn.example@elsewhere").
    if (!target || has_user) return fail(error::network("image: adresse refusée (https seulement, sans identifiant)"));
    return std::move(*target);
}

// The numeric addresses the request may connect to; none for a trusted host.
Result<std::vector<std::string>> checked_addresses(const Resolver& resolver, const ImageFetchSettings& settings,
                                                   const std::string& host) {
    // The comparison is exact and `host` is already lowercase, so entries in the list must be
    // lowercase to match.
    if (std::find(settings.trusted_hosts.begin(), settings.trusted_hosts.end(), host) != settings.trusted_hosts.end())
        return std::vector<std::string>{};
    std::vector<std::string> addresses;
    // A literal needs no lookup. Shorthand such as "127.1" is not a literal to inet_pton, so it
    // goes to the resolver and the address that comes back is judged.
    if (auto literal = canonical_address(host)) addresses.push_back(std::move(*literal));
    else addresses = TRY(resolver(host));
    if (addresses.empty()) return fail(error::network("image: aucune adresse pour " + host));
    // One address of the machine or its networks refuses the host: a name
    // that also answers with public ones is no less a way in.
    for (const auto& address : addresses)
        if (!is_public_address(address))
            return fail(error::network("image: hôte refusé, " + host + " mène à une adresse locale"));
    return addresses;
}

std::string media_type(const Response& response) {
    // The string is named because the view below points into it. "Image/PNG; x=1" gives
    // "image/png"; a missing header gives an empty type, which begins_as refuses.
    const std::string value = response.header("Content-Type").value_or("");
    return ascii_lower(trim_ascii(std::string_view(value).substr(0, value.find(';'))));
}

// Whether the bytes begin as an image of `type` does.
bool begins_as(std::string_view type, std::string_view body) {
    if (type == "image/png") return body.starts_with("\x89PNG\r\n\x1a\n");
    if (type == "image/jpeg") return body.starts_with("\xff\xd8\xff");
    if (type == "image/gif") return body.starts_with("GIF87a") || body.starts_with("GIF89a");
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared. The length test
    // comes first because substr throws when its start is past the end.
    if (type == "image/webp") return body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP";
    if (type == "image/avif")
        return body.size() >= 12 && body.substr(4, 4) == "ftyp" &&
               (body.substr(8, 4) == "avif" || body.substr(8, 4) == "avis");
    return false;
}

}  // namespace

Resolver system_resolver() {
    return [](const std::string& host) -> Result<std::vector<std::string>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from listing an address once per type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (code != 0) return fail(error::network("image: " + host + " introuvable (" + ::gai_strerror(code) + ")"));
        std::vector<std::string> addresses;
        for (const addrinfo* a = found; a; a = a->ai_next) {
            char text[NI_MAXHOST] = {};
            // A scoped IPv6 address is written with a suffix such as "%eth0", which
            // is_public_address cannot parse and so refuses.
            if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
        }
        ::freeaddrinfo(found);
        return addresses;
    };
}

Result<FetchedImage> fetch_image(HttpClient& http, const Resolver& resolver, const ImageFetchSettings& settings,
                                 std::string_view url, std::stop_token stop) {
    std::string current(url);
    for (int hop = 0;; ++hop) {
        const Target target = TRY(https_target(current));
        Request request;
        request.url = current;
        request.target = TransportTarget::DownloadServer;
        request.timeout = settings.timeout;
        request.max_body = settings.max_bytes;
        request.headers = {{"Accept", "image/avif,image/webp,image/png,image/jpeg,image/gif"}};
        // Handing over the addresses just checked keeps a later lookup with another answer from
        // deciding where this hop connects.
        request.connect_only = TRY(checked_addresses(resolver, settings, target.host));
        auto response = TRY(http.send(request, stop));
        if (is_redirect(response.status)) {
            const auto location = response.header("Location");
            // `hop` counts the redirects already followed: with a limit of 3, up to four requests
            // are sent, and a redirect in answer to the fourth fails.
            if (hop >= settings.max_redirects || !location || location->empty())
                return fail(error::network("image: redirection refusée"));
            current = redirect_target(current, *location);
            continue;
        }
        if (response.status != 200)
            return fail(error::network("image: réponse " + std::to_string(response.status) + " de " + target.host));
        std::string type = media_type(response);
        if (!begins_as(type, response.body))
            return fail(error::network("image: contenu refusé (" + (type.empty() ? "sans type" : type) + ")"));
        return FetchedImage{std::move(type), std::move(response.body)};
    }
}

}  // namespace tolvan::net
