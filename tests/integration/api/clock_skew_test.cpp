#include <thread>

#include "api/commands.hpp"
#include "api_fixture.hpp"
#include "core/rt.hpp"

namespace tolvan::api::testing {
namespace {

using namespace std::chrono_literals;

class ClockSkewTest : public ApiFixture {
protected:
    ClockSkewTest() : ApiFixture(clock) {}
    SystemClock clock;
};

TEST_F(ClockSkewTest, DetectsSuspendsAndClearsThroughRealAnswers) {
    // Server 150 s behind the local clock: detected, requests go on.
    backend.set_date_offset(-150s);
    ASSERT_TRUE(request_raw(*api, "GET", "/").has_value());
    ASSERT_EQ(events->count("clock-skew-detected"), 1u);
    const auto detected = events->events.back().second;
    EXPECT_NEAR(detected["skew_seconds"].get<double>(), 150, 2);
    EXPECT_EQ(detected["sign"], "ahead");
    EXPECT_EQ(detected["suspended"], false);
    ASSERT_TRUE(request_raw(*api, "GET", "/").has_value());

    // Server 300 s ahead: suspended; nothing is sent any more.
    backend.set_date_offset(300s);
    ASSERT_TRUE(request_raw(*api, "GET", "/").has_value());
    EXPECT_EQ(events->count("clock-skew-detected"), 2u);
    EXPECT_EQ(events->events.back().second["sign"], "behind");
    EXPECT_EQ(events->events.back().second["suspended"], true);
    const auto sent = backend.requests().size();
    auto refused = request(*api, "GET", "/api/v1/me");
    ASSERT_FALSE(refused.has_value());
    EXPECT_STREQ(refused.error().kind(), "clock_skew");
    const auto* skew = refused.error().as<errors::ClockSkew>();
    ASSERT_NE(skew, nullptr);
    EXPECT_TRUE(skew->skew.suspended);
    EXPECT_EQ(backend.requests().size(), sent);
    auto current = commands::clock_skew_current(*api);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ((*current)["suspended"], true);

    // The probe passes the suspension and clears it once the clocks agree.
    backend.set_date_offset(0s);
    auto probed = commands::clock_skew_probe(*api);
    ASSERT_TRUE(probed.has_value());
    EXPECT_TRUE(probed->is_null());
    EXPECT_EQ(events->count("clock-skew-cleared"), 1u);
    EXPECT_EQ(backend.requests().back().method, "HEAD");
    EXPECT_EQ(backend.requests().back().path, "/");
    auto after = request(*api, "GET", "/api/v1/me");
    ASSERT_FALSE(after.has_value());  // signed out: the request went out and was refused
    EXPECT_STRNE(after.error().kind(), "clock_skew");
}

TEST_F(ClockSkewTest, FailedProbeNeverFailsTheCommand) {
    backend.stop();
    auto probed = commands::clock_skew_probe(*api);
    ASSERT_TRUE(probed.has_value());
    EXPECT_TRUE(probed->is_null());
    EXPECT_TRUE(logs->contains("clock_skew probe failed"));
}

TEST(ClockSkewLoop, ProbesOnlyWhileDetected) {
    fake::FakeBackend backend;
    ASSERT_TRUE(backend.start());
    ManualClock clock;
    clock.set_system_time(std::chrono::system_clock::now());
    auto client = net::make_curl_client(backend.client_config(), clock);
    ASSERT_TRUE(client.has_value());
    clock_skew::ClockSkewState state(clock);
    auto task = rt::spawn("clock-skew-probe", [&](std::stop_token stop) {
        clock_skew::auto_probe_loop(*client, backend.url("/"), state, stop);
    });
    // One 30 s pass of the loop: it is over (probe sent and answered, or
    // skipped) once the loop begins its next wait. Waiting for a waiter is
    // not enough: a woken loop counts as one until it notices the new time,
    // and a late pass would then probe after the next change of state.
    auto one_pass = [&] {
        const auto begun = clock.waits_begun();
        clock.advance(30s);
        return clock.wait_for_waits_begun(begun + 1);
    };
    ASSERT_TRUE(clock.wait_for_waits_begun(1));
    ASSERT_TRUE(one_pass());
    ASSERT_TRUE(one_pass());
    EXPECT_EQ(backend.count("HEAD", "/"), 0u);

    state.update(400'000);
    ASSERT_TRUE(state.suspended());
    for (std::size_t pass = 1; pass <= 50 && state.detected(); ++pass) {
        // The server's Date follows the real clock; keep the local wall time with it.
        clock.set_system_time(std::chrono::system_clock::now());
        ASSERT_TRUE(one_pass());
        EXPECT_EQ(backend.count("HEAD", "/"), pass) << "one probe per pass while detected";
    }
    EXPECT_FALSE(state.detected());
    ASSERT_TRUE(one_pass());
    EXPECT_EQ(backend.count("HEAD", "/"), 1u);
    task.request_stop();
}

}  // namespace
}  // namespace tolvan::api::testing
