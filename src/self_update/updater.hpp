#pragma once

// The launcher's updater: asks the release endpoint whether a newer launcher
// exists, downloads a release's package and checks its minisign signature.
// One Updater is built per pass or command, so a sign-in in between is seen.
//
// Release description (JSON, status 200; 204 means no release):
//   {"version": "0.2.0", "notes": "...", "mandatory": true,
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>",
//                                   "glibc": "2.34", "glibcxx": "3.4.30",
//                                   "needs": ["libgtk-3.so.0", ...]}}}
// "glibc" (the newest glibc symbol version the program uses), "glibcxx"
// (the newest GLIBCXX_ version it needs of libstdc++) and "needs" (the
// shared libraries it links) are optional: a release that names them is
// offered only to a system that has that glibc, that libstdc++ level and
// every such library, so a program built for a newer Debian is never
// switched to on an older one.
// The bearer header goes only to https URLs on the service host, never to a
// package host and never across a redirect.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "net/http_client.hpp"
#include "self_update/minisign.hpp"

namespace tolvan::self_update {

inline constexpr std::string_view kEndpointPath =
    "/api/v1/launcher/releases/latest?platform={{target}}&arch={{arch}}&current_version={{current_version}}";
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

// The running glibc's version ("2.36").
std::string host_glibc_version();
// The newest GLIBCXX_ version ("3.4.30") the libstdc++ this program runs on
// defines; empty when none is loaded or its definitions do not read.
std::string host_glibcxx_version();
// Whether the program links a library of that name now, or one lies in a
// folder of the system's library path (the multiarch and plain lib folders).
bool host_has_library(std::string_view soname);

struct UpdaterConfig {
    // https://<service host>[:port] followed by kEndpointPath.
    std::string endpoint;
    std::string service_host;
    // The minisign public key setting.
    std::string public_key;
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::uint64_t max_package = kMaxPackageBytes;
    // What this system offers a new version's program: its glibc version,
    // its libstdc++ level, and whether a shared library of that name is
    // there. The running system's unless a test gives its own.
    std::string glibc = host_glibc_version();
    std::string glibcxx = host_glibcxx_version();
    std::function<bool(std::string_view soname)> has_library = host_has_library;
};

struct Release {
    std::string version;
    std::optional<std::string> notes;
    nlohmann::json raw;
    std::string url;
    std::string signature;
};

// The name this platform's package of `version` is signed under
// ("tolvan-launcher-0.2.0-linux-x86_64.tar.gz").
std::string package_file_name(std::string_view version, const UpdaterConfig& config);

// Only the JSON literal true at the top level counts.
bool is_mandatory(const nlohmann::json& raw);

// Versions are dotted numbers with an optional "-label"; they name folders, so
// anything else is refused.
bool valid_version(std::string_view version);
// Compares numerically part by part; a labelled version sorts before the same
// unlabelled one. Both must be valid.
int compare_versions(std::string_view a, std::string_view b);

struct DownloadCallbacks {
    // Each chunk's length and the Content-Length when readable.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    // The last chunk has arrived; the signature is checked next.
    std::function<void()> on_finished;
};

class Updater {
public:
    Updater(std::shared_ptr<net::HttpClient> http, UpdaterConfig config, PublicKey key, net::Headers headers);

    // Builds from the configuration; fails when the key setting is unreadable.
    [[nodiscard]] static Result<Updater> build(std::shared_ptr<net::HttpClient> http, UpdaterConfig config,
                                               std::optional<std::string> bearer);

    // None: no newer release.
    [[nodiscard]] Result<std::optional<Release>> check() const;
    // The package bytes, signature checked against the release's version.
    [[nodiscard]] Result<std::string> download(const Release& release, const DownloadCallbacks& callbacks = {}) const;
    // Whether `bytes` are the package of `release`: its signature verifies
    // over them and its trusted comment names the release's version and this
    // platform's package file.
    [[nodiscard]] Result<void> verify_package(const Release& release, std::string_view bytes) const;

    const UpdaterConfig& config() const { return m_config; }

private:
    net::Request request_for(const std::string& url) const;
    Result<net::Response> fetch(std::string url, net::BodySink& sink, std::uint64_t max_body) const;

    std::shared_ptr<net::HttpClient> m_http;
    UpdaterConfig m_config;
    PublicKey m_key;
    net::Headers m_headers;
};

}  // namespace tolvan::self_update
