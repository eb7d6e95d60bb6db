/*
 * Feeds a ClockSkewState with hand-set skews and with Date headers, and checks both its answers
 * and the events that reach a recording sink. A ManualClock stands for local time, so nothing
 * depends on the machine's date. Skew is local minus server: positive reads "ahead", negative
 * "behind". The state carries over from one update to the next, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/clock_skew.hpp"
#include "core/error_json.hpp"

namespace tolvan::api::clock_skew {
namespace {

struct RecordingSink final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        // Name and payload are copied, so a check can look at an early event after later updates.
        events.emplace_back(std::string(event), payload);
    }
};

TEST(ClockSkewState, FollowsThresholdsAndEmitsOnChanges) {
    ManualClock clock;
    ClockSkewState state(clock);
    auto sink = std::make_shared<RecordingSink>();
    state.set_event_sink(sink);
    struct Step {
        std::int64_t skew_ms;
        const char* event;  // "" for none
        bool suspended;
        bool detected;
    };
    // Detection starts at 120'000 ms but ends only at 60'000, so 100'000 stays detected on the way
    // down. An event goes out when either flag changes: 280'000 turns suspension on and 200'000
    // turns it off, and both emit "detected" again.
    const Step steps[] = {
        {90'000, "", false, false},        {119'999, "", false, false},        {120'000, "detected", false, true},
        {280'000, "detected", true, true}, {200'000, "detected", false, true}, {100'000, "", false, true},
        {60'001, "", false, true},         {60'000, "cleared", false, false},  {-300'000, "detected", true, true},
        {-290'000, "", true, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.skew_ms);
        const std::size_t before = sink->events.size();
        state.update(s.skew_ms);
        if (std::string_view(s.event).empty()) {
            EXPECT_EQ(sink->events.size(), before);
        } else {
            ASSERT_EQ(sink->events.size(), before + 1);
            EXPECT_EQ(sink->events.back().first, std::string("clock-skew-") + s.event);
        }
        EXPECT_EQ(state.detected(), s.detected);
        EXPECT_EQ(state.suspended(), s.suspended);
    }
    // The last event went out at -300'000, yet current() gives -290 seconds: it follows each
    // update, even a silent one.
    auto current = state.current();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(error::serialize_clock_skew(*current).dump(),
              R"({"skew_seconds":-290,"sign":"behind","suspended":true})");
    EXPECT_EQ(sink->events[0].second.dump(), R"({"skew_seconds":120,"sign":"ahead","suspended":false})");
    EXPECT_TRUE(sink->events[3].second.is_null());
}

TEST(ClockSkewState, NothingIsEmittedBeforeTheSinkIsSet) {
    ManualClock clock;
    ClockSkewState state(clock);
    // This change finds no sink and is dropped, not queued: the only event seen later is the
    // clearing at 0.
    state.update(500'000);
    EXPECT_TRUE(state.suspended());
    auto sink = std::make_shared<RecordingSink>();
    state.set_event_sink(sink);
    state.set_event_sink(std::make_shared<RecordingSink>());  // ignored: once-set
    state.update(0);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "clock-skew-cleared");
}

TEST(DateHeader, ReadsTheDateHeaderOnly) {
    const std::int64_t expected = 784111777000;  // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(parse_date_header({{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}), expected);
    EXPECT_EQ(parse_date_header({{"X-Other", "1"}}), std::nullopt);
}

TEST(DateHeader, ObservationMeasuresLocalMinusServer) {
    ManualClock clock;
    // Local time is set 150 s past the header's instant, hence a skew of 150'000 ms, "ahead".
    clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(784111777000 + 150'000)));
    ClockSkewState state(clock);
    state.observe_response({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(state.skew_ms(), 150'000);
    ASSERT_TRUE(state.current().has_value());
    EXPECT_EQ(state.current()->skew_seconds, 150);
    EXPECT_EQ(state.current()->sign, "ahead");
    // An unreadable date keeps the last measure instead of resetting it to zero.
    state.observe_response({{"Date", "not a date"}});
    EXPECT_EQ(state.skew_ms(), 150'000);
}

}  // namespace
}  // namespace tolvan::api::clock_skew
