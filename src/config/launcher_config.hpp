#pragma once

// The compiled-in settings of the sign-in service and the backend. Built once
// at set-up and owned by the backend client; nothing changes them at run time,
// except that dev builds let TOLVAN_DEV_BACKEND name the demo backend's address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::config {

struct LauncherConfig {
    std::string client_id;
    std::string authorize_url;
    std::string token_url;
    std::string revoke_url;
    std::string redirect_uri;
    std::vector<std::string> scopes;
    std::vector<std::pair<std::string, std::string>> tenant_channels;
    std::string base_url;

    // The compiled-in defaults (release values come from CMake cache settings).
    static LauncherConfig defaults();
};

// Where the program's services live, beside LauncherConfig: host names as
// players know them and as TLS checks them, the download host, and in dev
// builds the loopback address they resolve to.
struct ServiceSettings {
    std::string service_host;   // e.g. "api.tolvan.test"
    std::string download_host;  // e.g. "dl.tolvan.test"
    std::uint16_t port = 443;
    // "host:port:address" entries for the HTTP client (dev builds: the demo backend).
    std::vector<std::string> resolve;
    std::string adoptium_url;
    // The minisign public key launcher packages must verify against.
    std::string updater_public_key;

    static ServiceSettings defaults();
    // https://<service_host>[:port]
    std::string service_origin() const;
    std::string download_origin() const;
    // The API root the game's social mod talks to: service_origin() + "/api".
    std::string api_root() const;
};

// TOLVAN_DEV_BACKEND: "<address>[:<port>]", the address an IPv4 or a
// bracketed IPv6 literal, the port 1-65535 in decimal. Nothing for anything
// else (the compiled-in hosts are kept then).
struct BackendAddress {
    std::string ip;  // as curl's resolve entries take it (IPv6 in brackets)
    std::optional<std::uint16_t> port;
};
std::optional<BackendAddress> parse_backend_address(std::string_view text);

// Splits the scope setting at runs of white space; no empty scope.
std::vector<std::string> parse_scopes(std::string_view text);
// "vellmoor:stable, quorral:stable": pairs in order; pieces without a colon or
// with an empty side are skipped; text after a second colon is ignored.
std::vector<std::pair<std::string, std::string>> parse_tenant_channels(std::string_view text);

}  // namespace tolvan::config
