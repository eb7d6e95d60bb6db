/*
 * Checks how fetch_to_file retries: which failures get another attempt, how long it waits between
 * attempts, and which error is left when the attempts run out. Each test queues scripted replies,
 * runs one fetch and reads back the requests, the waits or the error. The instant clock records
 * waits without sleeping, so the delays can be compared exactly. Replies are consumed in order, so
 * a row must queue as many as its attempts will use.
 */
#include <gtest/gtest.h>

#include <random>

#include "download/download.hpp"
#include "support/fake_file_host/instant_clock.hpp"
#include "support/fake_file_host/scripted_http.hpp"
#include "support/files/files.hpp"

namespace tolvan::download {
namespace {

using namespace std::chrono_literals;
using fake::ScriptedReply;

// Members are initialised in the order they are declared: dir needs temp, and hash needs body.
// Keep each pair in this order.
struct RetryFixture : ::testing::Test {
    testing::TempDir temp;
    fs::path dir = temp.path();
    fake::InstantClock clock;
    std::shared_ptr<fake::ScriptedHttp> http = std::make_shared<fake::ScriptedHttp>();
    std::unique_ptr<Downloader> downloader;
    const std::string body = "the real content";
    const std::string hash = sha256_hex(body);

    void SetUp() override {
        downloader = std::make_unique<Downloader>(http, nullptr, "https://dl.example/", "", "", "", clock);
    }

    Result<void> run(std::uint32_t attempts, std::stop_token stop = {}) {
        return fetch_to_file(*downloader, "f.bin", dir / "f.bin", hash, stop, attempts);
    }
    static ScriptedReply status(std::uint16_t s) { return {s, {}, {"busy"}}; }
    static ScriptedReply serving(std::string bytes) { return {200, {}, {std::move(bytes)}}; }
    // A reply that starts with status 200 and then breaks off, so the failure comes from the
    // transport and not from the status.
    static ScriptedReply cut() {
        return {200,
                {},
                {},
                errors::Transport{TransportFailure{"reset", TransportTarget::DownloadServer, TransportClass::Cut}}};
    }
};

TEST_F(RetryFixture, StatusTable) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::uint32_t attempts;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        bool ok;
    };
    // Waits fall between attempts and double from 500 ms, so three attempts have two waits. A 503,
    // a 408 and a cut are tried again, while 404 and 429 end the fetch at the first reply.
    const std::vector<Case> cases = {
        {"503 always: three attempts", {status(503), status(503), status(503)}, 3, 3, {500ms, 1000ms}, false},
        {"404 once", {status(404)}, 3, 1, {}, false},
        {"429 once", {status(429)}, 3, 1, {}, false},
        {"408 then success", {status(408), serving(body)}, 3, 2, {500ms}, true},
        {"attempts 0 is one attempt", {status(503)}, 0, 1, {}, false},
        {"cut then success", {cut(), serving(body)}, 3, 2, {500ms}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per row keeps unused replies and old requests out of the next row's counts.
        http = std::make_shared<fake::ScriptedHttp>();
        downloader = std::make_unique<Downloader>(http, nullptr, "https://dl.example/", "", "", "", clock);
        for (const auto& r : c.replies) http->push(r);
        // The clock is shared by all rows and its list keeps growing, so only the waits added
        // after this point belong to the row.
        const auto waits_before = clock.waits().size();
        const auto result = run(c.attempts);
        EXPECT_EQ(result.has_value(), c.ok);
        EXPECT_EQ(http->requests().size(), c.requests);
        const auto waits = clock.waits();
        EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin() + static_cast<long>(waits_before), waits.end()),
                  c.waits);
        // A row that succeeded leaves the file behind; the next one must start without it.
        fs::remove(dir / "f.bin");
    }
}

TEST_F(RetryFixture, SameWrongContentTwiceIsOutOfSync) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        bool out_of_sync;
        std::string got;
    };
    // The server counts as out of sync when the same wrong hash comes back twice, and a cut in
    // between does not reset that. Three different bodies stay a plain checksum mismatch that
    // names the last one.
    const std::vector<Case> cases = {
        {"A, B, B", {serving("A"), serving("B"), serving("B")}, true, sha256_hex("B")},
        {"A, B, C", {serving("A"), serving("B"), serving("C")}, false, sha256_hex("C")},
        {"A, cut, A", {serving("A"), cut(), serving("A")}, true, sha256_hex("A")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one host here. Each row uses up its three replies, so nothing is left for
        // the next.
        for (const auto& r : c.replies) http->push(r);
        const auto result = run(3);
        ASSERT_FALSE(result);
        if (c.out_of_sync) {
            const auto* e = result.error().as<errors::ContentOutOfSync>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->served, c.got);
            EXPECT_EQ(e->path, "f.bin");
        } else {
            const auto* e = result.error().as<errors::ChecksumMismatch>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->got, c.got);
        }
    }
}

TEST_F(RetryFixture, RetryableFailureWhileCancelledIsCancelled) {
    // A cut would normally be retried. With the stop already requested, the caller must see a
    // cancellation and not the transport error.
    http->push(cut());
    std::stop_source cancel;
    cancel.request_stop();
    const auto result = run(3, cancel.get_token());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<errors::Cancelled>());
}

TEST_F(RetryFixture, RetryReportBeforeEachWait) {
    http->push(status(503));
    http->push(status(503));
    http->push(serving(body));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    ASSERT_TRUE(fetch_to_file(*downloader, "f.bin", dir / "f.bin", hash, {}, 3, {},
                              [&](std::uint32_t next, std::uint32_t max) { reports.emplace_back(next, max); }));
    // Each report names the attempt about to start and the maximum, so the first attempt has none.
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 3}, {3, 3}}));
}

}  // namespace
}  // namespace tolvan::download
