/*
 * Follows single API calls from the launcher to the fake backend and back. On the way out the
 * tests check headers, the bearer token, the method and the deadline; on the way back they check
 * how status and body become a JSON value or a typed error. send_json and send_with_body return
 * the answer without judging its status, request maps it to a value or an error, and request_raw
 * hands even a 503 back as a value. Most tests script an answer for a path, make one call and then
 * read the backend's records or the log.
 */
#include "api_fixture.hpp"

namespace tolvan::api::testing {
namespace {

using namespace std::chrono_literals;

class SendTest : public ApiFixture {
protected:
    // Real time is enough here, since no test steps the clock; the deadline test builds its own
    // faster one.
    SendTest() : ApiFixture(clock) {}
    SystemClock clock;
};

TEST_F(SendTest, CarriesLauncherHeadersAndBearerOnlyWithASession) {
    // The backend refuses this call for lack of a session, yet there is a value: send_json reports
    // failures to get an answer, not bad statuses.
    auto anonymous = send_json(*api, "GET", "/api/v1/me", std::nullopt);
    ASSERT_TRUE(anonymous.has_value()) << anonymous.error().display();
    auto first = backend.requests("GET", "/api/v1/me").at(0);
    EXPECT_EQ(first.header("Accept"), "application/json");
    EXPECT_EQ(first.header("X-Tolvan-Launcher-Version"), "0.1.197");
    EXPECT_EQ(first.header("X-Tolvan-Launcher-Platform"), "linux-x86_64");
    EXPECT_EQ(first.header("User-Agent"), "TolvanLauncher/0.1.197");
    EXPECT_FALSE(first.has_header("Authorization"));
    // A request without a body names no content type.
    EXPECT_FALSE(first.has_header("Content-Type"));

    const auto session = sign_in();
    auto me = request(*api, "GET", "/api/v1/me");
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_EQ((*me)["handle"], "ysolde");
    // Index 1, because the anonymous call above is also on record for this path.
    auto second = backend.requests("GET", "/api/v1/me").at(1);
    EXPECT_EQ(second.header("Authorization"), "Bearer " + session.access_token);

    // Extra headers are added to the usual ones, and the body is sent as raw bytes under the
    // content type given, not as JSON.
    auto posted = send_with_body(*api, "POST", "/api/v1/upload", {{"X-Tolvan-Upload-Filename", "a.png"}}, "PNG",
                                 "image/png", std::nullopt);
    ASSERT_TRUE(posted.has_value());
    auto upload = backend.requests("POST", "/api/v1/upload").at(0);
    EXPECT_EQ(upload.header("Content-Type"), "image/png");
    EXPECT_EQ(upload.header("X-Tolvan-Upload-Filename"), "a.png");
    EXPECT_EQ(upload.body, "PNG");
}

TEST_F(SendTest, TokenNeverLeavesForAnotherHostOrPlainHttp) {
    // Real servers that record what reaches them: another host, named by a
    // path that turns the service's name into user information, and the
    // service configured over plain http.
    fake::FakeBackend other;
    // Without a certificate chain this backend speaks plain http.
    fake::FakeBackend plain({.chain = nullptr});
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(plain.start());
    const auto session = sign_in();
    struct Case {
        const char* name;
        std::string base_url;
        std::string path;
        fake::FakeBackend* reached;
    };
    const Case cases[] = {
        {"another host", backend.url("/"), "@java.tolvan.test:" + std::to_string(other.port()) + "/x", &other},
        {"plain http", plain.url("/"), "/api/v1/me", &plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto net_config = backend.client_config();
        // Lets the client find the test host names of both extra servers; without these entries
        // the request would fail before reaching the server that records it.
        for (const auto& entry : other.resolve()) net_config.resolve.push_back(entry);
        for (const auto& entry : plain.resolve()) net_config.resolve.push_back(entry);
        config::LauncherConfig config;
        config.client_id = std::string(fake::OAuthServer::kClientId);
        config.base_url = c.base_url;
        config.token_url = backend.url("/oauth/token");
        config.revoke_url = backend.url("/oauth/token/revoke");
        // The base address is part of the configuration given at creation, so each case needs an
        // ApiState of its own.
        auto state = ApiState::create(config, std::make_shared<SessionCell>(), net_config,
                                      ApiIdentity{"0.1.197", "linux-x86_64"}, clock);
        ASSERT_TRUE(state.has_value()) << state.error().display();
        // The state must hold a real token, or there would be nothing that could leak. The answer
        // to the call does not matter, just what the server received.
        set_session((*state)->session(), session);
        (void)send_json(**state, "GET", c.path, std::nullopt);
        const auto received = c.reached->requests();
        ASSERT_EQ(received.size(), 1u) << "the request must reach the recording server";
        // (curl turns the user information into Basic credentials: no secret.)
        EXPECT_FALSE(received[0].header("Authorization").starts_with("Bearer")) << received[0].header("Authorization");
        // Searches every header value, so the token is also found under another name or scheme.
        for (const auto& [name, value] : received[0].headers)
            EXPECT_EQ(value.find(session.access_token), std::string::npos) << name;
    }
}

// A space is not allowed in an HTTP method. The call is refused before a connection is used, so
// the backend has nothing on record.
TEST_F(SendTest, InvalidMethodSendsNothing) {
    auto r = send_json(*api, "GE T", "/api/v1/me", std::nullopt);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<errors::Network>());
    EXPECT_EQ(r.error().as<errors::Network>()->text, "méthode HTTP invalide: GE T");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SendTest, DeadlineFollowsBodySize) {
    // 200× faster: 30 s deadlines pass in 150 ms, 600 s in 3 s.
    SystemClock fast(200.0);
    // The fixture's own state runs on an unscaled clock, so a second one is built with the same
    // configuration and identity.
    auto scaled = ApiState::create(api->config(), std::make_shared<SessionCell>(), backend.client_config(),
                                   api->identity(), fast);
    ASSERT_TRUE(scaled.has_value());
    // Warm the connection so the handshake does not count against the deadlines.
    ASSERT_TRUE((*scaled)->client()->send({.url = backend.url("/"), .timeout = 3600s}).has_value());
    // 600 ms of real delay are 120 s on the fast clock: too long for a 30 s deadline, well within
    // one of 600 s.
    backend.script("POST", "/api/v1/slow", {.body = "{}", .delay = 600ms});
    struct Case {
        const char* name;
        std::size_t size;
        bool in_time;
    };
    // The limit is inclusive: a body of exactly 64 KiB still has the short deadline, one byte more
    // gets the long one.
    const Case cases[] = {{"65536 bytes: 30 s", 65'536, false}, {"65537 bytes: 600 s", 65'537, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send_with_body(**scaled, "POST", "/api/v1/slow", {}, std::string(c.size, 'x'),
                                "application/octet-stream", std::nullopt);
        if (c.in_time) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->status, 200);
        } else {
            ASSERT_FALSE(r.has_value());
            ASSERT_TRUE(r.error().is<errors::Transport>()) << r.error().display();
            // An elapsed deadline is reported as a slow connection, apart from other transport
            // failures.
            EXPECT_EQ(r.error().as<errors::Transport>()->failure.klass, TransportClass::Slow);
        }
    }
}

TEST_F(SendTest, StatusesMapToErrors) {
    struct Case {
        const char* name;
        std::string path;
        fake::Answer answer;
        const char* kind;
        // Compared just for errors of type Http; the other kinds carry no delay.
        std::optional<std::uint64_t> retry;
    };
    // Refusals on a branch path have meanings of their own: here 404 is a missing version and a
    // reserved 403 a reserved branch, while elsewhere the same answers are a plain http error and
    // a forbidden channel.
    const std::string branch = "/api/v1/games/vellmoor/branches/stable/latest";
    // A known code in the body outranks status and path: launcher_outdated wins over 500, and
    // account_banned over the branch rule. A 426 means outdated even with an empty body. A
    // negative Retry-After is dropped, not read as a number.
    const Case cases[] = {
        {"404 on a branch", branch, {.status = 404}, "version_missing", std::nullopt},
        {"404 elsewhere", "/api/v1/me/x", {.status = 404}, "http", std::nullopt},
        {"403 reserved branch",
         branch,
         {.status = 403, .body = R"({"message":"Missing permission 'launcher.beta'"})"},
         "branch_reserved",
         std::nullopt},
        {"403 reserved message elsewhere",
         "/api/v1/me/x",
         {.status = 403, .body = R"({"message":"Missing permission 'launcher.beta'"})"},
         "channel_forbidden",
         std::nullopt},
        {"500 outdated code",
         "/api/v1/me/x",
         {.status = 500, .body = R"({"code":"launcher_outdated"})"},
         "launcher_outdated",
         std::nullopt},
        {"426 empty", "/api/v1/me/x", {.status = 426}, "launcher_outdated", std::nullopt},
        {"429 with delay", "/api/v1/me/x", {.status = 429, .headers = {{"Retry-After", "120"}}}, "rate_limited", 120},
        {"503", "/api/v1/me/x", {.status = 503, .headers = {{"Retry-After", "-5"}}}, "server_down", std::nullopt},
        {"ban on a branch",
         branch,
         {.status = 403, .body = R"({"code":"account_banned"})"},
         "account_banned",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share a path, so each script replaces the one before it.
        backend.script("GET", c.path, c.answer);
        auto r = request(*api, "GET", c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_STREQ(r.error().kind(), c.kind);
        if (const auto* http = r.error().as<errors::Http>()) {
            EXPECT_EQ(http->retry_after, c.retry);
            // The six-character code shown with the error is also written to the log, so a
            // reported code leads to its log line.
            EXPECT_EQ(http->support_code.size(), 6u);
            EXPECT_TRUE(logs->contains("trace=" + http->support_code));
        }
    }
}

// Text fields are trimmed, and one that ends up empty counts as absent: two spaces give no reason,
// ` social ` gives `social`. An expires_at that is a number instead of text is ignored without
// losing the rest of the ban.
TEST_F(SendTest, BanCarriesTrimmedDetails) {
    backend.script(
        "GET", "/api/v1/me/x",
        {.status = 403,
         .body = R"({"error":"account_banned","reason":"  ","scope":" social ","message":"Banni","expires_at":5})"});
    auto r = request(*api, "GET", "/api/v1/me/x");
    ASSERT_FALSE(r.has_value());
    const auto* ban = r.error().as<errors::AccountBanned>();
    ASSERT_NE(ban, nullptr);
    EXPECT_EQ(ban->ban->reason, std::nullopt);
    EXPECT_EQ(ban->ban->scope, "social");
    EXPECT_EQ(ban->ban->message, "Banni");
    EXPECT_EQ(ban->ban->expires_at, std::nullopt);
    EXPECT_TRUE(logs->contains("refus de sanction rendu au joueur"));
    // The answer has no such field, and the log marks that with a question mark.
    EXPECT_TRUE(logs->contains("public_reason_code=?"));
}

// A 204 has no content and becomes JSON null. A 200 that holds just spaces is not taken for empty;
// it fails as invalid JSON.
TEST_F(SendTest, SuccessBodies) {
    backend.script("GET", "/api/v1/empty", {.status = 204});
    backend.script("GET", "/api/v1/spaces", {.status = 200, .body = "   "});
    auto empty = request(*api, "GET", "/api/v1/empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->is_null());
    auto spaces = request(*api, "GET", "/api/v1/spaces");
    ASSERT_FALSE(spaces.has_value());
    EXPECT_STREQ(spaces.error().kind(), "json");
}

TEST_F(SendTest, RawAnswersAnyStatus) {
    backend.script("GET", "/api/v1/x", {.status = 503, .body = "indisponible"});
    // Counted beforehand, so the checks below measure just what each call adds: one line for the
    // 503, none for the 200.
    const int before = logs->count("requête API en échec (transport brut)");
    auto r = request_raw(*api, "GET", "/api/v1/x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    // Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(r->to_json().dump(), R"({"status":503,"ok":false,"body_text":"indisponible"})");
    EXPECT_EQ(logs->count("requête API en échec (transport brut)"), before + 1);
    backend.script("GET", "/api/v1/x", {.status = 200, .body = "ok"});
    ASSERT_TRUE(request_raw(*api, "GET", "/api/v1/x").has_value());
    EXPECT_EQ(logs->count("requête API en échec (transport brut)"), before + 1);
}

}  // namespace
}  // namespace tolvan::api::testing
