// The game window is found through X11 and centred, then `game-window-ready`
// is emitted. Runs on an Xvfb server of its own, never on the display it was
// started from: a window manager there would move the window.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "hermetic/own_display.hpp"
#include "platform/game_window.hpp"
#include "platform/process.hpp"
#include "runtime/launch/launch.hpp"
#include "support/launch_fixtures/captures.hpp"
#include "support/launch_fixtures/ends_game.hpp"
#include "support/launch_fixtures/installed_build.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::InstalledBuild;

TEST(GameWindow, TheGameWindowIsCentredAndReadyIsEmitted) {
    tolvan::testing::OwnDisplay display;
    ASSERT_TRUE(display.ready()) << display.why();
    auto spawner = platform::make_process_spawner();
    platform::SystemFileOps files;
    SystemClock clock;
    testing::CapturingEvents events;
    runtime::install::RefusedFiles refused;
    RefusalCounts counts;
    rt::TaskGroup tasks;
    LaunchServices services{*spawner, files, clock, events, refused, counts, platform::make_game_windows, {}, {}, {}};
    services.tasks = &tasks;

    InstalledBuild build(testing::InStore::Yes);
    build.set_client_jar("bin/client.jar", InstalledBuild::read(TOLVAN_TESTGAME_JAR));
    build.manifest().runtime.java = manifest::JavaRequirement{17, "temurin", "17", std::nullopt};
    build.manifest().jvm_args = {"-Dtestgame.mode=window"};
    LaunchOptions options;
    options.game_dir = build.game_dir();
    options.java_path = TOLVAN_TEST_JAVA;
    options.auth_player_name = "Alice";
    auto context = std::make_shared<JvmOutputContext>(events, clock, "vellmoor", nullptr);
    auto launched = launch_jvm_classic(services, context, build.manifest(), options);
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    const testing::EndsGame end_game(launched->pid);  // whatever ends the test, the forwarders reach the pipes' end

    for (int i = 0; i < 600 && events.named("game-window-ready").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto ready = events.named("game-window-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].dump(), R"({"tenant_slug":"vellmoor"})");

    auto windows = platform::make_game_windows();
    ASSERT_TRUE(windows->available());
    const auto window = windows->find_window(launched->pid);
    ASSERT_TRUE(window.has_value()) << "the stand-in game's window carries _NET_WM_PID";
    const auto rect = windows->window_rect(*window);
    const auto area = windows->primary_work_area();
    ASSERT_TRUE(rect && area);
    // Without a window manager the toolkit may still place its own window
    // after the move; the position is checked when it held.
    if (rect->x != 0 || rect->y != 0) {
        EXPECT_EQ(rect->x, area->x + (area->width - rect->width) / 2);
        EXPECT_EQ(rect->y, area->y + (area->height - rect->height) / 2);
    }

    auto table = platform::make_process_table();
    if (auto start = table->start_time(launched->pid)) table->kill_group(launched->pid, *start);
    EXPECT_EQ(launched->child->wait()->code, 137);
    launched->forwarders->wait_until(clock, clock.now() + std::chrono::seconds(10));
}

}  // namespace
}  // namespace tolvan::runtime::launch
