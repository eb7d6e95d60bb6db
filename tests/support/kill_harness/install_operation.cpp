/*
 * Installs one fixture build from a loopback file host, either from a child's command line or
 * called directly with an InstallRun. install_arguments() and parse_install_arguments() are a pair
 * that carries the InstallRun between processes as text. run_install() puts together an HTTP
 * client that accepts the test certificates, a downloader and the install environment, then hands
 * them to install_build(). install_operation() parses, runs and turns the outcome into an exit
 * code.
 */
#include "kill_harness/install_operation.hpp"

#include <charconv>
#include <cstdio>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "fixtures/game_builds.hpp"
#include "net/http_client.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/preparation/install_build.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::kill_harness {

namespace {

net::ClientConfig loopback_client_config(std::uint16_t port) {
    net::ClientConfig config;
    config.user_agent = "TolvanLauncher/test";
    config.extra_ca_pem = test_pki::trusted().root.cert_pem;
    config.pins = {{std::string(test_pki::kDownloadHost),
                    {test_pki::trusted().leaf.spki_pin, test_pki::trusted().intermediate.spki_pin}}};
    // A curl resolve entry, host:port:address: the URL and the certificate check keep the host
    // name while the connection goes to 127.0.0.1.
    config.resolve = {std::string(test_pki::kDownloadHost) + ":" + std::to_string(port) + ":127.0.0.1"};
    return config;
}

}  // namespace

// The order must match parse_install_arguments(). A run of v1 on port 8443 without a pack becomes
// root, "8443", "v1", "-", where the dash keeps the count at four.
std::vector<std::string> install_arguments(const InstallRun& run) {
    return {run.root.string(), std::to_string(run.port), run.version, run.pack ? run.pack_sha256 : "-"};
}

std::optional<InstallRun> parse_install_arguments(const std::vector<std::string>& args) {
    if (args.size() != 4) return std::nullopt;
    InstallRun run;
    run.root = args[0];
    const auto& port = args[1];
    // The target is 16 bits wide, so from_chars reports a number above 65535 as an error instead
    // of wrapping it.
    if (std::from_chars(port.data(), port.data() + port.size(), run.port).ec != std::errc()) return std::nullopt;
    run.version = args[2];
    if (run.version != "v1" && run.version != "v2") return std::nullopt;
    run.pack = args[3] != "-";
    if (run.pack) run.pack_sha256 = args[3];
    return run;
}

// The downloader, the locks and the refused files are local to the call, so a repeated run does
// not take them over from the one before; it does find what that run left under run.root.
Result<std::filesystem::path> run_install(const InstallRun& run, const fixtures::GameBuildSet& builds) {
    SystemClock clock;
    auto http = net::make_curl_client(loopback_client_config(run.port), clock);
    if (!http) return fail(std::move(http.error()));
    const auto& build = run.version == "v1" ? builds.v1 : builds.v2;
    // Port 8443 and v2 give a base ending in ":8443/v2/". The final slash is needed because
    // "renew" and the pack's path are appended directly.
    const std::string base =
        "https://" + std::string(test_pki::kDownloadHost) + ":" + std::to_string(run.port) + "/" + run.version + "/";
    download::DownloaderSettings settings;
    settings.token_hosts = {std::string(test_pki::kDownloadHost)};
    // Every fixture file fits the default gathering size, which would leave
    // nothing on disk for a kill in mid-file to resume.
    settings.partial_gather_bytes = 4096;
    // The callback returns an error, so a renewal requested through it fails rather than yielding
    // a new token.
    download::Downloader downloader(
        *http, [](std::string_view) -> Result<std::string> { return fail(error::runtime("no renewal in this test")); },
        base, kInstallToken, "2100-01-01T00:00:00Z", base + "renew", clock, settings);
    std::optional<runtime::preparation::PackSource> pack;
    if (run.pack)
        pack =
            runtime::preparation::PackSource{std::nullopt, base + "pack/stable.pack.tar.gz", run.pack_sha256, "tar.gz"};

    ContentRoot content(run.root);
    runtime::install::ChannelLocks locks;
    runtime::install::RefusedFiles refused;
    platform::SystemFileOps files;
    runtime::preparation::InstallEnvironment env{content, locks, refused, files, clock};
    return runtime::preparation::install_build(env, [](const runtime::preparation::InstallProgress&) {}, build.manifest,
                                               downloader, pack, {});
}

int install_operation(const std::vector<std::string>& args) {
    const auto run = parse_install_arguments(args);
    if (!run) {
        std::fprintf(stderr, "install: expected <root> <port> <v1|v2> <pack sha256|->\n");
        return 2;
    }
    const auto installed = run_install(*run, fixtures::make_game_builds());
    if (!installed) {
        std::fprintf(stderr, "install failed: %s\n", installed.error().display().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tolvan::kill_harness
