/*
 * Reads the platform's idle time through real X servers: on a private virtual display the count
 * must grow with real time, and with a DISPLAY that leads nowhere the reader must return an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "hermetic/own_display.hpp"
#include "platform/idle_time.hpp"

namespace tolvan::platform {
namespace {

// On a virtual X server of the test's own: nobody touches it.
TEST(IdleTimeX11, ReadsTheIdleTimeOfTheDisplay) {
    tolvan::testing::OwnDisplay display("640x480x24");
    ASSERT_TRUE(display.ready()) << display.why();
    auto idle = make_idle_time();
    auto first = idle->idle_seconds();
    ASSERT_TRUE(first) << first.error().display();
    // A little over one second, so that a count in whole seconds has reached 1 by the second
    // reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto second = idle->idle_seconds();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_GE(*second, 1u);
    EXPECT_GE(*second, *first);
    EXPECT_LT(*second, 600u);
}

TEST(IdleTimeX11, FailsWithoutADisplay) {
    ::setenv("DISPLAY", ":65000", 1);
    auto idle = make_idle_time()->idle_seconds();
    ::unsetenv("DISPLAY");
    ASSERT_FALSE(idle);
    EXPECT_NE(idle.error().display().find("XScreenSaverQueryInfo failed"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::platform
