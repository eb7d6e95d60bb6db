// The fake backend refuses what the real backend refuses, and its controls
// do what the tests built on them expect.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "net/http_client.hpp"

namespace tolvan {
namespace {

class FakeBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        client = net::make_curl_client(backend.client_config(), clock).value();
        tokens = backend.oauth().issue("usr_0001");
    }

    net::Response send(std::string method, std::string path, net::Headers headers = {}, std::string body = {}) {
        auto sent = client->send(
            {.method = std::move(method), .url = backend.url(path), .headers = std::move(headers), .body = std::move(body)});
        EXPECT_TRUE(sent.has_value()) << sent.error().display();
        return sent ? *sent : net::Response{};
    }
    net::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    SystemClock clock;
    fake::FakeBackend backend;
    std::shared_ptr<net::HttpClient> client;
    fake::IssuedTokens tokens;
};

TEST_F(FakeBackendTest, AccountRoutesRefuseRequestsWithoutAValidBearer) {
    backend.server().Get("/api/v1/me/later-route", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    const auto other = backend.oauth().issue("usr_0001");
    struct Case {
        const char* name;
        net::Headers headers;
    };
    const Case cases[] = {
        {"no header", {}},
        {"empty bearer", {{"Authorization", "Bearer "}}},
        {"unknown token", bearer("h.e30.s")},
        {"other scheme", {{"Authorization", "Basic " + tokens.access_token}}},
        {"refresh token as bearer", bearer(tokens.refresh_token)},
    };
    for (const char* path : {"/api/v1/me", "/api/v1/me/later-route"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            const auto answer = send("GET", path, c.headers);
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.body, R"({"error":"invalid_token"})");
            EXPECT_TRUE(answer.header("WWW-Authenticate").value_or("").starts_with("Bearer"));
        }
        SCOPED_TRACE(path);
        EXPECT_EQ(send("GET", path, bearer(other.access_token)).status, 200);
    }

    // A revoked and an expired token stop working at once.
    send("POST", "/oauth/token/revoke", {{"Content-Type", "application/x-www-form-urlencoded"}},
         "token=" + other.access_token + "&client_id=" + std::string(fake::OAuthServer::kClientId));
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(other.access_token)).status, 401);
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(tokens.access_token)).status, 200);
    backend.oauth().expire_access_tokens();
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(tokens.access_token)).status, 401);
}

TEST_F(FakeBackendTest, UnauthorizedOnceAnswersTheNamedRouteOnceThenTheRouteAgain) {
    backend.unauthorized_once("GET", "/api/v1/me");
    // Another route, and another method on the same path, are not touched.
    EXPECT_EQ(send("GET", "/").status, 200);
    EXPECT_EQ(send("POST", "/api/v1/me", bearer(tokens.access_token)).status, 404);

    const auto refused = send("GET", "/api/v1/me", bearer(tokens.access_token));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"invalid_token"})");
    const auto again = send("GET", "/api/v1/me", bearer(tokens.access_token));
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.body.find(R"("id":"usr_0001")"), std::string::npos);

    // Queued: two controls answer the next two requests; a 401 on a route
    // without a bearer check works the same.
    backend.unauthorized_once("GET", "/");
    backend.unauthorized_once("GET", "/");
    EXPECT_EQ(send("GET", "/").status, 401);
    EXPECT_EQ(send("GET", "/").status, 401);
    EXPECT_EQ(send("GET", "/").status, 200);
    EXPECT_EQ(backend.count("GET", "/"), 4u);
}

TEST_F(FakeBackendTest, ScriptOnceWinsOverTheStandingScript) {
    backend.script("GET", "/x", {.status = 503});
    backend.script_once("GET", "/x", {.status = 200, .body = "once"});
    const auto first = send("GET", "/x");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "once");
    EXPECT_EQ(send("GET", "/x").status, 503);
}

}  // namespace
}  // namespace tolvan
