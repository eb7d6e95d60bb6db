// The fake backend refuses what the real backend refuses, and its controls
// do what the tests built on them expect.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "fake_backend/session_routes.hpp"
#include "net/http_client.hpp"

namespace tolvan {
namespace {

// Runs the fake backend on a real server and talks to it through the project's own HTTP client, so
// the tests see what the launcher's code would see. SetUp issues one grant for usr_0001, kept in
// tokens. send() carries every request, and the sign-in helpers build on it: authorize_query()
// makes the query, authorize() gets a code for it, and exchange() turns the code into tokens.
class FakeBackendTest : public ::testing::Test {
protected:
    // The authorization page is mounted before the server starts. A client that cannot be built
    // ends the test here, since value() throws on an error.
    void SetUp() override {
        backend.oauth().mount_authorize_page(backend.server());
        ASSERT_TRUE(backend.start());
        client = net::make_curl_client(backend.client_config(), clock).value();
        tokens = backend.oauth().issue("usr_0001");
    }

    net::Response send(std::string method, std::string path, net::Headers headers = {}, std::string body = {}) {
        auto sent = client->send({.method = std::move(method),
                                  .url = backend.url(path),
                                  .headers = std::move(headers),
                                  .body = std::move(body)});
        // A failed send is recorded without ending the test, and the caller gets an empty response
        // whose status then fails its own check. The error is read only when the check fails,
        // because gtest evaluates the streamed text only then.
        EXPECT_TRUE(sent.has_value()) << sent.error().display();
        return sent ? *sent : net::Response{};
    }
    net::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
    // The body goes out as it is, so callers must percent-encode the values they put in it.
    net::Response post_form(std::string path, std::string body) {
        return send("POST", std::move(path), {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(body));
    }
    // The code the authorization page's link carries, or "" when it refused.
    std::string authorize(const std::string& query) {
        const auto page = send("GET", "/oauth/authorize?" + query);
        // The page is HTML, so the ampersand after the code in its link is written as an entity,
        // and that marks the end of the code.
        const auto at = page.body.find("?code=");
        if (page.status != 200 || at == std::string::npos) return {};
        const auto end = page.body.find("&amp;", at);
        // "?code=" is 6 characters long. Found at 10 with the entity at 20, the code starts at 16
        // and is 20 - 10 - 6 = 4 characters long.
        return page.body.substr(at + 6, end - at - 6);
    }
    // Builds a valid query unless the caller changes one of its parts. The response type has to
    // stay first, because one test below cuts it off by length. The challenge needs no escaping,
    // as base64url uses only characters allowed in a query.
    static std::string authorize_query(const std::string& challenge, const std::string& method = "S256",
                                       std::string_view client_id = fake::OAuthServer::kClientId) {
        return "response_type=code&client_id=" + std::string(client_id) +
               "&redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&state=st&code_challenge=" + challenge +
               "&code_challenge_method=" + method;
    }
    // Sends the same redirect URI as authorize_query(), which the token endpoint compares with the
    // one the code was issued for.
    net::Response exchange(const std::string& code, const std::string& verifier) {
        return post_form("/oauth/token", "grant_type=authorization_code&code=" + code + "&code_verifier=" + verifier +
                                             "&redirect_uri=tolvan%3A%2F%2Fauth%2Fcallback&client_id=" +
                                             std::string(fake::OAuthServer::kClientId));
    }

    // Declared first, so that it is destroyed after the client that was built with it.
    SystemClock clock;
    fake::FakeBackend backend;
    std::shared_ptr<net::HttpClient> client;
    fake::IssuedTokens tokens;
};

TEST_F(FakeBackendTest, AccountRoutesRefuseRequestsWithoutAValidBearer) {
    // A route with no bearer check of its own, added after the server has started. That it still
    // answers 401 shows that the check covers the whole path below /api/v1/me and not single
    // handlers.
    backend.server().Get("/api/v1/me/later-route", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    // A second grant for the same user, so that revoking one can be told apart from signing the
    // user out.
    const auto other = backend.oauth().issue("usr_0001");
    struct Case {
        const char* name;
        net::Headers headers;
    };
    // A refresh token is a real token of this user, but it must not open account routes. The
    // access token under the Basic scheme is refused in the same way, so the scheme counts and not
    // only the value.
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
        // The counterpart to the refusals: both routes do answer a valid bearer.
        EXPECT_EQ(send("GET", path, bearer(other.access_token)).status, 200);
    }

    // A revoked and an expired token stop working at once.
    send("POST", "/oauth/token/revoke", {{"Content-Type", "application/x-www-form-urlencoded"}},
         "token=" + other.access_token + "&client_id=" + std::string(fake::OAuthServer::kClientId));
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(other.access_token)).status, 401);
    // The revocation took the other grant only; this user's first token still works.
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(tokens.access_token)).status, 200);
    backend.oauth().expire_access_tokens();
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(tokens.access_token)).status, 401);
}

// The control is tied to a method and a path and is used up by the first request that matches
// both. Requests to anything else must leave it in place.
TEST_F(FakeBackendTest, UnauthorizedOnceAnswersTheNamedRouteOnceThenTheRouteAgain) {
    backend.unauthorized_once("GET", "/api/v1/me");
    // Another route, and another method on the same path, are not touched.
    EXPECT_EQ(send("GET", "/").status, 200);
    // The bearer is valid and no such route exists, so the answer is 404. Had the control matched
    // on the path alone, it would be 401.
    EXPECT_EQ(send("POST", "/api/v1/me", bearer(tokens.access_token)).status, 404);

    // The same valid token is refused and then accepted, so this 401 comes from the control and
    // not from the bearer check.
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
    // One request near the start and three here. Those answered by the control are counted like
    // any other.
    EXPECT_EQ(backend.count("GET", "/"), 4u);
}

// 43 characters, the shortest verifier PKCE allows, so taking one off makes it invalid.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk";

// Each query departs from a valid one in one respect, so a 400 can be put down to that. The valid
// query at the end shows that the rest of it is accepted.
TEST_F(FakeBackendTest, AuthorizationPageRefusesRequestsWithoutAnS256Challenge) {
    const std::string challenge = fake::s256(kVerifier);
    struct Case {
        const char* name;
        std::string query;
    };
    // An S256 challenge is 32 bytes in base64url without padding, 43 characters. Dropping one
    // leaves 42, and putting "=" in its place brings the length back to 43, so that only the
    // character is wrong. substr(19) cuts off "response_type=code&", which is 19 characters long,
    // to put another type in front.
    const Case cases[] = {
        {"plain method", authorize_query(std::string(kVerifier), "plain")},
        {"no method", authorize_query(challenge, "")},
        {"no challenge", authorize_query("")},
        {"challenge too short", authorize_query(challenge.substr(1))},
        {"challenge with padding", authorize_query(challenge.substr(1) + "=")},
        {"other client", authorize_query(challenge, "S256", "someone-else")},
        {"token response type", "response_type=token&" + authorize_query(challenge).substr(19)},
        {"unregistered redirect", "response_type=code&client_id=" + std::string(fake::OAuthServer::kClientId) +
                                      "&redirect_uri=https%3A%2F%2Fevil.example%2Fcb&state=st&code_challenge=" +
                                      challenge + "&code_challenge_method=S256"},
        {"no redirect", "response_type=code&client_id=" + std::string(fake::OAuthServer::kClientId) +
                            "&state=st&code_challenge=" + challenge + "&code_challenge_method=S256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain 400 and not a redirect with an error, as an unknown client or redirect URI gives
        // no address that the browser may be sent back to.
        EXPECT_EQ(send("GET", "/oauth/authorize?" + c.query).status, 400);
    }
    EXPECT_FALSE(authorize(authorize_query(challenge)).empty());
}

TEST_F(FakeBackendTest, CodeExchangeNeedsTheVerifierOfItsChallenge) {
    const std::string challenge = fake::s256(kVerifier);
    struct Case {
        const char* name;
        std::string verifier;
    };
    // The third entry drops the first character and adds one at the end. It keeps the length of
    // 43, so it is refused for its hash and not for its form.
    const Case wrong[] = {
        {"no verifier", ""},
        {"the challenge itself", challenge},
        {"another verifier", std::string(kVerifier.substr(1)) + "x"},
        {"verifier too short", std::string(kVerifier.substr(0, 42))},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.name);
        // A new code for each case, because a failed exchange uses the code up.
        const std::string code = authorize(authorize_query(challenge));
        ASSERT_FALSE(code.empty());
        const auto refused = exchange(code, c.verifier);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, R"({"error":"invalid_grant"})");
        // The code was spent by the failed attempt.
        EXPECT_EQ(exchange(code, std::string(kVerifier)).status, 400);
    }
    // The right verifier is exchanged once.
    const std::string code = authorize(authorize_query(challenge));
    const auto granted = exchange(code, std::string(kVerifier));
    EXPECT_EQ(granted.status, 200);
    EXPECT_NE(granted.body.find("\"access_token\""), std::string::npos);
    // Even a code that was exchanged correctly does not work a second time.
    EXPECT_EQ(exchange(code, std::string(kVerifier)).status, 400);
}

TEST_F(FakeBackendTest, TheGrantHoldsTheRequestedScopesAndTheCallbackNamesTheIssuer) {
    const std::string challenge = fake::s256(kVerifier);
    // In a query "+" stands for a space and %3A for a colon, so this asks for two scopes, and the
    // grant below lists them in decoded form.
    const auto page = send(
        "GET", "/oauth/authorize?" + authorize_query(challenge) + "&scope=profile%3Aread+launcher.vellmoor.stable");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("&amp;iss=https%3A%2F%2Fapi.tolvan.test"), std::string::npos) << page.body;
    const auto at = page.body.find("?code=");
    ASSERT_NE(at, std::string::npos);
    // The same cut as in authorize(), done here because the test also needs the page itself.
    const std::string code = page.body.substr(at + 6, page.body.find("&amp;", at) - at - 6);
    const auto granted = exchange(code, std::string(kVerifier));
    ASSERT_EQ(granted.status, 200);
    EXPECT_EQ(nlohmann::json::parse(granted.body)["scope"], "profile:read launcher.vellmoor.stable");

    // An unknown scope sends the browser back with the error, no code.
    const auto refused = send("GET", "/oauth/authorize?" + authorize_query(challenge) + "&scope=admin%3Aall");
    // With a good client and redirect URI the page is served with status 200, and the error
    // travels in its link together with the state. A bad client or redirect gets 400 instead.
    ASSERT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find("?error=invalid_scope&amp;state=st"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("code="), std::string::npos);

    // A code is exchanged only with the redirection it was issued for.
    const std::string other = authorize(authorize_query(challenge));
    const auto wrong =
        post_form("/oauth/token",
                  "grant_type=authorization_code&code=" + other + "&code_verifier=" + std::string(kVerifier) +
                      "&redirect_uri=tolvan%3A%2F%2Fother&client_id=" + std::string(fake::OAuthServer::kClientId));
    EXPECT_EQ(wrong.status, 400);
}

// A refresh replaces the refresh token, so an old one that turns up again means two parties hold
// it. The server cannot tell which is the rightful one and withdraws the whole grant.
TEST_F(FakeBackendTest, ARotatedRefreshTokenPresentedAgainRevokesTheGrant) {
    // An empty scope leaves the parameter out, which asks for the scopes the grant already has.
    auto refresh = [&](const std::string& token, const std::string& scope = "") {
        return post_form("/oauth/token", "grant_type=refresh_token&refresh_token=" + token +
                                             "&client_id=" + std::string(fake::OAuthServer::kClientId) +
                                             (scope.empty() ? "" : "&scope=" + scope));
    };
    const auto first = refresh(tokens.refresh_token);
    ASSERT_EQ(first.status, 200);
    const auto rotated = nlohmann::json::parse(first.body);
    const std::string next = rotated["refresh_token"];
    EXPECT_NE(next, tokens.refresh_token);
    EXPECT_EQ(refresh(next, "games%3Aread+admin%3Aall").status, 400) << "no scope beyond the grant";
    // Asking for too much is refused but is not counted as a reuse.
    EXPECT_EQ(backend.oauth().reused_refresh_tokens(), 0);

    const auto reused = refresh(tokens.refresh_token);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.body, R"({"error":"invalid_grant"})");
    EXPECT_EQ(backend.oauth().reused_refresh_tokens(), 1);
    // The whole grant went: the rotated pair too, another grant stays.
    EXPECT_EQ(refresh(next).status, 400);
    // The access token that came with the rotation was never presented twice itself, yet it ends
    // with its grant.
    EXPECT_EQ(send("GET", "/api/v1/me", bearer(rotated["access_token"])).status, 401);
    const auto other = backend.oauth().issue("usr_0001");
    EXPECT_EQ(refresh(other.refresh_token).status, 200);

    // A server that does not rotate leaves the refresh token out and keeps it.
    backend.oauth().set_rotate_refresh_tokens(false);
    const auto kept = backend.oauth().issue("usr_0001");
    // Without rotation the same refresh token works twice in a row, and the count of reused tokens
    // stays where it was.
    for (int i = 0; i < 2; ++i) {
        const auto answer = refresh(kept.refresh_token);
        ASSERT_EQ(answer.status, 200);
        EXPECT_FALSE(nlohmann::json::parse(answer.body).contains("refresh_token"));
    }
    EXPECT_EQ(backend.oauth().reused_refresh_tokens(), 1);
}

// A session belongs to the player whose token created it. Requests from others must leave no trace
// in its record, which the test reads straight from the backend before and after the owner's own
// calls.
TEST_F(FakeBackendTest, SessionsRecordHeartbeatsAndInvalidationOfTheirOwnPlayerOnly) {
    backend.oauth().add_user({"usr_0002", "other", "Other Player"});
    const auto other = backend.oauth().issue("usr_0002");
    const net::Headers json = {{"Content-Type", "application/json"}};
    // Adds the authorization to the JSON content type; an empty list gives a request without a
    // bearer.
    auto with = [&](const net::Headers& auth) {
        net::Headers h = json;
        h.insert(h.end(), auth.begin(), auth.end());
        return h;
    };
    EXPECT_EQ(send("POST", "/api/v1/sessions", json, R"({"profile_id":"p-1"})").status, 401);
    // The token is good but the body names the wrong field, so the refusal is 422 and not 401.
    EXPECT_EQ(send("POST", "/api/v1/sessions", with(bearer(tokens.access_token)), R"({"profile":"p-1"})").status, 422);
    const auto created = send("POST", "/api/v1/sessions", with(bearer(tokens.access_token)), R"({"profile_id":"p-1"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["data"]["id"];
    const std::string heartbeat = R"({"kind":"heartbeat","props":{},"timestamp":"2026-12-17T07:00:00.000Z"})";

    struct Case {
        const char* name;
        std::string path;
        net::Headers auth;
        int status;
    };
    // Another player's session answers 404, just like one that does not exist, so the answer does
    // not give away that the id is in use.
    const Case refused[] = {
        {"no bearer", "/api/v1/sessions/" + id + "/event", {}, 401},
        {"another player's session", "/api/v1/sessions/" + id + "/event", bearer(other.access_token), 404},
        {"another player ends it", "/api/v1/sessions/" + id + "/invalidate", bearer(other.access_token), 404},
        {"unknown session", "/api/v1/sessions/session-999/event", bearer(tokens.access_token), 404},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send("POST", c.path, with(c.auth), heartbeat).status, c.status);
    }
    // A copy of the record as it is now, which is why it is fetched again after the owner's
    // requests.
    auto record = backend.sessions().session(id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->heartbeats(), 0);
    EXPECT_FALSE(record->invalidated);

    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            send("POST", "/api/v1/sessions/" + id + "/event", with(bearer(tokens.access_token)), heartbeat).status,
            200);
    EXPECT_EQ(send("POST", "/api/v1/sessions/" + id + "/invalidate", with(bearer(tokens.access_token)), "{}").status,
              200);
    record = backend.sessions().session(id);
    EXPECT_EQ(record->user_id, "usr_0001");
    // The two sent by the owner. The refused ones above were not added.
    EXPECT_EQ(record->heartbeats(), 2);
    EXPECT_EQ(record->events.at(0)["timestamp"], "2026-12-17T07:00:00.000Z");
    EXPECT_TRUE(record->invalidated);
}

// The one-time answer is used first although the standing script was set before it, and once it is
// spent the standing script answers again.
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
