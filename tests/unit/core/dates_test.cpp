/*
 * Checks the two date readers and the UTC stamp writers against tables of fixed cases.
 * parse_http_date_ms and parse_rfc3339_ms turn text into milliseconds since 1970, or nullopt when
 * they refuse it; rfc3339_utc, put_rfc3339_utc and utc_day go the other way, from a clock time to
 * text. The two stamp tests guard against state outside the arguments: the zone the process runs
 * in, and what a thread remembers of its last stamp, so in the second the order of the cases is
 * part of the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/dates.hpp"
#include "hermetic/scoped_time_zone.hpp"

namespace tolvan {
namespace {

TEST(HttpDate, ReadsTheThreeHttpForms) {
    const std::int64_t expected = 784111777000;  // 1994-11-06 08:49:37 UTC
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::int64_t> ms;
    };
    // The 1994 spellings that carry seconds all land on one instant: 09:49:37 +0100 loses an hour
    // and 00:49:37 PST gains eight, both giving 08:49:37 UTC. Missing seconds count as 0, hence
    // 37'000 ms less. The leap second 23:59:60 is read as 23:59:59, one second before the midnight
    // 1483228800000. 1900 is not a leap year, so its 29 February is refused.
    const Case cases[] = {
        {"rfc 1123", "Sun, 06 Nov 1994 08:49:37 GMT", expected},
        {"rfc 2822 offset", "Sun, 06 Nov 1994 09:49:37 +0100", expected},
        {"rfc 2822 without weekday", "6 Nov 1994 08:49:37 +0000", expected},
        {"rfc 2822 named zone", "Sun, 06 Nov 1994 00:49:37 PST", expected},
        {"rfc 2822 two-digit year", "Sun, 06 Nov 94 08:49:37 GMT", expected},
        {"rfc 2822 without seconds", "Sun, 06 Nov 1994 08:49 GMT", expected - 37'000},
        {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", expected},
        {"asctime space padded", "Sun Nov  6 08:49:37 1994", expected},
        {"asctime zero padded", "Sun Nov 06 08:49:37 1994", expected},
        {"a leap second is the second before", "Sat, 31 Dec 2016 23:59:60 GMT", 1483228799000},
        {"29 February of a leap year", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400000},
        {"29 February of another year", "Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
        {"non ascii", "Sun, 06 Nov 1994 08:49:37 GMT\xc3\xa9", std::nullopt},
        {"garbage", "yesterday", std::nullopt},
        {"bad day", "Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"bad hour", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"unknown zone", "Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_http_date_ms(c.text), c.ms);
    }
}

// The plain cases are in the download tests, which read tokens' expiries.
TEST(Rfc3339, ReadsTheEdgesOfTheForm) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // Digits past the third are dropped: .250987 gives 250 ms. A negative offset is added back, so
    // 23:30 at -03:30 is 03:00 UTC on the next day. Here 23:59:60 becomes 1483228800000, the
    // midnight that follows, while the HTTP reader gives 1000 ms less for the same moment; sharing
    // code between the two readers must keep that difference.
    const Case cases[] = {
        {"fraction cut to milliseconds", "2026-12-17T03:00:00.250987Z", 1797476400250},
        {"lower-case separator and zone", "2026-12-17t03:00:00z", 1797476400000},
        {"space separator", "2026-12-17 03:00:00Z", 1797476400000},
        {"a leap second is kept", "2016-12-31T23:59:60Z", 1483228800000},
        {"negative offset", "2026-12-16T23:30:00-03:30", 1797476400000},
        {"offset past a day", "2026-12-17T03:00:00+24:00", std::nullopt},
        {"empty fraction", "2026-12-17T03:00:00.Z", std::nullopt},
        {"no zone", "2026-12-17T03:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms);
    }
}

// Every stamp the program writes (log lines, the daily file's name, game
// output, heartbeats, `joined_at`, the accepted licence) says UTC: it must be
// UTC on a player's machine in Paris, and across a date line.
TEST(Rfc3339Utc, WritesUtcWhateverTheZoneTheProcessRunsIn) {
    using namespace std::chrono;
    const auto winter = sys_days(year{2026} / 12 / 14) + hours(8);
    // One second before midnight in UTC, when Paris and Kiritimati already have 2 July: a stamp
    // built from local time would show the wrong day.
    const auto summer = sys_days(year{2026} / 7 / 1) + hours(23) + minutes(59) + seconds(59);
    struct Case {
        const char* name;
        // The 7 ns case compiles only where system_clock ticks in nanoseconds or finer, as a
        // time_point converts implicitly only when no precision is lost.
        system_clock::time_point time;
        StampForm form;
        const char* expected;
    };
    // Exact writes no fraction for a whole second, otherwise the shortest of 3, 6 or 9 digits that
    // loses nothing. Micros writes six digits even for a whole second, and cuts: 999'999'999 ns
    // stays .999999 instead of rolling into the next second. The 1969 time is 3599.5 s before the
    // epoch, so its second must round down to -3600 with .5 left over; rounding toward zero would
    // leave a negative fraction.
    const Case cases[] = {
        {"whole second", winter, StampForm::Exact, "2026-12-14T08:00:00+00:00"},
        {"milliseconds", winter + milliseconds(120), StampForm::Exact, "2026-12-14T08:00:00.120+00:00"},
        {"microseconds", winter + microseconds(120'500), StampForm::Exact, "2026-12-14T08:00:00.120500+00:00"},
        {"nanoseconds", winter + nanoseconds(7), StampForm::Exact, "2026-12-14T08:00:00.000000007+00:00"},
        {"summer, just before midnight", summer, StampForm::Exact, "2026-07-01T23:59:59+00:00"},
        {"log line", winter + microseconds(5), StampForm::Micros, "2026-12-14T08:00:00.000005Z"},
        {"log line, whole second", summer, StampForm::Micros, "2026-07-01T23:59:59.000000Z"},
        {"log line, nanoseconds cut", winter + nanoseconds(999'999'999), StampForm::Micros,
         "2026-12-14T08:00:00.999999Z"},
        {"before 1970", sys_days(year{1969} / 12 / 31) + hours(23) + milliseconds(500), StampForm::Exact,
         "1969-12-31T23:00:00.500+00:00"},
    };
    for (const char* zone : {"UTC", "Europe/Paris", "Pacific/Kiritimati", "America/St_Johns"}) {
        testing::ScopedTimeZone in_zone(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(c.time), c.form), c.expected);
        }
        SCOPED_TRACE(zone);
        EXPECT_EQ(utc_day(time_point_cast<system_clock::duration>(summer)), "2026-07-01");
        EXPECT_EQ(utc_day(time_point_cast<system_clock::duration>(summer + seconds(1))), "2026-07-02");
    }
}

// A thread keeps the date and time of the second it stamped last: stamps of
// the same second, of the next one, of a day before and back again each come
// out as they would alone.
TEST(Rfc3339Utc, OneThreadStampsSecondsInAnyOrder) {
    using namespace std::chrono;
    // The last second of a year: one second more changes every field of the stamp, while one day
    // less keeps the time of day and changes only the date. Neither may reuse the text kept for
    // this second.
    const auto second = sys_days(year{2026} / 12 / 31) + hours(23) + minutes(59) + seconds(59);
    struct Case {
        const char* name;
        system_clock::time_point time;
        const char* micros;
        const char* exact;
    };
    const Case cases[] = {
        {"a second", second + milliseconds(250), "2026-12-31T23:59:59.250000Z", "2026-12-31T23:59:59.250+00:00"},
        {"the same second later", second + microseconds(999'999), "2026-12-31T23:59:59.999999Z",
         "2026-12-31T23:59:59.999999+00:00"},
        {"the next second, a new year", second + seconds(1), "2027-01-01T00:00:00.000000Z",
         "2027-01-01T00:00:00+00:00"},
        {"a day before", second - days(1), "2026-12-30T23:59:59.000000Z", "2026-12-30T23:59:59+00:00"},
        {"the first second again", second + nanoseconds(1), "2026-12-31T23:59:59.000000Z",
         "2026-12-31T23:59:59.000000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto time = time_point_cast<system_clock::duration>(c.time);
        EXPECT_EQ(rfc3339_utc(time, StampForm::Micros), c.micros);
        EXPECT_EQ(rfc3339_utc(time, StampForm::Exact), c.exact);
        // The writer fills the caller's buffer and returns the length used, which bounds the
        // string below, so no terminating null is needed.
        char text[kRfc3339UtcMax];
        EXPECT_EQ(std::string(text, put_rfc3339_utc(text, time, StampForm::Micros)), c.micros);
    }
}

}  // namespace
}  // namespace tolvan
