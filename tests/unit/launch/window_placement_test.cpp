/*
 * Checks that the game window is centred once it shows, and that the ready event goes out even
 * when there is no window to move. The placement polls a fake window system and sleeps on a manual
 * clock between lookups, so a test that has to wait runs it on another thread and moves the clock
 * itself. The outcome is read from the fake's lookups and moves and from the captured events,
 * after the placement has returned or been joined.
 */
#include <gtest/gtest.h>

#include "runtime/launch/window_placement.hpp"
#include "support/fake_process/fake_game_windows.hpp"
#include "support/launch_fixtures/captures.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::CapturingEvents;
using testing::FakeGameWindows;

// Advances the clock by one poll interval each time the placement has made a
// new lookup and gone back to sleep, until the ready event is out.
void drive(FakeGameWindows& windows, ManualClock& clock, const CapturingEvents& events) {
    int seen = 0;
    while (events.named("game-window-ready").empty()) {
        // The clock moves once per lookup, and only with the placement asleep; moving it earlier
        // would let time pass that no lookup answers for, and the lookup counts below would vary.
        // The 20 ms limit brings the loop back to its condition when the placement has emitted and
        // will not sleep again.
        if (windows.lookups() == seen || !clock.wait_for_waiters(1, std::chrono::milliseconds(20))) continue;
        seen = windows.lookups();
        clock.advance(kWindowPollInterval);
    }
}

TEST(CentredOn, SignedArithmeticRoundingTowardZero) {
    struct Case {
        const char* name;
        platform::WindowRect area;
        std::int32_t w, h;
        std::int32_t x, y;
    };
    // The offset is half the space left, added to the area's origin: (1920 - 721) / 2 = 599. For
    // the wide window (1920 - 2001) / 2 gives -40, where rounding down would give -41.
    const Case cases[] = {
        {"1280x800 on 1920x1080", {0, 0, 1920, 1080}, 1280, 800, 320, 140},
        {"primary left of origin", {-1920, 0, 1920, 1080}, 1280, 800, -1600, 140},
        {"odd remainder rounds down", {0, 0, 1920, 1080}, 721, 800, 599, 140},
        {"wider than the area", {0, 0, 1920, 1080}, 2001, 100, -40, 490},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = centred_on(c.area, c.w, c.h);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
    }
}

TEST(PlaceGameWindow, CentresOnTheWorkAreaOnceTheWindowShowsThenEmits) {
    FakeGameWindows windows;
    windows.appears_after_lookups = 3;
    // The area starts 30 below the top of the screen, and the centring has to add that: for a
    // window 800 high, 30 + (1050 - 800) / 2 = 155.
    windows.work_area = platform::WindowRect{0, 30, 1920, 1050};
    CapturingEvents events;
    ManualClock clock;
    std::thread placement([&] { place_game_window(windows, clock, 4242, events, "vellmoor"); });
    drive(windows, clock, events);
    placement.join();
    // Three lookups find nothing and the fourth finds the window.
    EXPECT_EQ(windows.lookups(), 4);
    EXPECT_EQ(windows.moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{320, 155}}));
    const auto ready = events.named("game-window-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].dump(), R"({"tenant_slug":"vellmoor"})");
}

TEST(PlaceGameWindow, GivesUpAfterTheTimeoutAndStillEmits) {
    FakeGameWindows windows;
    windows.appears_after_lookups = -1;
    CapturingEvents events;
    ManualClock clock;
    std::thread placement([&] { place_game_window(windows, clock, 4242, events, "t"); });
    drive(windows, clock, events);
    placement.join();
    // The whole budget of polls is used up before the placement gives up; drive returns only once
    // the event is out, so the event is checked too.
    EXPECT_EQ(windows.lookups(), 240);
    EXPECT_TRUE(windows.moves().empty());
}

TEST(PlaceGameWindow, NoWindowSystemOrNoPidEmitsAtOnce) {
    FakeGameWindows windows;
    windows.is_available = false;
    CapturingEvents events;
    ManualClock clock;
    // Called on the test's own thread with a clock nobody moves: a wait here would hang the test.
    place_game_window(windows, clock, 4242, events, "t");
    EXPECT_EQ(events.named("game-window-ready").size(), 1u);
    EXPECT_EQ(windows.lookups(), 0);

    CapturingEvents events2;
    bool factory_called = false;
    rt::TaskGroup tasks;
    start_window_placement(
        tasks,
        [&] {
            factory_called = true;
            return std::unique_ptr<platform::GameWindows>();
        },
        clock, 0, events2, "t");
    // With pid 0 there is no process to look for, so neither the window system nor a task is
    // created and the event goes out directly.
    EXPECT_FALSE(factory_called);
    EXPECT_EQ(tasks.size(), 0u);
    EXPECT_EQ(events2.named("game-window-ready").size(), 1u);
}

TEST(PlaceGameWindow, StoppingItsGroupEndsTheWaitAndStillEmits) {
    CapturingEvents events;
    ManualClock clock;  // never moved: only the stop can end the wait
    rt::TaskGroup tasks;
    start_window_placement(
        tasks,
        [] {
            auto windows = std::make_unique<FakeGameWindows>();
            windows->appears_after_lookups = -1;
            return windows;
        },
        clock, 4242, events, "t");
    // The placement must be asleep between two lookups before the stop, or the test would not show
    // that a stop ends a wait.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    tasks.stop_and_join();
    EXPECT_EQ(events.named("game-window-ready").size(), 1u);
}

TEST(PlaceGameWindow, DegenerateWindowIsCentredAsIs) {
    FakeGameWindows windows;
    windows.rect = platform::WindowRect{0, 0, 300, 200};
    CapturingEvents events;
    ManualClock clock;
    testing::LogCapture logs;
    place_game_window(windows, clock, 4242, events, "t");
    // The small size is used as it is: (1920 - 300) / 2 = 810 and (1080 - 200) / 2 = 440.
    EXPECT_EQ(windows.moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{810, 440}}));
    EXPECT_EQ(logs.count("ecran: fenetre de jeu degeneree, centree telle quelle (cf. overrideWidth/overrideHeight dans "
                         "options.txt)"),
              1u);
}

}  // namespace
}  // namespace tolvan::runtime::launch
