/*
 * Checks how the placement waits for a process's window, centres it on the work area and reports
 * game-window-ready, using a scripted window system and a manual clock. Placement runs the call on
 * its own task while the test thread advances the clock after each poll, so the 120 s limit passes
 * without real waiting. The fake is handed over to the code under test, so the results read
 * afterwards sit behind shared pointers. The event is expected even when no window turns up or no
 * window system can be made.
 */
#include "app/game_window.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/rt.hpp"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;

struct FakeWindows final : platform::WindowSystem {
    std::mutex mutex;
    // Number of polls that find nothing first: with 2, polls 1 and 2 answer empty and poll 3
    // returns window 42.
    int polls_before_window = 0;  // -1: never
    int polls = 0;
    // Polls so far, read by the test driving the clock; outlives the fake.
    std::shared_ptr<std::atomic<int>> poll_count = std::make_shared<std::atomic<int>>(0);
    platform::ScreenRect rect{0, 0, 1280, 800};
    platform::ScreenRect area{0, 0, 1920, 1040};
    // Where the window was moved; outlives the fake, which the placement owns.
    std::shared_ptr<std::optional<std::pair<int, int>>> moved_to = std::make_shared<std::optional<std::pair<int, int>>>();

    Result<std::optional<platform::WindowId>> find_process_window(std::uint32_t) override {
        std::lock_guard lock(mutex);
        ++polls;
        poll_count->store(polls);
        if (polls_before_window < 0 || polls <= polls_before_window) return std::optional<platform::WindowId>{};
        return std::optional<platform::WindowId>(42);
    }
    Result<platform::ScreenRect> window_rect(platform::WindowId) override { return rect; }
    Result<platform::ScreenRect> primary_work_area() override { return area; }
    Result<void> move_window(platform::WindowId, int x, int y) override {
        std::lock_guard lock(mutex);
        *moved_to = std::make_pair(x, y);
        return {};
    }
};

struct Events final : EventSink {
    // The placement task emits while the test thread calls count(), so both lock. The tests read
    // emitted directly only after the task is joined or the call has returned.
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
    void emit(std::string_view e, const nlohmann::ordered_json& p) override {
        std::lock_guard lock(mutex);
        emitted.emplace_back(std::string(e), p);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return emitted.size();
    }
};

// Runs the placement on a thread while the test drives the clock.
struct Placement {
    ManualClock clock;
    Events events;
    std::shared_ptr<std::optional<std::pair<int, int>>> moved_to;
    std::shared_ptr<std::atomic<int>> polls;
    // Declared last, so it is destroyed before the clock and the events that its body refers to.
    rt::Task task;

    void start(std::unique_ptr<FakeWindows> fake, std::uint32_t pid = 7) {
        // Both pointers have to be copied before the fake is moved away below.
        moved_to = fake->moved_to;
        polls = fake->poll_count;
        // Capturing the unique_ptr itself would make the lambdas move-only; behind a shared_ptr
        // they stay copyable. The factory moves the fake out, so it can serve one call only.
        auto shared = std::make_shared<std::unique_ptr<FakeWindows>>(std::move(fake));
        // The body keeps this, so a started Placement must stay where it is until the task is
        // joined.
        task = rt::spawn("placement", [this, shared, pid](std::stop_token stop) {
            place_game_window([shared]() -> Result<std::unique_ptr<platform::WindowSystem>> { return std::move(*shared); },
                              clock, events, pid, 120s, "vellmoor", stop);
        });
    }
    // Advances the clock by one poll interval after each poll, until the event
    // arrives (or, on failure, a real-time bound passes and the task is stopped).
    void run_until_event() {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        int seen = 0;
        while (events.count() == 0 && std::chrono::steady_clock::now() < give_up) {
            // Needs both a poll not yet answered with a step and a sleeper on the clock. Going by
            // the sleeper alone could move time several steps for a single poll.
            if (polls->load() > seen && clock.waiters() > 0) {
                seen = polls->load();
                clock.advance(500ms);
            } else {
                std::this_thread::yield();
            }
        }
        task.request_stop();
        // The join also puts the task's writes to emitted and moved_to before the unlocked reads
        // in the tests.
        task.join();
    }
};

TEST(GameWindow, CentresTheFoundWindowOnTheWorkAreaThenReportsReady) {
    Placement p;
    auto fake = std::make_unique<FakeWindows>();
    fake->polls_before_window = 2;
    p.start(std::move(fake));
    p.run_until_event();
    ASSERT_EQ(p.events.count(), 1u);
    // Centred: (1920 - 1280) / 2 = 320 across and (1040 - 800) / 2 = 120 down.
    EXPECT_EQ(*p.moved_to, std::make_pair(320, 120));
    EXPECT_EQ(p.events.emitted[0].first, "game-window-ready");
    EXPECT_EQ(p.events.emitted[0].second, (nlohmann::ordered_json{{"tenant_slug", "vellmoor"}}));
}

TEST(GameWindow, GivesUpAfterTheTimeOutAndStillReportsReady) {
    Placement p;
    auto fake = std::make_unique<FakeWindows>();
    // No poll ever succeeds, so the clock has to cover the whole 120 s, about 240 steps of 500 ms.
    fake->polls_before_window = -1;
    p.start(std::move(fake));
    p.run_until_event();
    ASSERT_EQ(p.events.count(), 1u);
    EXPECT_FALSE(p.moved_to->has_value());
}

TEST(GameWindow, WithoutAWindowSystemReportsReadyAtOnce) {
    ManualClock clock;
    Events events;
    // Runs on the test thread with a clock that nobody advances, so a wait on that clock would
    // hang the test.
    place_game_window([]() -> Result<std::unique_ptr<platform::WindowSystem>> { return fail(error::runtime("no X")); },
                      clock, events, 7, 120s, "quorral");
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.emitted[0].second["tenant_slug"], "quorral");
}

TEST(GameWindow, MovesToTheCentreOfTheWorkAreaEvenWhenSmall) {
    struct Case {
        const char* name;
        platform::ScreenRect rect;
        std::pair<int, int> expected;
    };
    // Only the size counts, not the starting position: 300x200 goes to (1920 - 300) / 2 = 810 and
    // (1040 - 200) / 2 = 420.
    const Case cases[] = {
        {"1280x800 on a 1920x1040 work area", {5, 5, 1280, 800}, {320, 120}},
        {"degenerate 300x200", {0, 0, 300, 200}, {810, 420}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Events events;
        auto fake = std::make_unique<FakeWindows>();
        fake->rect = c.rect;
        const auto moved_to = fake->moved_to;
        auto holder = std::make_shared<std::unique_ptr<FakeWindows>>(std::move(fake));
        // Can run without a clock driver because polls_before_window is 0 and the first poll
        // already finds the window.
        place_game_window(
            [&]() -> Result<std::unique_ptr<platform::WindowSystem>> {
                return std::unique_ptr<platform::WindowSystem>(std::move(*holder));
            },
            clock, events, 7, 120s, "vellmoor");
        ASSERT_EQ(events.count(), 1u);
        EXPECT_EQ(*moved_to, c.expected);
    }
}

}  // namespace
}  // namespace tolvan::app
