/*
 * Checks locks keyed by channel folder: try_lock answers at once, lock waits, and a held guard
 * keeps the folder until it is reset. Different spellings of one path count as one folder. The
 * waiting tests take the lock first and then start a second thread that asks for it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/rt.hpp"
#include "runtime/install/channel_lock.hpp"

namespace tolvan::runtime::install {
namespace {

TEST(ChannelLocks, HoldsOneChannelFolderAtATime) {
    ChannelLocks locks;
    auto first = locks.try_lock("/data/games/t/stable");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(locks.try_lock("/data/games/t/stable").has_value());
    EXPECT_FALSE(locks.try_lock("/data/games/t/./stable/").has_value()) << "the same folder spelled otherwise";
    EXPECT_TRUE(locks.try_lock("/data/games/t/beta").has_value()) << "other channels are independent";
    // x/.. cancels out, which leaves t/stable.
    EXPECT_TRUE(first->covers("/data/games/x/../t/stable"));
    EXPECT_FALSE(first->covers("/data/games/t/beta"));
    EXPECT_TRUE(locks.is_locked("/data/games/t/stable"));
    first.reset();
    EXPECT_FALSE(locks.is_locked("/data/games/t/stable"));
    EXPECT_TRUE(locks.try_lock("/data/games/t/stable").has_value());
}

TEST(ChannelLocks, ASecondHolderWaitsForTheFirst) {
    ChannelLocks locks;
    auto first = locks.try_lock("/c");
    ASSERT_TRUE(first.has_value());
    std::atomic<bool> acquired{false};
    auto waiter = rt::spawn("waiter", [&](std::stop_token) {
        auto second = locks.lock("/c");
        acquired = second.has_value();
    });
    EXPECT_FALSE(acquired.load());
    // Must come before the join, or the waiter would never get the lock and the test would hang.
    first.reset();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(ChannelLocks, AWaitEndsOnStop) {
    ChannelLocks locks;
    auto held = locks.try_lock("/c");
    std::stop_source stop;
    // Starts as true, so false can come from the waiter alone.
    std::atomic<bool> got{true};
    auto waiter = rt::spawn("waiter", [&](std::stop_token) { got = locks.lock("/c", stop.get_token()).has_value(); });
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(locks.is_locked("/c")) << "the holder keeps it";
}

}  // namespace
}  // namespace tolvan::runtime::install
