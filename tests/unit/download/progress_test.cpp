#include <gtest/gtest.h>

#include "download/download.hpp"

namespace tolvan::download {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::vector<InstallProgress> events;
    ProgressState::Sink sink() {
        return [this](const InstallProgress& e) { events.push_back(e); };
    }
};

TEST(ProgressTick, AtMostOneEventPer100msWhateverTheFile) {
    ManualClock clock;
    Recorder rec;
    ProgressState state(clock, rec.sink(), 1000);
    progress_tick(state, "a", 10);
    EXPECT_TRUE(rec.events.empty()) << "the first event waits 100 ms after the start";
    clock.advance(100ms);
    progress_tick(state, "a", 20);
    ASSERT_EQ(rec.events.size(), 1u);
    clock.advance(99ms);
    progress_tick(state, "b", 30);
    EXPECT_EQ(rec.events.size(), 1u);
    clock.advance(1ms);
    progress_tick(state, "b", 40);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[1].current, 60u) << "a's 20 plus b's 40";
    EXPECT_EQ(rec.events[1].total, 1000u);
    EXPECT_EQ(rec.events[1].current_file, "b");
    EXPECT_FALSE(rec.events[1].retry_attempt);
}

TEST(ProgressTick, CurrentNeverDecreasesAndStageFollowsTransfers) {
    ManualClock clock;
    Recorder rec;
    ProgressState state(clock, rec.sink(), 1000);
    state.mark_downloading("a", true);
    clock.advance(100ms);
    progress_tick(state, "a", 500);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].stage, "downloading");
    state.mark_downloading("a", false);
    clock.advance(100ms);
    progress_tick(state, "a", 0);  // the transfer restarted from 0
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[1].current, 500u);
    EXPECT_EQ(rec.events[1].stage, "verifying");
    EXPECT_EQ(state.stage_for_file(std::nullopt), "preparing");
}

TEST(ActivityGuard, TellsTheObserverStartAndEnd) {
    std::vector<std::pair<std::string, bool>> calls;
    auto observer = std::make_shared<const ActivityObserver>(
        [&](std::string_view name, bool active) { calls.emplace_back(std::string(name), active); });
    { ActivityGuard guard(observer, "mods/x.jar"); }
    { ActivityGuard without(nullptr, "y"); }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("mods/x.jar"), true));
    EXPECT_EQ(calls[1], std::make_pair(std::string("mods/x.jar"), false));
}

}  // namespace
}  // namespace tolvan::download
