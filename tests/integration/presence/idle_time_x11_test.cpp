#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/idle_time.hpp"

namespace tolvan::platform {
namespace {

// Runs inside a fresh virtual X server (xvfb-run): nobody touches it.
TEST(IdleTimeX11, ReadsTheIdleTimeOfTheDisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    auto idle = make_idle_time();
    auto first = idle->idle_seconds();
    ASSERT_TRUE(first) << first.error().display();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto second = idle->idle_seconds();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_GE(*second, 1u);
    EXPECT_GE(*second, *first);
    EXPECT_LT(*second, 600u);
}

TEST(IdleTimeX11, FailsWithoutADisplay) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":65000", 1);
    auto idle = make_idle_time()->idle_seconds();
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_FALSE(idle);
    EXPECT_NE(idle.error().display().find("XScreenSaverQueryInfo failed"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::platform
