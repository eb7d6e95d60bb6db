/*
 * Checks the downloader's free helpers (URL joining, error texts, dates, retry choice and delay)
 * and then how a Downloader keeps, renews and limits its token. The token tests share a fixture
 * with a fake clock and a renewal callback that counts its calls and returns the JSON held in
 * answer. A test sets the expiry or the answer, asks for current_token, and compares the token and
 * the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "download/download.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/fake_file_host/scripted_http.hpp"

namespace tolvan::download {
namespace {

using namespace std::chrono_literals;

TEST(JoinUrl, OneSlashBetweenAndFullUrlsKept) {
    struct Case {
        const char* name;
        const char* base;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"plain", "https://dl/x", "a/b.jar", "https://dl/x/a/b.jar"},
        {"many slashes", "https://dl/x///", "///a.jar", "https://dl/x/a.jar"},
        {"full https url", "https://dl/x", "https://cdn/p.zst", "https://cdn/p.zst"},
        {"full http url", "https://dl/x", "http://cdn/p.zst", "http://cdn/p.zst"},
        {"upper-case scheme is relative", "https://dl/x", "HTTPS://cdn/p", "https://dl/x/HTTPS://cdn/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_url(c.base, c.path), c.url);
    }
}

TEST(RenewPath, FromApiV1On) {
    // The host is cut off and the path is kept from /api/v1 on; a text without it comes back
    // unchanged.
    EXPECT_EQ(renew_path("https://api.x/api/v1/games/t/branches/c/download-token"),
              "/api/v1/games/t/branches/c/download-token");
    EXPECT_EQ(renew_path("no-api-here"), "no-api-here");
}

TEST(DescribeErrorBody, HtmlEmptyAndLongBodies) {
    // Whitespace alone counts as an empty answer.
    EXPECT_EQ(describe_error_body("  \n "), "réponse vide");
    const std::string html_text =
        "le serveur a renvoyé une page HTML au lieu du fichier (erreur d'un intermédiaire réseau, pas un contenu de "
        "jeu)";
    EXPECT_EQ(describe_error_body("<!DOCTYPE html><p>bad gateway"), html_text);
    // The tag is recognised in capitals and in the middle of the text, not just at the start.
    EXPECT_EQ(describe_error_body("error: <HTML> inside"), html_text);
    std::string long_body;
    // Each turn adds 7 characters, 700 in all. Every run of line end, tab and space becomes one
    // space, so the excerpt starts "word word " before it is cut at 160.
    for (int k = 0; k < 100; ++k) long_body += "word\n\t ";
    const auto excerpt = describe_error_body(long_body);
    EXPECT_EQ(excerpt.size(), 160u);
    EXPECT_EQ(excerpt.substr(0, 10), "word word ");
    EXPECT_EQ(describe_error_body(std::string(300, 'e') + "é"), std::string(160, 'e'));
}

TEST(Rfc3339, ParsesUtcAndOffsets) {
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_rfc3339_ms("2026-12-17T03:00:00.250Z"), 1797476400250);
    // 04:00 at one hour ahead is 03:00 UTC, the instant of the line above without its 250 ms.
    EXPECT_EQ(parse_rfc3339_ms("2026-12-17T04:00:00+01:00"), 1797476400000);
    EXPECT_EQ(parse_rfc3339_ms("not a date"), std::nullopt);
    // Well formed but not a day of the calendar: it is refused, not carried over to 2 March.
    EXPECT_EQ(parse_rfc3339_ms("2026-02-30T00:00:00Z"), std::nullopt);
}

TEST(IsRetryable, Table) {
    struct Case {
        const char* name;
        LauncherError error;
        bool retry;
    };
    auto http = [](std::uint16_t status) { return LauncherError(errors::Http{std::nullopt, "abc", status, {}}); };
    // Status 408 and 503 and a cut connection are tried again, 429 is not. A network error is
    // judged by its text: a leading 429 or 404 counts like that status, while 99999, which is no
    // HTTP status, and plain words are retried.
    const Case cases[] = {
        {"408", http(408), true},
        {"429", http(429), false},
        {"404", http(404), false},
        {"401", http(401), false},
        {"503", http(503), true},
        {"transport", errors::Transport{TransportFailure{"cut", TransportTarget::DownloadServer, TransportClass::Cut}},
         true},
        {"network 429 text", error::network("429 too many"), false},
        {"network 404 text", error::network("404 gone"), false},
        {"network 99999", error::network("99999"), true},
        {"network words", error::network("reset by peer"), true},
        {"io", error::io_other("disk"), false},
        {"cancelled", error::cancelled(), false},
        {"mismatch", errors::ChecksumMismatch{"a", "b", "c"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_retryable(c.error), c.retry);
    }
}

TEST(RetryDelay, DoublesUpTo32Seconds) {
    // The attempt number starts at 1 and the delay is 500 ms times 2^(n-1): the seventh gives 500
    // * 64 = 32,000 ms, and later ones stay there.
    const std::int64_t expected[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000};
    for (std::uint32_t n = 1; n <= 9; ++n) EXPECT_EQ(retry_delay(n).count(), expected[n - 1]) << n;
}

// ---- Download token ----

struct TokenFixture : ::testing::Test {
    fake::InstantClock clock;
    std::shared_ptr<fake::ScriptedHttp> http = std::make_shared<fake::ScriptedHttp>();
    // Atomic because the callback runs on whichever thread asks for the token, and one test asks
    // from ten.
    std::atomic<int> renewals{0};
    std::string answer = R"({"download_token":"fresh","expires_at":"2030-01-01T00:00:00Z"})";

    // Counts from the fake clock, not from real time, so a test can place an expiry exactly on
    // either side of the renewal margin. The text has whole seconds, in UTC.
    std::string expiry_in(std::chrono::seconds s) {
        const auto at = clock.system_now() + s;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
        const std::time_t t = static_cast<std::time_t>(secs);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        return buf;
    }
    // The callback reads answer when it is called, so a test may change the answer after the
    // Downloader is made.
    Downloader make(std::string token, std::string expiry, std::chrono::milliseconds renew_delay = 0ms) {
        return Downloader(
            http,
            [this, renew_delay](std::string_view path) -> Result<std::string> {
                // The callback is given the path from /api/v1 on, although the Downloader was made
                // with the full address.
                EXPECT_EQ(path, "/api/v1/games/t/branches/c/download-token");
                ++renewals;
                // A real sleep, not the fake clock: it holds the renewal open long enough for
                // other threads to arrive meanwhile.
                std::this_thread::sleep_for(renew_delay);
                return answer;
            },
            "https://dl.example/t/c/", std::move(token), expiry,
            "https://api.example/api/v1/games/t/branches/c/download-token", clock);
    }
};

TEST_F(TokenFixture, EmptyTokenIsNeverRenewed) {
    // The expiry is long past, so just the empty token can explain why no renewal follows.
    auto d = make("", "1970-01-01T00:00:00Z");
    EXPECT_EQ(d.current_token(), "");
    EXPECT_EQ(renewals.load(), 0);
}

TEST_F(TokenFixture, RenewsAtFirstUseWhenExpiryIsOldOrUnreadable) {
    // An expiry that cannot be read is treated like one already past.
    for (const char* expiry : {"1970-01-01T00:00:00Z", "garbage"}) {
        SCOPED_TRACE(expiry);
        renewals = 0;
        auto d = make("old", expiry);
        EXPECT_EQ(d.current_token(), "fresh");
        // The renewed token runs until 2030, so the second call must be answered without another
        // renewal.
        EXPECT_EQ(d.current_token(), "fresh");
        EXPECT_EQ(renewals.load(), 1);
    }
}

TEST_F(TokenFixture, SixtySecondMargin) {
    // Exactly 60 seconds left still keeps the token; 59 renews it.
    auto keep = make("old", expiry_in(60s));
    EXPECT_EQ(keep.current_token(), "old");
    auto renew = make("old", expiry_in(59s));
    EXPECT_EQ(renew.current_token(), "fresh");
}

TEST_F(TokenFixture, BadAnswersKeepTheOldToken) {
    // Without expires_at the answer is refused as a whole: the caller gets a Json error and the
    // token held before stays.
    answer = R"({"download_token":"fresh"})";
    auto d = make("old", "1970-01-01T00:00:00Z");
    const auto failed = d.current_token();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<errors::Json>());
    EXPECT_EQ(d.token_snapshot(), "old");

    // The answer may also be an array, token first and expiry second. A date that cannot be read
    // does not make it fail.
    answer = R"(["fresh", "not a date"])";
    EXPECT_EQ(d.current_token(), "fresh");
    // Kept for 15 minutes: no renewal before, one after.
    clock.advance(14min);
    EXPECT_EQ(d.current_token(), "fresh");
    // The failed attempt counts too: one call for the object, one for the array.
    EXPECT_EQ(renewals.load(), 2);
    clock.advance(1min);
    EXPECT_EQ(d.current_token(), "fresh");
    EXPECT_EQ(renewals.load(), 3);
}

TEST_F(TokenFixture, TenCallersNearExpiryCauseOneRenewal) {
    // Thirty seconds is inside the 60-second margin, so all ten callers find the token due for
    // renewal.
    auto d = make("old", expiry_in(30s), 50ms);
    std::vector<std::thread> callers;
    std::atomic<int> fresh{0};
    for (int k = 0; k < 10; ++k)
        callers.emplace_back([&] {
            // Through the value: g++ 14 finds `== "fresh"` on the Result
            // ambiguous against std::expected's reversed operator==.
            if (const auto token = d.current_token(); token && *token == "fresh") ++fresh;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(renewals.load(), 1);
    EXPECT_EQ(fresh.load(), 10);
    // One of the ten does the renewing, which leaves at most nine to be counted as contending.
    EXPECT_LE(d.contentions(), 9u);
}

TEST_F(TokenFixture, TokenGoesOnlyToConfiguredHttpsHosts) {
    DownloaderSettings settings;
    // The capitals are deliberate: api.example below must match, so host names are compared
    // without regard to case.
    settings.token_hosts = {"dl.example", "API.example"};
    Downloader d(http, {}, "https://dl.example/", "tok", "2030-01-01T00:00:00Z", "", clock, settings);
    struct Case {
        const char* url;
        bool allowed;
    };
    // The port does not matter, but the scheme must be https and the host must match whole. A
    // longer name that begins with the host, user information before it, or the host inside a
    // query gets no token.
    const Case cases[] = {
        {"https://dl.example/a", true},       {"https://dl.example:8443/a", true},
        {"https://api.example/x", true},      {"http://dl.example/a", false},
        {"https://cdn.example/a", false},     {"https://dl.example.evil/a", false},
        {"https://user@dl.example/a", false}, {"https://evil/?https://dl.example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(d.token_allowed_for(c.url), c.allowed);
    }
}

}  // namespace
}  // namespace tolvan::download
