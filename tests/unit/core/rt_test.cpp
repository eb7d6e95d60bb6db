/*
 * Exercises the threading helpers: wake-ups, task groups, a bounded job runner, one-time answers
 * and a clock moved by hand. In the clock tests a task goes to sleep on a ManualClock, the test
 * waits until it is counted as a waiter, and then advances the time, so hours pass without real
 * delay. That order matters: a task that reads the clock after the advance would set its deadline
 * too late and sleep on.
 */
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
    auto task =
        rt::spawn("waiter", [&](std::stop_token stop) { woke = notify.wait_until(clock, clock.now() + 60s, stop); });
    // A wake-up left over from the two above would have ended this wait at once, so a registered
    // waiter shows that the first wait used up both.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(61s);
    task.join();
    EXPECT_FALSE(woke);
}

TEST(TaskGroup, StopsAndJoinsItsTasksAndThoseTheyStartMeanwhile) {
    ManualClock clock;
    std::atomic<int> finished{0};
    // Starts as true, so the false expected later must come from the task. A plain bool is enough
    // because it is read after the group has joined its tasks.
    bool woke_by_clock = true;
    {
        // The group leaves scope while its task sleeps for an hour that is never advanced, so only
        // the stop request can end that sleep.
        rt::TaskGroup group;
        group.spawn("waiter", [&](std::stop_token stop) {
            woke_by_clock = clock.sleep_for(1h, stop);
            // Runs once the stop has ended the sleep, so the group must take in and join a task
            // added during its own shutdown.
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
        // Adding to the previous deadline, not to the current time, keeps the ticks exactly 60 s
        // apart even if a pass runs late.
        for (auto next = clock.now() + 60s; clock.sleep_until(next, stop); next += 60s) ++ticks;
    });
    for (int k = 0; k < 240; ++k) {
        ASSERT_TRUE(clock.wait_for_waiters(1));
        // The loop below waits for the tick to be counted, so each advance matches one pass: 240
        // steps of 60 s make four hours.
        clock.advance(60s);
        while (ticks.load() < k + 1) std::this_thread::yield();
    }
    task.request_stop();
    task.join();
    EXPECT_EQ(ticks.load(), 240);
}

// Two loops asleep on one clock, every 10 s and every 20 s. Each pass is slow
// on purpose: wait_until_parked() must not answer while a woken loop is still
// in its pass, nor take the other loop's sleep for the woken one's.
TEST(ManualClock, WaitUntilParkedAnswersOnceWokenLoopsSleepAgain) {
    ManualClock clock;
    std::atomic<int> fast{0}, slow{0};
    auto loop = [&](std::chrono::seconds every, std::atomic<int>& passes) {
        // every is copied because the parameter is gone once loop returns; clock and passes refer
        // to objects in the test body.
        return [&clock, &passes, every](std::stop_token stop) {
            for (auto next = clock.now() + every; clock.sleep_until(next, stop); next += every) {
                std::this_thread::sleep_for(5ms);
                ++passes;
            }
        };
    };
    auto fast_task = rt::spawn("fast", loop(10s, fast));
    auto slow_task = rt::spawn("slow", loop(20s, slow));
    ASSERT_TRUE(clock.wait_for_waiters(2));
    struct Step {
        const char* name;
        std::chrono::seconds by;
        // Totals since the start, not passes per step.
        int fast, slow;
    };
    // The clock reaches 9, 10, 19, 20 and 50 s. The last step covers fast deadlines at 30, 40 and
    // 50 s and a slow one at 40 s, hence 5 and 2.
    const Step steps[] = {
        {"short of both deadlines", 9s, 0, 0},   {"the fast loop's deadline", 1s, 1, 0},
        {"short of the next one", 9s, 1, 0},     {"both deadlines at once", 1s, 2, 1},
        {"three passes to catch up", 30s, 5, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        clock.advance(s.by);
        ASSERT_TRUE(clock.wait_until_parked());
        EXPECT_EQ(fast.load(), s.fast);
        EXPECT_EQ(slow.load(), s.slow);
    }
    // A task that ends instead of sleeping again never parks again.
    auto once = rt::spawn("once", [&](std::stop_token stop) { clock.sleep_for(5s, stop); });
    ASSERT_TRUE(clock.wait_for_waiters(3));
    // Moves the clock from 50 to 55 s, which wakes only this task: both loops sleep until 60 s.
    clock.advance(5s);
    EXPECT_FALSE(clock.wait_until_parked(50ms));
    once.join();
    fast_task.request_stop();
    slow_task.request_stop();
    fast_task.join();
    slow_task.join();
}

TEST(BoundedRunner, LimitsInFlightAndKeepsFirstFailure) {
    rt::BoundedRunner runner(3);
    std::atomic<int> in_flight{0}, peak{0}, done{0};
    for (int k = 0; k < 30; ++k) {
        runner.push([&, k](std::stop_token) -> Result<void> {
            const int now = ++in_flight;
            int seen = peak.load();
            // Raises peak to the highest count seen. A failed exchange reloads seen, so the loop
            // ends once another job has stored an equal or higher value.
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
    // A total below 30 shows that the failure of job 5 kept some later jobs from running.
    EXPECT_LT(done.load(), 30);
}

TEST(Spawn, BoundaryCatchesExceptions) {
    // An exception that leaves a plain std::thread function ends the process, so spawn has to
    // catch it.
    auto task = rt::spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    task.join();  // the process survives
    rt::Oneshot<int> answer;
    auto t2 = rt::spawn("answer", [&](std::stop_token) { answer.set(7); });
    ManualClock clock;
    // Nothing advances this clock, so the one-second limit cannot pass and the 7 must come from
    // set().
    EXPECT_EQ(answer.wait_until(clock, clock.now() + 1s), 7);
}

}  // namespace
}  // namespace tolvan
