/*
 * Checks how a Retry-After value is read: a table feeds raw strings to parse_retry_after, and two
 * calls to retry_after then cover finding the value in a header list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace tolvan::net {
namespace {

TEST(RetryAfter, AcceptsOnlyWholeSeconds) {
    struct Case {
        const char* name;
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    // The upper limit is that of an unsigned 64-bit integer: 18446744073709551615 parses, and one
    // more gives nullopt instead of wrapping to 0.
    const Case cases[] = {
        {"plain", "120", 120},
        {"spaces around", "  120 ", 120},
        {"plus sign", "+5", 5},
        {"minus sign", "-5", std::nullopt},
        {"plus alone", "+", std::nullopt},
        {"minus alone", "-", std::nullopt},
        {"fraction", "1.5", std::nullopt},
        {"http date", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"two to the 64", "18446744073709551616", std::nullopt},
        {"largest", "18446744073709551615", 18446744073709551615ull},
        {"empty", "", std::nullopt},
        {"blank", "   ", std::nullopt},
        {"non ascii", "12\xc3\xa9", std::nullopt},
        {"unit", "5s", std::nullopt},
        {"plus inside spaces", " +5 ", 5},
        {"two signs", "++5", std::nullopt},
        {"tab around", "\t7\t", 7},
        {"line break", "7\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_retry_after(c.value), c.expected);
    }
    EXPECT_EQ(retry_after({}), std::nullopt);
    // Header names match without case, and the first match wins, so the result is 30 and not 5.
    EXPECT_EQ(retry_after({{"Content-Type", "1"}, {"retry-after", " 30"}, {"Retry-After", "5"}}), 30u);
}

}  // namespace
}  // namespace tolvan::net
