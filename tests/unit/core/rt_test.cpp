#include <gtest/gtest.h>

#include <atomic>

#include "core/rt.hpp"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

TEST(Notify, SeveralWakeUpsCountAsOne) {
    ManualClock clock;
    rt::Notify notify;
    notify.notify();
    notify.notify();
    EXPECT_TRUE(notify.wait_until(clock, clock.now() + 1s, {}));
    std::atomic<bool> woke{false};
    auto task = rt::spawn("waiter", [&](std::stop_token stop) { woke = notify.wait_until(clock, clock.now() + 60s, stop); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(61s);
    task.join();
    EXPECT_FALSE(woke);
}

TEST(TaskGroup, StopsAndJoinsItsTasksAndThoseTheyStartMeanwhile) {
    ManualClock clock;
    std::atomic<int> finished{0};
    bool woke_by_clock = true;
    {
        rt::TaskGroup group;
        group.spawn("waiter", [&](std::stop_token stop) {
            woke_by_clock = clock.sleep_for(1h, stop);
            group.spawn("follow-up", [&](std::stop_token) { ++finished; });
            ++finished;
        });
        ASSERT_TRUE(clock.wait_for_waiters(1));
        EXPECT_EQ(group.size(), 1u);
    }
    EXPECT_FALSE(woke_by_clock);
    EXPECT_EQ(finished.load(), 2);
}

TEST(ManualClock, LoopRunsHoursInMilliseconds) {
    ManualClock clock;
    std::atomic<int> ticks{0};
    auto task = rt::spawn("ticker", [&](std::stop_token stop) {
        for (auto next = clock.now() + 60s; clock.sleep_until(next, stop); next += 60s) ++ticks;
    });
    for (int k = 0; k < 240; ++k) {
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance(60s);
        while (ticks.load() < k + 1) std::this_thread::yield();
    }
    task.request_stop();
    task.join();
    EXPECT_EQ(ticks.load(), 240);
}

TEST(BoundedRunner, LimitsInFlightAndKeepsFirstFailure) {
    rt::BoundedRunner runner(3);
    std::atomic<int> in_flight{0}, peak{0}, done{0};
    for (int k = 0; k < 30; ++k) {
        runner.push([&, k](std::stop_token) -> Result<void> {
            const int now = ++in_flight;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(1ms);
            --in_flight;
            ++done;
            if (k == 5) return fail(error::runtime("job 5"));
            return {};
        });
    }
    auto result = runner.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(error::detail_text(result.error()), "runtime error: job 5");
    EXPECT_LE(peak.load(), 3);
    EXPECT_LT(done.load(), 30);
}

TEST(Spawn, BoundaryCatchesExceptions) {
    auto task = rt::spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    task.join();  // the process survives
    rt::Oneshot<int> answer;
    auto t2 = rt::spawn("answer", [&](std::stop_token) { answer.set(7); });
    ManualClock clock;
    EXPECT_EQ(answer.wait_until(clock, clock.now() + 1s), 7);
}

}  // namespace
}  // namespace tolvan
