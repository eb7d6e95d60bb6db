// The verified-manifest road over real HTTPS on loopback: the backend client
// (pinned curl client, session, refresh gate), the fake backend with the
// manifest routes, builds signed by the fixture generator.

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "fixtures/build.hpp"
#include "fixtures/manifest_routes.hpp"
#include "manifest/api_backend.hpp"
#include "manifest/fetch_command.hpp"
#include "manifest/key_cache.hpp"

namespace tolvan::manifest {
namespace {

using namespace std::chrono_literals;

// Has to match the slug, branch and version given to demo_build(), because the tests script and
// count requests by this exact path.
constexpr const char* kManifestPath = "/builds/vellmoor/stable/1.0.0/manifest.json";

// Fills in a Java requirement, JVM arguments, a library, a mod and assets, so the comparison of
// the whole JSON in the first test covers these parts of a manifest too. The seeded bytes make it
// the same build each time.
fixtures::SignedBuild demo_build() {
    manifest::JavaRequirement java;
    java.major = 17;
    java.vendor = "temurin";
    java.min_version = "17.0.0";
    return fixtures::BuildBuilder("vellmoor", "stable", "1.0.0")
        .main_class("demo.Main")
        .java(java)
        .jvm_args({"-Xss1M"})
        .client_jar("client.jar", fixtures::seeded_bytes("client", 256))
        .library("libs/gson.jar", fixtures::seeded_bytes("gson", 128))
        .mod("chat", "mods/chat.jar", fixtures::seeded_bytes("chat", 64))
        .assets("assets/index.json", {{"icon.png", fixtures::seeded_bytes("icon", 16)}})
        .build();
}

// Gives each test a started backend with one published build and a signed-in client state. The
// routes are mounted before the server starts, and the session is set last, because its tokens
// come from the backend's own OAuth server.
class ManifestFetchOverHttps : public ::testing::Test {
protected:
    // The scale reaches the clock before SetUp hands that clock to ApiState, so a derived fixture
    // can speed up the deadlines without repeating the setup.
    explicit ManifestFetchOverHttps(double clock_scale = 1.0) : clock(clock_scale) {}

    void SetUp() override {
        // The guard must be in `routes` before they are mounted on the next line; it makes the
        // manifest routes ask for a bearer token this OAuth server knows.
        routes.authorize = backend.oauth().bearer_guard();
        fixtures::mount_manifest_routes(backend.server(), catalog, routes);
        catalog->set_base_url_source([this] { return backend.url(""); });
        ASSERT_TRUE(backend.start());
        catalog->publish("vellmoor", "stable", build, publish_options);
        config::LauncherConfig config;
        config.client_id = std::string(fake::OAuthServer::kClientId);
        config.base_url = backend.url("/");
        config.token_url = backend.url("/oauth/token");
        config.revoke_url = backend.url("/oauth/token/revoke");
        auto created = api::ApiState::create(config, std::make_shared<api::SessionCell>(), backend.client_config(),
                                             api::ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
        ASSERT_TRUE(created) << created.error().display();
        state = *created;
        // Issued directly, not through the token endpoint, so token_requests() still reads 0 when
        // a test begins and a later count of 1 means one refresh.
        auto tokens = backend.oauth().issue("usr_0001");
        api::set_session(state->session(),
                         {"usr_0001", "ysolde", "Ysolde", tokens.access_token, tokens.refresh_token, 0, {}, ""});
    }

    // Members are destroyed in reverse order, so `state`, declared last, goes before the backend
    // it talks to and the clock it was created with.
    SystemClock clock;
    fake::FakeBackend backend;
    std::shared_ptr<fixtures::ManifestCatalog> catalog = std::make_shared<fixtures::ManifestCatalog>();
    fixtures::ManifestRouteOptions routes;
    fixtures::SignedBuild build = demo_build();
    fixtures::PublishOptions publish_options;
    std::shared_ptr<api::ApiState> state;
};

TEST_F(ManifestFetchOverHttps, AnswersTheVerifiedManifest) {
    const auto answer = manifest_fetch_verify(*state, "vellmoor", "stable");
    ASSERT_TRUE(answer) << answer.error().display();
    // Compares the whole document, so a field lost or altered between the signed bytes and the
    // answer shows up here.
    EXPECT_EQ(answer->dump(), build.manifest.write_json().dump());
    EXPECT_EQ((*answer)["runtime"]["java"]["major"], 17);

    // The manifest and signature went to the service host with the bearer.
    const auto gets = backend.requests("GET", kManifestPath);
    // Exactly one request also shows that the token from SetUp was accepted at once, with no
    // refresh and retry.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_TRUE(gets[0].header("authorization").starts_with("Bearer "));
    EXPECT_EQ(gets[0].header("accept"), "*/*");
}

TEST_F(ManifestFetchOverHttps, OneChangedByteIsAnInvalidSignature) {
    std::string tampered = build.manifest_bytes;
    // The search includes the opening quote, so +1 lands on the digit: "1.0.0" becomes "2.0.0".
    // The length stays the same and the JSON still parses, which leaves the signature as the thing
    // that fails. The quote also keeps the Java version "17.0.0" from matching.
    tampered[tampered.find("\"1.0.0\"") + 1] = '2';
    fixtures::PublishOptions options;
    options.served_manifest = tampered;
    // Only the served bytes differ. `build` itself is unchanged, so its signature still belongs to
    // the original manifest.
    catalog->publish("vellmoor", "stable", build, options);
    ApiBackend api_backend(*state);
    const auto answer = manifest_fetch_verify(api_backend, "vellmoor", "stable");
    ASSERT_FALSE(answer);
    EXPECT_STREQ(answer.error().kind(), "invalid_signature");
}

TEST_F(ManifestFetchOverHttps, TamperedLatestManifestIsRefused) {
    ASSERT_TRUE(catalog->tamper_latest_manifest("vellmoor", "stable"));
    const auto answer = manifest_fetch_verify(*state, "vellmoor", "stable");
    ASSERT_FALSE(answer);
    EXPECT_STREQ(answer.error().kind(), "invalid_signature");
    // Publishing the untouched build again and fetching it with the same state shows that the
    // refusal left nothing behind that blocks a later good manifest.
    catalog->publish("vellmoor", "stable", build);
    EXPECT_TRUE(manifest_fetch_verify(*state, "vellmoor", "stable"));
}

TEST_F(ManifestFetchOverHttps, A401IsRefreshedOnceAndRetried) {
    // Only the first request for the manifest gets the 401; the second reaches the real route,
    // which checks the new bearer itself.
    backend.script_nth("GET", kManifestPath, 1, {.status = 401, .body = R"({"error":"invalid_token"})"});
    ApiBackend api_backend(*state);
    const auto verified = fetch_latest_verified(api_backend, "vellmoor", "stable");
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_EQ(verified->raw, build.manifest_bytes);
    EXPECT_EQ(backend.count("GET", kManifestPath), 2u);
    EXPECT_EQ(backend.oauth().token_requests(), 1);
    const auto gets = backend.requests("GET", kManifestPath);
    // Differing headers prove that the retry carried the refreshed token and did not repeat the
    // rejected one.
    EXPECT_NE(gets[0].header("authorization"), gets[1].header("authorization"));
}

TEST_F(ManifestFetchOverHttps, TwoUnauthorizedAnswersEndAfterTwoRequests) {
    // Unlike script_nth above, this answer stays in place for each request, so the token obtained
    // by the refresh is turned down as well.
    backend.script("GET", kManifestPath, {.status = 401, .body = R"({"error":"invalid_token"})"});
    ApiBackend api_backend(*state);
    const auto verified = fetch_latest_verified(api_backend, "vellmoor", "stable");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(), "auth error: 401 after refresh: token rejected");
    // One request with the old token and one after the refresh. A third would mean that the client
    // keeps refreshing against a server that will not accept it.
    EXPECT_EQ(backend.count("GET", kManifestPath), 2u);
}

TEST_F(ManifestFetchOverHttps, LatestReleaseRecord) {
    const auto latest = fetch_branch_latest(*state, "vellmoor", "stable");
    ASSERT_TRUE(latest) << latest.error().display();
    EXPECT_EQ(latest->version, "1.0.0");
    // The base URL carries the backend's own address, which shows that the catalog's URL source
    // was used for the record.
    EXPECT_EQ(latest->download_base_url, backend.url("/builds/vellmoor/stable/1.0.0/files"));
    EXPECT_EQ(latest->download_token, "dl-token-1");
}

TEST_F(ManifestFetchOverHttps, KeySetFromTheBackend) {
    ManualClock manual;
    KeyCache cache(manual);
    ApiBackend api_backend(*state);
    const auto key = cache.find_key(api_backend, "manifest-signing");
    ASSERT_TRUE(key) << key.error().display();
    // The key served by the backend must equal the one built into the program, byte for byte.
    EXPECT_EQ(key->bytes, pinned_signing_key()->bytes);
}

class ManifestFetchDeadline : public ManifestFetchOverHttps {
protected:
    // 1000 times faster: the 30 s deadline passes in 30 ms of real time.
    ManifestFetchDeadline() : ManifestFetchOverHttps(1000.0) {}
};

TEST_F(ManifestFetchDeadline, ASilentSignatureHostTimesOut) {
    backend.set_send_date(false);
    // The 400 ms are real time, more than ten times the 30 ms in which the deadline passes at this
    // scale, so the answer comes too late even on a slow machine.
    backend.script("GET", "/builds/vellmoor/stable/1.0.0/manifest.sig",
                   {.status = 200, .body = build.signature.plain, .delay = 400ms});
    ApiBackend api_backend(*state);
    const auto verified = fetch_latest_verified(api_backend, "vellmoor", "stable");
    ASSERT_FALSE(verified);
    // A transport error and not an invalid signature: a signature that never came must not be
    // reported as a wrong one.
    EXPECT_TRUE(verified.error().is<errors::Transport>()) << verified.error().display();
}

TEST_F(ManifestFetchOverHttps, ManifestAboveTheCapIsRefused) {
    ApiBackend api_backend(*state);
    FetchLimits limits;
    // Half of the manifest's own size, so the cap is exceeded however the demo build changes.
    limits.manifest_max_bytes = build.manifest_bytes.size() / 2;
    const auto verified = fetch_latest_verified(api_backend, *pinned_signing_key(), "vellmoor", "stable", limits);
    ASSERT_FALSE(verified);
    // The fetch must stop at the oversized manifest; no request for its signature may follow.
    EXPECT_EQ(backend.count("GET", "/builds/vellmoor/stable/1.0.0/manifest.sig"), 0u);
}

}  // namespace
}  // namespace tolvan::manifest
