/*
 * Checks the helpers that build API requests and read the answers: URLs, form bodies, error
 * bodies, tokens and expiry times. Each test passes literal input and compares the result, with no
 * server, clock or shared state between tests. Helpers that read a body or token report bad input
 * through their result, as false, nullopt, an empty value or an error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "api/api.hpp"
#include "api/token.hpp"
#include "fake_backend/oauth_server.hpp"

namespace tolvan::api {
namespace {

TEST(ApiUrl, TrimsEveryTrailingSlashOfTheBase) {
    EXPECT_EQ(api_url("https://api.tolvan.test/", "/api/v1/me"), "https://api.tolvan.test/api/v1/me");
    EXPECT_EQ(api_url("https://api.tolvan.test//", "/api/v1/me"), "https://api.tolvan.test/api/v1/me");
    EXPECT_EQ(api_url("https://api.tolvan.test", "/api/v1/me"), "https://api.tolvan.test/api/v1/me");
}

// Only the value under "error" counts, compared with its case: a capital letter or the key "code"
// makes the answer false.
TEST(ErrorBodies, NonTokenCodesAreExact) {
    EXPECT_TRUE(is_non_token_401(R"({"error":"invalid_session"})"));
    EXPECT_TRUE(is_non_token_401(R"({"error":"API key required"})"));
    EXPECT_FALSE(is_non_token_401(R"({"error":"Invalid_session"})"));
    EXPECT_FALSE(is_non_token_401(R"({"code":"invalid_session"})"));
    EXPECT_FALSE(is_non_token_401("not json"));
    EXPECT_FALSE(is_non_token_401(R"({"error":"invalid_token"})"));
}

// Status 426 is enough with an empty body. Under another status the body decides, and "error" is
// honoured even when "code" holds something else. The permission answer needs both status 403 and
// the exact capital in "Missing".
TEST(ErrorBodies, OutdatedAndBranchPermission) {
    EXPECT_EQ(outdated_kind(426, ""), HttpReason::LauncherOutdated);
    EXPECT_EQ(outdated_kind(500, R"({"code":"launcher_outdated"})"), HttpReason::LauncherOutdated);
    EXPECT_EQ(outdated_kind(400, R"({"error":"launcher_outdated","code":"x"})"), HttpReason::LauncherOutdated);
    EXPECT_EQ(outdated_kind(400, "<html>"), std::nullopt);
    EXPECT_EQ(is_missing_launcher_permission(403, R"({"message":"Missing permission 'launcher.beta'"})"),
              HttpReason::BranchReserved);
    EXPECT_EQ(is_missing_launcher_permission(404, R"({"message":"Missing permission 'launcher.beta'"})"), std::nullopt);
    EXPECT_EQ(is_missing_launcher_permission(403, R"({"message":"missing permission 'launcher.beta'"})"), std::nullopt);
}

TEST(TokenResponse, ReadsStrictly) {
    // The unknown field x is ignored and an absent scope stays nullopt, while a missing
    // refresh_token or text after the object is an error.
    auto ok = parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"x":1})");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->expires_in, 3600);
    EXPECT_FALSE(ok->scope.has_value());
    auto missing = parse_token_response(R"({"access_token":"a","expires_in":1})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().display().find("missing field `refresh_token`"), std::string::npos);
    auto not_object = parse_token_response("12");
    ASSERT_FALSE(not_object.has_value());
    EXPECT_NE(not_object.error().display().find("struct TokenResponse"), std::string::npos);
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":1} x)").has_value());
}

TEST(TokenClaims, ScopesFromAnswerThenFromToken) {
    // The claims sit in the middle of three dot-separated parts. The number 1 among the scopes is
    // skipped, not treated as a failure.
    const std::string token = "h." + fake::base64url(R"({"scopes":["a",1,"b"],"jti":"j-1"})") + ".s";
    EXPECT_EQ(token_scopes(std::string("x  y\tz"), token), (std::vector<std::string>{"x", "y", "z"}));
    // An answer of blanks alone names no scope, so the token's own list is used, as when the
    // answer has none.
    EXPECT_EQ(token_scopes(std::string("   "), token), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(token_scopes(std::nullopt, token), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(access_token_claims(token), "j-1");
    EXPECT_EQ(access_token_claims("only.two"), "");
    const std::string padded = "h." + fake::base64url(R"({"jti":"j"})") + "==.s";
    EXPECT_EQ(access_token_claims(padded), "");
    EXPECT_TRUE(token_scopes(std::nullopt, "garbage").empty());
}

TEST(FormEncode, EncodesInOrder) {
    // A space becomes "+", so a real "+" must be sent as %2B to stay distinct.
    EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "a b+c/="}}),
              "grant_type=refresh_token&refresh_token=a+b%2Bc%2F%3D");
}

TEST(TokenExpiry, StaysWithinRangeOnHostileLifetimes) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::int64_t now_ms;
        std::int64_t expires_in;
        std::int64_t expected;
    };
    // Seconds are turned into milliseconds and added to now, each step clamped: 1'000'000 + 3600 *
    // 1000 = 4'600'000. With kMin / 10 the product stops at kMin and now is still added, giving
    // kMin + 1'000'000.
    const Case cases[] = {
        {"one hour", 1'000'000, 3600, 4'600'000},
        {"zero", 1'000'000, 0, 1'000'000},
        {"product overflows", 1'000'000, kMax / 10, kMax},
        {"sum overflows", kMax - 10, 1, kMax},
        {"largest lifetime", 0, kMax, kMax},
        {"negative product overflows", 1'000'000, kMin / 10, kMin + 1'000'000},
        {"already expired", 1'000'000, -10, 990'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(token_expires_at_ms(c.now_ms, c.expires_in), c.expected);
    }
}

}  // namespace
}  // namespace tolvan::api
