// The program's clients of the backend and of the file host, on one HTTP
// client as in the program, against servers that close the connections
// they keep without a word: after each answer, or once one has been idle
// for a second. Every request of a long series with gaps lands.

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "api/api.hpp"
#include "download/download.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "fixtures/build.hpp"
#include "fixtures/manifest_routes.hpp"
#include "manifest/api_backend.hpp"
#include "manifest/fetch.hpp"
#include "support/files/files.hpp"

namespace tolvan::manifest {
namespace {

using namespace std::chrono_literals;
using Closing = fake::FakeBackend::Options::Closing;

// Both files get their bytes from a seed string and a size, so the build is the same on each run.
// Only client.jar is downloaded below; the library just gives the manifest a second entry.
fixtures::SignedBuild small_build() {
    return fixtures::BuildBuilder("vellmoor", "stable", "1.0.0")
        .main_class("demo.Main")
        .client_jar("client.jar", fixtures::seeded_bytes("client", 4096))
        .library("libs/gson.jar", fixtures::seeded_bytes("gson", 2048))
        .build();
}

// Keeps a series running past a failed call: ADD_FAILURE marks the test as failed but does not
// return. `sent` goes up before the result is looked at, so the number in a message counts from 1
// and covers calls of every kind, not just those of the kind named.
struct Tally {
    int sent = 0;
    int failed = 0;
    template <typename T>
    void check(const Result<T>& r, const char* what) {
        ++sent;
        if (r) return;
        ++failed;
        ADD_FAILURE() << what << " #" << sent << ": " << r.error().display();
    }
};

// Makes five calls per step of a burst, so the closes-after-each-answer run sends 40 * 1 * 5 = 200
// calls and the idle run 3 * 12 * 5 = 180. The ASSERTs leave only this function, so a setup
// failure in one run does not keep the next from starting.
void run_clients(Closing closing, int rounds, int burst, std::chrono::milliseconds gap, const char* name) {
    SCOPED_TRACE(name);
    SystemClock clock;
    fake::FakeBackend backend({.closing = closing});
    auto catalog = std::make_shared<fixtures::ManifestCatalog>();
    fixtures::ManifestRouteOptions routes;
    routes.authorize = backend.oauth().bearer_guard();
    fixtures::mount_manifest_routes(backend.server(), catalog, routes);
    // The callback holds a reference to the local backend, so the catalog must not ask for the URL
    // once this function has returned.
    catalog->set_base_url_source([&backend] { return backend.url(""); });
    backend.server().Get("/api/v1/realtime/config", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":{"driver":"pusher","key":"k","host":"rt.tolvan.test","port":443,)"
                        R"("scheme":"https","auth_endpoint":"/broadcasting/auth","channels":{"user":"u"}}})",
                        "application/json");
    });
    backend.server().Post("/api/v1/launcher/crashes", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(backend.start());
    const auto build = small_build();
    catalog->publish("vellmoor", "stable", build);

    config::LauncherConfig config;
    config.client_id = std::string(fake::OAuthServer::kClientId);
    config.base_url = backend.url("/");
    config.token_url = backend.url("/oauth/token");
    config.revoke_url = backend.url("/oauth/token/revoke");
    auto created = api::ApiState::create(config, std::make_shared<api::SessionCell>(), backend.client_config(),
                                         api::ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
    ASSERT_TRUE(created) << created.error().display();
    auto state = *created;
    auto tokens = backend.oauth().issue("usr_0001");
    api::set_session(state->session(),
                     {"usr_0001", "ysolde", "Ysolde", tokens.access_token, tokens.refresh_token, 0, {}, ""});
    ApiBackend api_backend(*state);

    testing::TempDir temp;
    // Fetched once, before the series: its base URL and token serve all the downloads that follow.
    const auto latest = fetch_branch_latest(api_backend, "vellmoor", "stable");
    ASSERT_TRUE(latest) << latest.error().display();
    download::DownloaderSettings settings;
    settings.token_hosts = {std::string(test_pki::kApiHost)};
    // The callback answers with an error, so a download that had to fall back on it would be
    // tallied as failed instead of being rescued out of sight.
    download::Downloader downloader(
        state->client(), [](std::string_view) -> Result<std::string> { return fail(error::network("no renewal")); },
        *latest->download_base_url, latest->download_token.value_or(""), "2100-01-01T00:00:00Z", "", clock, settings);

    Tally tally;
    int file = 0;
    for (int round = 0; round < rounds; ++round) {
        // No pause before the first round: three rounds with a gap of 1300 ms sleep twice, 2.6 s
        // in all.
        if (round > 0) std::this_thread::sleep_for(gap);
        for (int k = 0; k < burst; ++k) {
            // The manifest road: latest record, manifest, signature.
            tally.check(fetch_latest_verified(api_backend, "vellmoor", "stable"), "manifest");
            tally.check(api::request(*state, "GET", "/api/v1/me"), "API GET");
            tally.check(api::request_raw(*state, "GET", "/api/v1/realtime/config"), "realtime config");
            tally.check(api::request_raw(*state, "POST", "/api/v1/launcher/crashes", nlohmann::json{{"a", 1}}),
                        "crash upload");
            // A new numbered directory for each download (0/client.jar, 1/client.jar, ...), so a
            // file left by an earlier step cannot take the place of a transfer.
            const auto dest = temp.path() / std::to_string(file++) / "client.jar";
            tally.check(downloader.fetch("client.jar", dest, build.manifest.client_jar->sha256), "download");
        }
    }
    std::cout << "[ keep-alive ] " << name << ": " << tally.sent << " calls of the program's clients, " << tally.failed
              << " failed\n";
}

TEST(KeptConnections, TheProgramsClientsLandOnServersThatCloseThemSilently) {
    // No gap is needed here, since each answer already ends its connection and the next call meets
    // a closed one.
    run_clients(Closing::AfterEachAnswer, 40, 1, 0ms, "closes after each answer");
    // The gap must stay above the server's idle limit of 1 s. The 12 steps of a burst follow each
    // other without a pause, so kept connections are used within a burst and found closed at the
    // start of the next.
    run_clients(Closing::WhenIdle, 3, 12, 1300ms, "closes connections idle for 1 s");
}

}  // namespace
}  // namespace tolvan::manifest
