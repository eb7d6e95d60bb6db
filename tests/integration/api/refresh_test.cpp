/*
 * Drives the renewal of access tokens against the in-process fake backend, either through an
 * ordinary API call that is answered 401 or by calling refresh_session directly. A typical test
 * signs in, expires the tokens or scripts an answer, makes the call, then compares four records:
 * the requests the backend received, the session in memory, the sessions handed to the store, and
 * the log. Time moves just where a test advances the manual clock, so windows and cooldowns are
 * checked to the second without waiting. The concurrent tests hold the token answer back with a
 * hook, which forces the callers to overlap.
 */
#include <thread>

#include "api/token.hpp"
#include "api_fixture.hpp"

namespace tolvan::api::testing {
namespace {

using namespace std::chrono_literals;

class RefreshTest : public ApiFixture {
protected:
    // The base class is constructed before the clock member, so the wall time is set in the body,
    // once the clock exists. Real time is needed because the backend stamps its Date header from
    // the real clock.
    RefreshTest() : ApiFixture(clock) { clock.set_system_time(std::chrono::system_clock::now()); }
    ManualClock clock;

    // One refresh is one POST here. Scripted answers count as well, and signing in through the
    // fixture adds nothing, so tests can compare with absolute numbers.
    std::size_t token_requests() { return backend.count("POST", "/oauth/token"); }
};

TEST_F(RefreshTest, TokenRejectionRefreshesOnceAndResends) {
    const auto old = sign_in();
    // The launcher still believes its token is valid; it learns otherwise from the 401, which is
    // the path under test.
    backend.oauth().expire_access_tokens();
    auto me = request(*api, "GET", "/api/v1/me");
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_EQ((*me)["id"], "usr_0001");
    EXPECT_EQ(token_requests(), 1u);
    auto calls = backend.requests("GET", "/api/v1/me");
    // The first call carries the expired token and is refused, the second is the resend with the
    // new token. The caller sees just the final answer.
    ASSERT_EQ(calls.size(), 2u);
    const auto now = current_session(api->session());
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now->access_token, old.access_token);
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + now->access_token);
    // Exact equality works because the manual clock stands still during the call: expiry is now
    // plus 3,600,000 ms, one hour.
    EXPECT_EQ(now->expires_at, static_cast<std::int64_t>(clock.now_ms()) + 3'600'000);
    // The rotated refresh token must reach the store, since the old one is spent and a restart
    // with it could not refresh again.
    ASSERT_EQ(store->persisted.size(), 1u);
    EXPECT_EQ(store->persisted[0].refresh_token, now->refresh_token);
    // The form the token endpoint received.
    auto token_call = backend.requests("POST", "/oauth/token").at(0);
    // The whole body is compared, so the order of the form fields is fixed too.
    EXPECT_EQ(token_call.body, "grant_type=refresh_token&refresh_token=" + old.refresh_token +
                                   "&client_id=" + std::string(fake::OAuthServer::kClientId));
    // The refresh token and client id in the form identify the caller; the expired bearer and the
    // launcher headers of ordinary API calls stay out.
    EXPECT_FALSE(token_call.has_header("Authorization"));
    EXPECT_FALSE(token_call.has_header("X-Tolvan-Launcher-Version"));
}

TEST_F(RefreshTest, SecondRejectionIsReturnedWithoutAnotherRefresh) {
    sign_in();
    // The script answers this path whatever token is sent, so the resend with a fresh token is
    // refused as well. That gives two GETs and one refresh; without the limit of one resend the
    // call would loop.
    backend.script("GET", "/api/v1/me", {.status = 401, .body = R"({"error":"invalid_token"})"});
    auto me = request(*api, "GET", "/api/v1/me");
    ASSERT_FALSE(me.has_value());
    EXPECT_STREQ(me.error().kind(), "session_expired");
    EXPECT_EQ(backend.count("GET", "/api/v1/me"), 2u);
    EXPECT_EQ(token_requests(), 1u);
}

// A 401 leads to a refresh when its body says invalid_token. These bodies give other causes, which
// a new token would not cure.
TEST_F(RefreshTest, NonTokenRejectionsNeverRefresh) {
    sign_in();
    struct Case {
        const char* name;
        std::string body;
        // Also selects the expectation for request_raw below: with a reason the raw call fails
        // too, without one it hands back the 401 untouched.
        std::optional<HttpReason> reason;
    };
    const Case cases[] = {
        {"missing session", R"({"error":"missing_session"})", std::nullopt},
        {"hmac", R"({"error":"hmac_invalid"})", std::nullopt},
        {"outdated", R"({"error":"launcher_outdated"})", HttpReason::LauncherOutdated},
        {"outdated under code", R"({"code":"launcher_outdated"})", HttpReason::LauncherOutdated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.script("GET", "/api/v1/thing", {.status = 401, .body = c.body});
        auto r = request(*api, "GET", "/api/v1/thing");
        ASSERT_FALSE(r.has_value());
        const auto* http = r.error().as<errors::Http>();
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->status, 401);
        EXPECT_EQ(http->reason, c.reason);
        auto raw = request_raw(*api, "GET", "/api/v1/thing");
        if (c.reason) {
            ASSERT_FALSE(raw.has_value());
        } else {
            ASSERT_TRUE(raw.has_value());
            EXPECT_EQ(raw->status, 401);
            EXPECT_EQ(raw->body_text, c.body);
        }
    }
    // Four cases with two calls each make eight 401 answers, and none may reach the token
    // endpoint.
    EXPECT_EQ(token_requests(), 0u);
    EXPECT_TRUE(logs->contains("401 hors jeton : pas de rafraîchissement"));
}

// Without a session there is no refresh token to send, so the 401 cannot be repaired. request
// turns it into an Auth error asking for a new sign-in, while request_raw returns the answer as
// received.
TEST_F(RefreshTest, NoSessionMeansSignInAgain) {
    backend.script("GET", "/api/v1/thing", {.status = 401, .body = R"({"error":"invalid_token"})"});
    auto r = request(*api, "GET", "/api/v1/thing");
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<errors::Auth>());
    EXPECT_EQ(r.error().as<errors::Auth>()->text, "session expirée, reconnexion requise");
    auto raw = request_raw(*api, "GET", "/api/v1/thing");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->status, 401);
    EXPECT_EQ(raw->body_text, R"({"error":"invalid_token"})");
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(RefreshTest, TenConcurrentRejectionsShareOneRefresh) {
    sign_in();
    backend.oauth().expire_access_tokens();
    // Hold the token answer until all ten callers have been refused once.
    backend.oauth().set_token_hook([&](std::string_view) {
        // The wait is bounded at 5000 sleeps of 1 ms, so if a caller never arrives the test fails
        // on its counts instead of hanging.
        for (int i = 0; i < 5000 && backend.count("GET", "/api/v1/me") < 10; ++i) std::this_thread::sleep_for(1ms);
    });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            if (auto r = request(*api, "GET", "/api/v1/me"); r.has_value()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 10);
    EXPECT_EQ(token_requests(), 1u);
    // Ten refused calls plus ten resends.
    EXPECT_EQ(backend.count("GET", "/api/v1/me"), 20u);
    // A second refresh that started from the same session would present a token already spent,
    // which the fake server counts.
    EXPECT_EQ(backend.oauth().reused_refresh_tokens(), 0);
}

TEST_F(RefreshTest, EveryRefreshSendsTheLatestRotatedToken) {
    const auto old = sign_in();
    // Entry i is the token that refresh i must send: the first comes from the sign-in, and each
    // round appends the one it received. After three rounds there are four entries for three
    // calls, and the last is the one in the store.
    std::vector<std::string> sent{old.refresh_token};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        backend.oauth().expire_access_tokens();
        auto me = request(*api, "GET", "/api/v1/me");
        ASSERT_TRUE(me.has_value()) << me.error().display();
        sent.push_back(current_session(api->session())->refresh_token);
        // Takes the next round out of the one-minute window in which refreshes are counted.
        clock.advance(61s);
    }
    const auto calls = backend.requests("POST", "/oauth/token");
    ASSERT_EQ(calls.size(), 3u);
    // The closing `&` makes the match cover the whole token and not just the beginning of a longer
    // one.
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_NE(calls[i].body.find("refresh_token=" + sent[i] + "&"), std::string::npos) << calls[i].body;
    EXPECT_EQ(backend.oauth().reused_refresh_tokens(), 0);
    EXPECT_EQ(store->persisted.back().refresh_token, sent.back());
}

// With rotation off the answer holds a new access token alone. Overwriting the stored refresh
// token with nothing would make the second round fail, which is why there are two.
TEST_F(RefreshTest, AnAnswerWithoutARefreshTokenKeepsThePreviousOne) {
    backend.oauth().set_rotate_refresh_tokens(false);
    const auto old = sign_in();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        backend.oauth().expire_access_tokens();
        auto me = request(*api, "GET", "/api/v1/me");
        ASSERT_TRUE(me.has_value()) << me.error().display();
        const auto now = current_session(api->session());
        ASSERT_TRUE(now.has_value());
        EXPECT_NE(now->access_token, old.access_token);
        EXPECT_EQ(now->refresh_token, old.refresh_token);
        ASSERT_FALSE(store->persisted.empty());
        EXPECT_EQ(store->persisted.back().refresh_token, old.refresh_token);
        clock.advance(61s);
    }
    EXPECT_EQ(token_requests(), 2u);
}

TEST_F(RefreshTest, WaitersShareTheFailure) {
    sign_in();
    backend.oauth().expire_access_tokens();
    // Hold the failing answer until all ten callers have been refused once.
    backend.script("POST", "/oauth/token", {.status = 500, .body = "boom", .before = [&] {
                                                for (int i = 0; i < 5000 && backend.count("GET", "/api/v1/me") < 10;
                                                     ++i)
                                                    std::this_thread::sleep_for(1ms);
                                            }});
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> codes;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            auto r = request(*api, "GET", "/api/v1/me");
            std::lock_guard lock(mutex);
            // Records the support code of the error each caller got. The codes are compared with
            // each other afterwards: callers that wait on one refresh must receive its one error,
            // not start a refresh of their own.
            codes.push_back(r ? "ok"
                              : (r.error().as<errors::Http>() ? r.error().as<errors::Http>()->support_code : "?"));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(token_requests(), 1u);
    ASSERT_EQ(codes.size(), 10u);
    for (const auto& c : codes) EXPECT_EQ(c, codes[0]);
    EXPECT_TRUE(api->session().has());
}

// The limit is a sliding window over the last 60 s. Refreshes run at 0, 1, 2, 3 and 4 s, and the
// clock then stands at 5 s. The oldest leaves the window at 60 s, so a sixth must wait 60 - 5 = 55
// s.
TEST_F(RefreshTest, AtMostFiveRefreshesPerMinute) {
    sign_in();
    for (int i = 0; i < 5; ++i) {
        auto r = refresh_session(*api);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(*r);
        clock.advance(1s);
    }
    for (int i = 0; i < 3; ++i) {
        auto refused = refresh_session(*api);
        ASSERT_FALSE(refused.has_value());
        const auto* http = refused.error().as<errors::Http>();
        ASSERT_NE(http, nullptr);
        // This 429 is made by the launcher itself: the count of token requests stays at five.
        EXPECT_EQ(http->status, 429);
        EXPECT_EQ(http->retry_after, 55u);
    }
    EXPECT_EQ(token_requests(), 5u);
    // Three refusals in a row give one log line, so a caller that keeps trying does not flood the
    // log.
    EXPECT_EQ(logs->count("plafond par minute atteint"), 1);
    EXPECT_TRUE(logs->contains("plafond=5 libre_dans_s=55"));
    // The clock reaches 60 s exactly, and at that moment the first refresh no longer counts.
    clock.advance(55s);
    auto again = refresh_session(*api);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(token_requests(), 6u);
}

TEST_F(RefreshTest, TooManyRequestsStartsACooldown) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::seconds cooldown;
    };
    // A Retry-After of 1000 s is cut to 300 s; an answer without the header gives 10 s.
    const Case cases[] = {{"capped at 300 s", {{"Retry-After", "1000"}}, 300s}, {"default 10 s", {}, 10s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in();
        backend.script("POST", "/oauth/token", {.status = 429, .headers = c.headers});
        const auto before = token_requests();
        auto first = refresh_session(*api);
        ASSERT_FALSE(first.has_value());
        const auto* refused = first.error().as<errors::Http>();
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->status, 429);
        EXPECT_EQ(token_requests(), before + 1);
        // Leaves half a second of the cooldown: 299.5 s of 300, or 9.5 s of 10. The remaining time
        // is rounded up, so retry_after says 1 and not 0.
        clock.advance(c.cooldown - 1s + 500ms);
        auto during = refresh_session(*api);
        ASSERT_FALSE(during.has_value());
        EXPECT_EQ(during.error().as<errors::Http>()->retry_after, 1u);
        EXPECT_EQ(token_requests(), before + 1);
        clock.advance(500ms);
        // The scripted 429 would otherwise answer this refresh as well and start another cooldown.
        backend.clear_scripts();
        auto after = refresh_session(*api);
        ASSERT_TRUE(after.has_value()) << after.error().display();
        EXPECT_EQ(token_requests(), before + 2);
        clock.advance(61s);
    }
}

// invalid_grant means the refresh token itself is no longer accepted, so trying again is
// pointless. The session leaves both memory and store, and one event tells the interface.
TEST_F(RefreshTest, InvalidGrantDropsTheSession) {
    sign_in();
    backend.oauth().invalidate_refresh_tokens();
    auto r = refresh_session(*api);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<errors::Auth>());
    EXPECT_EQ(r.error().as<errors::Auth>()->text, "/oauth/token (refresh) invalid_grant");
    EXPECT_FALSE(api->session().has());
    EXPECT_EQ(store->removed, 1);
    EXPECT_EQ(events->count("auth-session-changed"), 1u);
    EXPECT_TRUE(logs->contains("rafraîchissement refusé (invalid_grant) : session retirée, reconnexion requise"));
}

TEST_F(RefreshTest, OtherRefusalsKeepTheSession) {
    sign_in();
    // Same error type as for invalid_grant but a different code: invalid_client says nothing about
    // the refresh token, so the session stays usable.
    backend.script("POST", "/oauth/token", {.status = 400, .body = R"({"error":"invalid_client"})"});
    auto r = refresh_session(*api);
    ASSERT_FALSE(r.has_value());
    const auto* auth = r.error().as<errors::Auth>();
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->text, "/oauth/token (refresh) 400 Bad Request");
    EXPECT_TRUE(api->session().has());
    EXPECT_EQ(store->removed, 0);
}

// The session may change while the token request is under way. The late answer then belongs to a
// session that is gone: it must not overwrite the current one, must not be stored, and its token
// is revoked so that it does not stay valid unused.
TEST_F(RefreshTest, SessionReplacedDuringTheRequestWinsAndTheNewTokenIsRevoked) {
    struct Case {
        const char* name;
        bool sign_in_again;  // else sign out
    };
    for (const Case c : {Case{"new sign-in", true}, Case{"sign-out", false}}) {
        SCOPED_TRACE(c.name);
        const auto old = sign_in();
        std::optional<StoredSession> replacement;
        // Runs while the backend handles the token request, after the launcher has read the old
        // refresh token and before it has the answer.
        backend.oauth().set_token_hook([&](std::string_view) {
            if (c.sign_in_again) {
                replacement = StoredSession{"usr_0002", "other", "", "at-new", "rt-new", 1, {}, ""};
                set_session(api->session(), *replacement);
            } else {
                (void)take_session_locked(*api);
            }
        });
        const auto revoked_before = backend.oauth().revoked_tokens().size();
        const std::size_t persisted_before = store->persisted.size();
        auto r = refresh_session(*api);
        // The hook refers to locals of this pass, so it has to be removed before they go out of
        // scope.
        backend.oauth().set_token_hook(nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // The result tells whether a session is present afterwards, not whether this refresh was
        // kept.
        EXPECT_EQ(*r, c.sign_in_again);
        // After the sign-out `replacement` is still empty, which equals having no session.
        EXPECT_EQ(current_session(api->session()), replacement);
        EXPECT_EQ(store->persisted.size(), persisted_before);
        auto revoked = backend.oauth().revoked_tokens();
        ASSERT_EQ(revoked.size(), revoked_before + 1);
        // The one token added to the list must not be the old one, which the refresh has already
        // used up.
        EXPECT_TRUE(std::find(revoked.begin(), revoked.end(), old.refresh_token) == revoked.end());
        EXPECT_TRUE(logs->contains("session_presente=" + std::string(c.sign_in_again ? "true" : "false")));
        clock.advance(61s);
    }
}

TEST_F(RefreshTest, ProvisionalSessionIsRefreshedInMemoryOnly) {
    auto tokens = backend.oauth().issue("usr_0001");
    // The identity fields are empty, so the session is not yet complete enough to be stored.
    // Scopes and token id hold old values, which shows below that both were replaced.
    set_session(api->session(), StoredSession{"", "", "", tokens.access_token, tokens.refresh_token, 0, {"old"}, "j0"});
    backend.oauth().set_answer_scope(false);
    auto r = refresh_session(*api);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(store->persisted.empty());
    const auto now = current_session(api->session());
    ASSERT_TRUE(now.has_value());
    // Without `scope` in the answer, the scopes come from the token's claims.
    EXPECT_EQ(now->scopes.front(), "profile:read");
    EXPECT_TRUE(now->access_token_jti.starts_with("jti-"));
}

TEST_F(RefreshTest, GenerationCountsEveryChange) {
    // Changes are counted from here, as the cell need not start at zero.
    const auto g0 = api->session().generation();
    set_session(api->session(), {});
    set_session(api->session(), {});
    EXPECT_EQ(api->session().generation(), g0 + 2);
    (void)api->session().take();
    (void)api->session().take();
    // The second take finds the cell empty and still counts, just as setting an equal session
    // does.
    EXPECT_EQ(api->session().generation(), g0 + 4);
    // An older generation leaves the session alone and logs nothing.
    set_session(api->session(), StoredSession{"u", "h"});
    // The generation is now g0 + 5, so a refusal that belongs to g0 concerns an earlier session
    // and may not remove this one.
    drop_session_after_invalid_grant(*api, g0);
    EXPECT_TRUE(api->session().has());
    EXPECT_EQ(store->removed, 0);
}

}  // namespace
}  // namespace tolvan::api::testing
