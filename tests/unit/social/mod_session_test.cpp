/*
 * Checks, without network or disk, how a mod token answer becomes session file text and how long
 * to wait before a session refresh. The first test parses each JSON answer and, if it is accepted,
 * serialises the result with a fallback root address. The second passes a fixed current time and
 * an optional expiry to the delay calculation. Both walk a table of cases and name the failing row
 * through a scoped trace.
 */
#include <gtest/gtest.h>

#include "social/mod_session.hpp"

namespace tolvan::social {
namespace {

using namespace std::chrono_literals;

// Expected as base_url whenever the answer gives none or null; an address in the answer wins over
// it.
constexpr std::string_view kRoot = "https://api.tolvan.test/api";

TEST(ModTokenResponse, WritesTheSessionFileFromEveryAcceptedShape) {
    struct Case {
        const char* name;
        const char* answer;
        const char* file;  // null: the answer is refused
    };
    const Case cases[] = {
        {"data without base_url nor handle", R"({"data":{"token":"mt-1","user_id":"u-7"}})",
         R"({"base_url":"https://api.tolvan.test/api","handle":null,"token":"mt-1","user_id":"u-7"})"},
        {"whole answer, every member, extra ignored",
         R"({"token":"mt-2","user_id":"u-7","handle":"ada","expires_at":"2027-01-15T10:00:00Z",
             "base_url":"https://eu.tolvan.test/api","scope":"mod"})",
         R"({"base_url":"https://eu.tolvan.test/api","handle":"ada","token":"mt-2","user_id":"u-7"})"},
        {"array of the five values", R"({"data":["mt-3","u-7","ada",null,null]})",
         R"({"base_url":"https://api.tolvan.test/api","handle":"ada","token":"mt-3","user_id":"u-7"})"},
        {"text outside ASCII kept as UTF-8", R"({"data":{"token":"mt-4","user_id":"u-7","handle":"Zoë"}})",
         "{\"base_url\":\"https://api.tolvan.test/api\",\"handle\":\"Zo\xc3\xab\",\"token\":\"mt-4\",\"user_id\":"
         "\"u-7\"}"},
        {"token missing", R"({"data":{"user_id":"u-7"}})", nullptr},
        {"user_id missing", R"({"token":"mt-5"})", nullptr},
        {"token not a string", R"({"data":{"token":5,"user_id":"u-7"}})", nullptr},
        {"handle not a string", R"({"data":{"token":"mt-6","user_id":"u-7","handle":1}})", nullptr},
        {"data not a record", R"({"data":"mt-7"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_mod_token_response(nlohmann::json::parse(c.answer));
        if (!c.file) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().display();
        // The comparison is on exact text, so key order, spacing and the explicit null handle all
        // matter; expires_at and unknown members must not appear.
        EXPECT_EQ(session_file_text(*parsed, kRoot), c.file);
    }
}

TEST(ModSessionRefresh, DelayFollowsTheExpiry) {
    const Clock::SystemTime now{std::chrono::seconds(1'800'000'000)};
    struct Case {
        const char* name;
        std::optional<Clock::SystemTime> expiry;
        std::chrono::seconds delay;
    };
    // The expected delays fit the whole seconds left minus 1800, with a minimum of 60: 7200 - 1800
    // = 5400, while 600 - 1800 is negative and gives 60. Without an expiry the delay is four
    // hours.
    const Case cases[] = {
        {"no expiry", std::nullopt, 14400s},
        {"two hours away", now + 2h, 5400s},
        {"ten minutes away: one tick", now + 10min, 60s},
        {"already expired: one tick", now - 1h, 60s},
        {"just above the margin", now + 1861s, 61s},
        {"fractions of a second are dropped", now + 3600s + 999ms, 1800s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refresh_delay(c.expiry, now), c.delay);
    }
}

}  // namespace
}  // namespace tolvan::social
