#pragma once

// Every "now", delay, interval and deadline of the program goes through a Clock,
// so tests can run hours of timers in milliseconds with a ManualClock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tolvan {

class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual SystemTime system_now() const = 0;

    // Waits, with `lock` held on entry and exit, until `ready()` holds, the
    // deadline passes or stop is requested. Returns ready(). Whoever makes
    // ready() true must notify `cv` while holding the lock's mutex.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                            std::stop_token stop, const std::function<bool()>& ready) = 0;

    // Sleeps until the deadline. Returns false when stop was requested first.
    bool sleep_until(Instant deadline, std::stop_token stop = {});
    bool sleep_for(Duration delay, std::stop_token stop = {}) { return sleep_until(now() + delay, stop); }

    // Milliseconds since 1970-01-01 UTC from system_now().
    std::uint64_t now_ms() const;
};

// The real clock. A scale above 1 makes every interval pass that many times
// faster (dev builds, end-to-end runs); "now" moves accordingly.
class SystemClock final : public Clock {
public:
    explicit SystemClock(double scale = 1.0);
    Instant now() const override;
    SystemTime system_now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                    std::stop_token stop, const std::function<bool()>& ready) override;

private:
    double m_scale;
    Instant m_origin;
    SystemTime m_system_origin;
};

// A clock that moves only when told. Waiters wake when advance() passes their deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'800'000'000)));
    // Monotonic time starting at `steady_start` (a machine just booted: near
    // the steady clock's epoch) instead of the real steady time.
    ManualClock(SystemTime start, Instant steady_start);
    Instant now() const override;
    SystemTime system_now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                    std::stop_token stop, const std::function<bool()>& ready) override;

    void advance(Duration by);
    void set_system_time(SystemTime time);
    // Number of threads currently waiting on this clock (lets tests wait until
    // a loop has reached its sleep before advancing).
    int waiters() const;
    // Blocks (really, briefly) until at least `count` threads wait on this clock.
    bool wait_for_waiters(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits begun since the clock was made. A woken thread still counts among
    // waiters() until it notices the new time, so a loop's next pass is known
    // to be done only once it begins its next wait: note this count, advance,
    // then wait_for_waits_begun(noted + 1).
    std::uint64_t waits_begun() const;
    bool wait_for_waits_begun(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks (really, briefly) until every loop the last advance() found
    // asleep on this clock is asleep again, and each waiting thread has
    // compared its deadline with the advanced time. A loop the advance woke
    // has then done its pass, so a test that expects an advance to wake
    // nothing calls this before asserting that nothing happened; waiting
    // real time instead passes on a slow machine with the fault present.
    // False when the loops do not park again in time (one ended, or hangs).
    bool wait_until_parked(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // advance(by) for a test that expects it to wake nothing: true once the
    // loops are parked again and none began a new wait meanwhile. A zero step
    // asks the same of loops that should stay asleep while time stands still.
    bool advance_waking_nothing(Duration by, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads of now() and system_now() so far. Code that polls the time
    // instead of sleeping on the clock (a transfer checking its deadlines)
    // has gone on past an advance once it read the clock twice after it.
    std::uint64_t reads() const;
    bool wait_for_reads(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    bool parked() const;

    mutable std::mutex m_mutex;
    Duration m_offset{0};
    Duration m_system_offset{0};
    SystemTime m_system_start;
    Instant m_start;
    int m_waiters = 0;
    std::uint64_t m_waits_begun = 0;
    // Bumped by advance(): waiters count themselves in m_seen_advance once
    // they have checked their deadline against it.
    std::uint64_t m_advances = 0;
    int m_seen_advance = 0;
    int m_waiters_at_advance = 0;
    mutable std::uint64_t m_reads = 0;
};

// The clock the program uses when none is injected.
Clock& system_clock();

}  // namespace tolvan
