#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "fake_backend/oauth_server.hpp"
#include "fixtures/build.hpp"
#include "fixtures/game_builds.hpp"
#include "fixtures/manifest_routes.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

// The stand-in game's jar as built with the machine's JDK; without a JDK the
// build still serves, with a jar that will not run.
std::string demo_game_jar() {
    std::ifstream in(TOLVAN_DEMO_GAME_JAR, std::ios::binary);
    if (in) {
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    std::cerr << "tolvan-devserver: " << TOLVAN_DEMO_GAME_JAR << " missing; the demo build's jar will not run\n";
    return fixtures::seeded_bytes("demo game jar", 4096);
}

}  // namespace

void mount_manifests(DevServer& server) {
    auto catalog = std::make_shared<fixtures::ManifestCatalog>();
    fake::FakeBackend& api = server.api;
    catalog->set_base_url_source([&api, port = server.api_port] {
        return port > 0 ? "https://" + std::string(test_pki::kApiHost) + ":" + std::to_string(port) : api.url("");
    });
    const auto jar = demo_game_jar();
    // Builds v1 (with its pack) and v2 of each tenant; POST
    // /dev/builds/<tenant>/stable/switch?version=v2 switches a channel.
    fixtures::mount_game_builds(api.server(), catalog, {"vellmoor", "quorral"}, "stable", jar, server.build_switched,
                                {.count = server.extra_files, .bytes = server.extra_file_bytes});
    // POST /dev/builds/<tenant>/<channel>/tamper serves the latest manifest with one byte changed.
    // As strict as the real backend: the player's bearer for releases and
    // manifests, a download token it handed out for build files.
    catalog->set_download_token_source([&api] { return api.issue_download_token().token; });
    fixtures::ManifestRouteOptions options;
    options.authorize = api.oauth().bearer_guard();
    options.authorize_files = api.download_token_guard();
    options.dev_controls = true;
    options.file_bytes_per_second = server.file_bytes_per_second;
    fixtures::mount_manifest_routes(api.server(), catalog, options);
}

}  // namespace tolvan::devserver
