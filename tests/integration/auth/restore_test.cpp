/*
 * Checks what the launcher does at start-up with a session kept from an earlier run. A test puts a
 * session in the session box, lets restore_persisted read it, then looks in four places: the
 * requests the fake backend saw, the session in memory, the content of the box and the events sent
 * to the page. The cases separate answers that end a session from failures that leave it in place,
 * and cover the repair of a session without a user id. The last tests sign out and look at the
 * summary the page receives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/restore.hpp"
#include "auth_fixture.hpp"
#include "ipc/auth_commands.hpp"

namespace tolvan::auth::testing {
namespace {

class Restore : public AuthFixture {
protected:
    // An ASSERT in a void helper leaves the helper, not the test that called it, so a failed write
    // is reported but the test runs on.
    void store_session(const api::StoredSession& s) { ASSERT_TRUE(store->persist(s).has_value()); }
    void restore() { restore_persisted(*events, *api); }
};

// The margin is 300 000 ms and the comparison is strict: with exactly 300 000 ms left the token is
// used as it is, with 299 999 ms one refresh goes out first.
TEST_F(Restore, RenewsOnlyWhenLessThanTheMarginRemains) {
    struct Case {
        const char* name;
        std::int64_t ms_left;
        std::size_t token_requests;
    };
    const Case cases[] = {{"exactly the margin", 300'000, 0}, {"one ms short", 299'999, 1}, {"expired", -5'000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so requests of the previous case must not be in the log.
        backend.clear_log();
        const auto session = issued_session(c.ms_left);
        store_session(session);
        restore();
        EXPECT_EQ(backend.count("POST", "/oauth/token"), c.token_requests);
        EXPECT_EQ(backend.count("GET", "/api/v1/me"), 1u);
        const auto changed = events->of("auth-session-changed");
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(changed.back()["user_id"], "usr_0001");
        if (c.token_requests) {
            // The refresh comes before /me and the renewed session is what the box keeps.
            const auto all = backend.requests();
            // Gives the position of the first matching request, or the size of the log if there is
            // none. A missing token request would therefore come after /me and fail the order
            // check.
            const auto at = [&](std::string_view method, std::string_view path) {
                return std::find_if(all.begin(), all.end(),
                                    [&](const auto& r) { return r.method == method && r.path == path; }) -
                       all.begin();
            };
            EXPECT_LT(at("POST", "/oauth/token"), at("GET", "/api/v1/me"));
            EXPECT_NE(parse_stored_session(session_box->get().value())->access_token, session.access_token);
        }
    }
}

// Of these answers just the 401 ends the session. A 500, a 403 for a banned account and a 200
// without a handle leave it in memory and in the box, and the page still gets the user.
TEST_F(Restore, RefusalClearsButTransientFailureKeeps) {
    struct Case {
        const char* name;
        fake::Answer me;
        bool kept;
    };
    const Case cases[] = {
        {"401 after the resend", {.status = 401, .body = R"({"error":"invalid_token"})"}, false},
        {"server error", {.status = 500, .body = "{}"}, true},
        {"answer without handle", {.status = 200, .body = R"({"id":"usr_0001"})"}, true},
        {"account banned", {.status = 403, .body = R"({"error":"account_banned"})"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clear_scripts();
        backend.script("GET", "/api/v1/me", c.me);
        events->events.clear();
        // An hour left is far beyond the 300 000 ms margin, so no early refresh happens and the
        // outcome depends on the scripted /me answer.
        const auto session = issued_session(3'600'000);
        store_session(session);
        restore();
        EXPECT_EQ(api::has_session(api->session()), c.kept);
        EXPECT_EQ(session_box->get().has_value(), c.kept);
        const auto changed = events->of("auth-session-changed");
        ASSERT_FALSE(changed.empty());
        if (c.kept) {
            EXPECT_EQ(changed.back()["user_id"], "usr_0001");
            EXPECT_TRUE(logs->contains("stored session not verified (transient), kept"));
        } else {
            EXPECT_TRUE(changed.back().is_null());
            EXPECT_TRUE(logs->contains("stored session refused, clearing"));
        }
        // A refused session is gone by now, a kept one is not. Putting it back first gives
        // take_session a session to take in both cases, so the cases end alike.
        api::set_session(api->session(), session);
        (void)api::take_session(*api);
    }
}

TEST_F(Restore, UnreachableBackendKeepsTheSession) {
    config.base_url = "https://127.0.0.1:1/";
    // The address is read from config when the api is built, so the change has to come before
    // make_api.
    make_api();
    store_session(issued_session(3'600'000));
    restore();
    EXPECT_TRUE(api::has_session(api->session()));
    EXPECT_EQ(events->of("auth-session-changed").back()["user_id"], "usr_0001");
}

// The granted scopes are checked locally: a session with openid alone is dropped from memory and
// box without asking the backend, and the log names what it had.
TEST_F(Restore, MissingScopeClearsBeforeAnyRequest) {
    store_session(issued_session(3'600'000, {"openid"}));
    restore();
    EXPECT_EQ(backend.requests().size(), 0u);
    EXPECT_FALSE(api::has_session(api->session()));
    EXPECT_FALSE(session_box->get().has_value());
    EXPECT_TRUE(events->of("auth-session-changed").back().is_null());
    EXPECT_TRUE(logs->contains("granted=[openid]"));
}

TEST_F(Restore, EmptyUserIdIsRepairedWithTheHandleAsName) {
    // The answer has a handle but no name, so the handle has to fill the name as well.
    backend.script("GET", "/api/v1/me", {.status = 200, .body = R"({"id":"usr_0001","handle":"ysolde"})"});
    auto session = issued_session(3'600'000);
    session.user_id.clear();
    store_session(session);
    restore();
    const auto repaired = parse_stored_session(session_box->get().value());
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(repaired->user_id, "usr_0001");
    EXPECT_EQ(repaired->name, "ysolde");
    EXPECT_EQ(events->of("auth-session-changed").back()["user_id"], "usr_0001");
}

TEST_F(Restore, SessionReplacedDuringMeIsNotRepaired) {
    // A sign-in in progress installs its provisional session meanwhile.
    auto signed_in = issued_session(3'600'000);
    signed_in.user_id.clear();
    signed_in.handle = "autre";
    backend.script("GET", "/api/v1/me",
                   {.status = 200, .body = R"({"id":"usr_0001","handle":"ysolde"})", .before = [&] {
                        // Runs while the /me request is under way, so the session in memory is no
                        // longer the one the restore began with when the answer arrives.
                        api::set_session(api->session(), signed_in);
                    }});
    auto stored = issued_session(3'600'000);
    stored.user_id.clear();
    store_session(stored);
    restore();
    EXPECT_TRUE(logs->contains("restore: session chang\u00e9e pendant /me, r\u00e9paration abandonn\u00e9e"));
    // The handle tells the two sessions apart: "autre" shows that the answer for the older one was
    // not written over the newer one.
    EXPECT_EQ(api::current_session(api->session())->handle, "autre");
    EXPECT_TRUE(parse_stored_session(session_box->get().value())->user_id.empty());
}

// Content that cannot be parsed is left in the box, and no event is sent at all, unlike a refused
// session, which sends null.
TEST_F(Restore, UnreadableBoxRestoresNothing) {
    session_box->content = "{not json";
    restore();
    EXPECT_FALSE(api::has_session(api->session()));
    EXPECT_TRUE(events->of("auth-session-changed").empty());
    EXPECT_TRUE(session_box->get().has_value());
}

TEST_F(Restore, SignOutRevokesAndSendsTheNullSession) {
    const auto session = issued_session(3'600'000);
    api::set_session(api->session(), session);
    store_session(session);
    ipc::MissingJarBytesCache cache;
    // One entry is put in so that a size of 0 afterwards shows that signing out emptied the cache.
    cache.store({"vellmoor", "stable", "1.0", "2026-01-01T00:00:00Z"}, 42);

    auto out = ipc::auth_logout(*events, *api, cache);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->is_null());
    EXPECT_TRUE(backend.oauth().was_revoked(session.refresh_token));
    EXPECT_FALSE(api::has_session(api->session()));
    EXPECT_FALSE(session_box->get().has_value());
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(events->of("auth-session-changed").back().is_null());
    EXPECT_TRUE(ipc::auth_get_session(*api).is_null());

    // Signed out already: no revocation, the null session again.
    ASSERT_TRUE(ipc::auth_logout(*events, *api, cache).has_value());
    // Still one revocation after two calls, but two events: the page is told each time, even with
    // nothing to revoke.
    EXPECT_EQ(backend.count("POST", "/oauth/token/revoke"), 1u);
    EXPECT_EQ(events->of("auth-session-changed").size(), 2u);
}

TEST_F(Restore, SessionSummaryCarriesNoToken) {
    api::set_session(api->session(), issued_session(1000));
    const auto summary = ipc::auth_get_session(*api);
    // Searches the whole serialized text, so a key such as access_token would be found at any
    // depth.
    EXPECT_EQ(summary.dump().find("token"), std::string::npos);
    EXPECT_EQ(summary.begin().key(), "user_id");
}

}  // namespace
}  // namespace tolvan::auth::testing
