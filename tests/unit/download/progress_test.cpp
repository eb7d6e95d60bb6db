/*
 * Checks how reports from single files become throttled progress events, a running byte sum and a
 * stage name. Ticks give a file's bytes so far, not an increment, and ProgressState adds up the
 * latest value of each label. A manual clock drives the throttle, so no test waits in real time.
 * The remaining tests cover transfers marked as running, labels reused after retirement, the same
 * bookkeeping under threads, and the guard that reports a transfer's start and end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "download/download.hpp"

namespace tolvan::download {
namespace {

using namespace std::chrono_literals;

// The sink keeps a pointer to its Recorder, so the Recorder must outlive the ProgressState and
// stay where it is. The tests declare it first for that reason.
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
    // The throttle is shared by all files: b's first report, 99 ms after a's event, is held back.
    // One millisecond later the interval is full and b's 40 replaces its 30 in the sum.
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
    // The sum itself falls to 0 here, but the reported value holds at the highest one already
    // sent, so a progress bar does not jump back.
    EXPECT_EQ(rec.events[1].current, 500u);
    EXPECT_EQ(rec.events[1].stage, "verifying");
    EXPECT_EQ(state.stage_for_file(std::nullopt), "preparing");
}

TEST(ProgressTick, TransfersThatShareAShardEndOneByOne) {
    // Names of one length ending alike fall in one shard; ending one transfer
    // must leave the others running, and a name marked twice is one transfer.
    ManualClock clock;
    Recorder rec;
    ProgressState state(clock, rec.sink(), 1000);
    const std::vector<std::string> names = {"x/a.jar", "y/a.jar", "z/a.jar", "w/a.jar"};
    for (const auto& name : names) state.mark_downloading(name, true);
    state.mark_downloading("y/a.jar", true);
    state.mark_downloading("y/a.jar", false);
    state.mark_downloading("never/started", false);
    state.mark_downloading("w/a.jar", false);
    state.mark_downloading("x/a.jar", false);
    state.mark_downloading("v/a.jar", true);  // in the room a finished one left
    // A name that is not running reads as verifying, even one that was never started. Only z and v
    // are still marked at this point.
    const struct {
        const char* name;
        const char* stage;
    } cases[] = {{"x/a.jar", "verifying"}, {"y/a.jar", "verifying"},   {"z/a.jar", "downloading"},
                 {"w/a.jar", "verifying"}, {"v/a.jar", "downloading"}, {"never/started", "verifying"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state.stage_for_file(std::string_view(c.name)), c.stage);
    }
}

TEST(ProgressTick, ADoneFileLeavesTheSumAndItsLabelCountsAnewAfter) {
    ManualClock clock;
    // No sink is needed, because this test reads the sum directly.
    auto state = std::make_shared<ProgressState>(clock, nullptr, 1000);
    auto a = tick_progress(state, "a");
    auto b = tick_progress(state, "b");
    a(300);
    b(200);
    EXPECT_EQ(state->in_flight_bytes(), 500u);
    // The new value replaces a's 300 instead of adding to it: 100 + 200 = 300.
    a(100);  // a transfer that started over
    EXPECT_EQ(state->in_flight_bytes(), 300u);
    state->retire_in_flight("a");
    EXPECT_EQ(state->in_flight_bytes(), 200u);
    // Retiring dropped a's old count, so this report starts from zero: 50 + 200 = 250.
    a(50);  // the label's next transfer
    EXPECT_EQ(state->in_flight_bytes(), 250u);
    state->retire_in_flight("b");
    state->retire_in_flight("a");
    state->retire_in_flight("never reported");
    EXPECT_EQ(state->in_flight_bytes(), 0u);
}

// Files reported and finished on many threads at once, labels reused as they
// are done, two threads sharing some: the sum never counts more than the
// files truly in flight, and ends at zero.
TEST(ProgressTick, ConcurrentReportsAndRetirementsBalance) {
    ManualClock clock;
    auto state = std::make_shared<ProgressState>(clock, nullptr, 1);
    constexpr int kThreads = 8, kFiles = 400, kChunk = 1000, kChunks = 8;
    std::atomic<bool> over{false};
    std::uint64_t highest = 0;
    // Only this thread writes highest, and the test reads it after the join, so it needs no lock.
    std::thread reader([&] {
        while (!over.load()) highest = std::max(highest, state->in_flight_bytes());
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            // With 400 files over 16 names, each label is retired and used again 25 times per
            // thread.
            for (int k = 0; k < kFiles; ++k) {
                // Threads 0 and 1 share their labels, as two names of one object do.
                const std::string label = std::to_string(t / 2 == 0 ? 0 : t) + "/" + std::to_string(k % 16);
                auto tick = tick_progress(state, label);
                for (int c = 1; c <= kChunks; ++c) tick(static_cast<std::uint64_t>(c) * kChunk);
                state->retire_in_flight(label);
            }
        });
    for (auto& w : workers) w.join();
    // Set after the workers have joined, so the reader samples during all of their work.
    over = true;
    reader.join();
    EXPECT_EQ(state->in_flight_bytes(), 0u);
    // Each thread has one file in flight of at most 8 * 1000 bytes, so eight threads can never
    // truly hold more than 64000.
    EXPECT_LE(highest, static_cast<std::uint64_t>(kThreads) * kChunk * kChunks);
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
