/*
 * Builds the compiled-in settings and parses their text forms. LauncherConfig::defaults takes its
 * origin from ServiceSettings::defaults, so the OAuth URLs and the base URL share one host and
 * port, including a port set through the dev variable. The parsers differ on bad input:
 * parse_backend_address refuses the whole text, while parse_tenant_channels skips the bad piece
 * and goes on.
 */
#include "config/launcher_config.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "core/text.hpp"

namespace tolvan::config {

std::optional<BackendAddress> parse_backend_address(std::string_view text) {
    // inet_pton reads a C string and stops at the first NUL, so without this check an address
    // followed by a NUL and other text would pass.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    BackendAddress out;
    std::string_view host = text;
    std::string_view port;
    // The brackets tell the address's own colons from the port's: "[::1]:8443" gives host "::1",
    // port "8443" and ip "[::1]".
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            // Refused here because further down an empty port means that none was given.
            if (port.empty()) return std::nullopt;
        }
        in6_addr v6{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
        out.ip = "[" + std::string(host) + "]";
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        in_addr v4{};
        if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return std::nullopt;
        out.ip = std::string(host);
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Parsed as unsigned so that 70000 meets the range check instead of wrapping to 4464 in
        // the cast; the end check refuses "80x".
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

std::vector<std::string> parse_scopes(std::string_view text) {
    std::vector<std::string> out;
    for (const auto piece : split_unicode_space(text)) out.emplace_back(piece);
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_tenant_channels(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = trim_unicode(text.substr(0, comma));
        const auto colon = piece.find(':');
        if (colon != std::string_view::npos) {
            const auto tenant = trim_unicode(piece.substr(0, colon));
            auto rest = piece.substr(colon + 1);
            // Without a second colon find gives npos and substr takes all that is left. "a:b:c, d,
            // :e" yields only the pair a and b.
            const auto channel = trim_unicode(rest.substr(0, rest.find(':')));
            if (!tenant.empty() && !channel.empty()) out.emplace_back(tenant, channel);
        }
        // Must come before the next substr: npos + 1 is 0, which would give the same text again
        // and never end the loop.
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return out;
}

ServiceSettings ServiceSettings::defaults() {
    ServiceSettings s;
    s.service_host = build::kServiceHost;
    s.download_host = build::kDownloadHost;
    s.port = build::kServicePort;
    s.adoptium_url = build::kAdoptiumUrl;
    s.updater_public_key = build::kUpdaterPublicKey;
#ifdef TOLVAN_DEV
    // The demo backend listens on loopback; the launcher still names the
    // service hosts so TLS checks them against the demo certificates.
    const char* setting = std::getenv("TOLVAN_DEV_BACKEND");
    // getenv answers null for an unset variable, and a string_view must not be built from null.
    if (const auto address = parse_backend_address(setting ? setting : "")) {
        // The port is settled first because the resolve entries and the URL below are built from
        // it; curl applies an entry only to its exact host and port.
        if (address->port) s.port = *address->port;
        s.resolve = {fmt::format("{}:{}:{}", s.service_host, s.port, address->ip),
                     fmt::format("{}:{}:{}", s.download_host, s.port, address->ip)};
        s.adoptium_url = fmt::format("https://{}:{}/adoptium", s.download_host, s.port);
    }
#endif
    return s;
}

std::string ServiceSettings::service_origin() const {
    // 443 is the default port of https and is left out; port 8443 would append ":8443".
    return port == 443 ? "https://" + service_host : fmt::format("https://{}:{}", service_host, port);
}

std::string ServiceSettings::api_root() const { return service_origin() + "/api"; }

std::string ServiceSettings::download_origin() const {
    return port == 443 ? "https://" + download_host : fmt::format("https://{}:{}", download_host, port);
}

LauncherConfig LauncherConfig::defaults() {
    const auto services = ServiceSettings::defaults();
    const auto origin = services.service_origin();
    LauncherConfig c;
    c.client_id = build::kOAuthClientId;
    c.authorize_url = origin + "/oauth/authorize";
    c.token_url = origin + "/oauth/token";
    c.revoke_url = origin + "/oauth/token/revoke";
    c.redirect_uri = "tolvan://auth/callback";
    c.scopes = parse_scopes(
        "profile:read profile:write launcher:report-crash friends:read friends:write session:create games:read");
    c.tenant_channels = parse_tenant_channels(build::kTenantChannels);
    c.base_url = origin;
    return c;
}

}  // namespace tolvan::config
