/*
 * Implements two time sources behind one interface: the real clock, which can run intervals
 * faster, and a manual one that stands still until advance() moves it. Both wait on the caller's
 * condition variable with the caller's mutex; the manual one also wakes in short real slices to
 * compare its deadline with the moved time. ManualClock guards its changing state with m_mutex,
 * and its counters tell a test thread whether the waiting threads have noticed an advance.
 */
#include "core/clock.hpp"

#include <optional>
#include <thread>

namespace tolvan {

bool Clock::sleep_until(Instant deadline, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this local variable and the predicate never holds, so only the deadline or
    // a stop request ends the wait.
    wait_until(lock, cv, deadline, stop, [] { return false; });
    return !stop.stop_requested();
}

std::uint64_t Clock::now_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
    // A time before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A scale below 1 is raised to 1. m_origin is the instant at which scaled and real time agree.
SystemClock::SystemClock(double scale)
    : m_scale(scale < 1.0 ? 1.0 : scale),
      m_origin(std::chrono::steady_clock::now()),
      m_system_origin(std::chrono::system_clock::now()) {}

Clock::Instant SystemClock::now() const {
    const auto real = std::chrono::steady_clock::now();
    if (m_scale == 1.0) return real;
    // With a scale of 60, one real second after m_origin reads as 60 seconds after it.
    const auto elapsed = std::chrono::duration<double, std::nano>(real - m_origin) * m_scale;
    return m_origin + std::chrono::duration_cast<Duration>(elapsed);
}

Clock::SystemTime SystemClock::system_now() const {
    if (m_scale == 1.0) return std::chrono::system_clock::now();
    // Wall time keeps its real value; only intervals are scaled.
    return std::chrono::system_clock::now();
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                             std::stop_token stop, const std::function<bool()>& ready) {
    if (m_scale == 1.0) return cv.wait_until(lock, stop, deadline, ready);
    const auto now_scaled = now();
    // The deadline is in scaled time but the condition variable sleeps in real time: at a scale of
    // 60, a deadline 120 seconds ahead is 2 real seconds away.
    const auto remaining = std::chrono::duration<double, std::nano>(deadline - now_scaled) / m_scale;
    const auto real_deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
    return cv.wait_until(lock, stop, real_deadline, ready);
}

ManualClock::ManualClock(SystemTime start) : ManualClock(start, std::chrono::steady_clock::now()) {}

ManualClock::ManualClock(SystemTime start, Instant steady_start) : m_system_start(start), m_start(steady_start) {}

Clock::Instant ManualClock::now() const {
    std::lock_guard l(m_mutex);
    ++m_reads;
    return m_start + m_offset;
}

Clock::SystemTime ManualClock::system_now() const {
    std::lock_guard l(m_mutex);
    ++m_reads;
    return m_system_start + std::chrono::duration_cast<SystemTime::duration>(m_offset + m_system_offset);
}

// The caller's mutex is held when m_mutex is taken, and m_mutex is never held while `ready` runs,
// so `ready` may itself read this clock.
bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                             std::stop_token stop, const std::function<bool()>& ready) {
    {
        std::lock_guard l(m_mutex);
        ++m_waiters;
        ++m_waits_begun;
    }
    // Manual time moves from another thread without knowing our condition
    // variable, so re-check in short real slices; no test waits for real time.
    std::optional<std::uint64_t> seen;
    bool result = false;
    while (true) {
        if (ready()) {
            result = true;
            break;
        }
        {
            std::lock_guard l(m_mutex);
            // `ready` was asked first, so a wait that is both ready and past its deadline answers
            // true.
            if (stop.stop_requested() || m_start + m_offset >= deadline) break;
            // `seen` starts empty and so differs from any count: a thread marks itself once per
            // advance, not once per slice.
            if (seen != m_advances) {
                seen = m_advances;
                ++m_seen_advance;
            }
        }
        cv.wait_for(lock, stop, std::chrono::milliseconds(1), ready);
    }
    {
        std::lock_guard l(m_mutex);
        --m_waiters;
        // Only a mark made for the latest advance is taken back; advance() has already zeroed
        // older ones, and subtracting them again would go below zero.
        if (seen == m_advances) --m_seen_advance;
    }
    return result;
}

void ManualClock::advance(Duration by) {
    std::lock_guard l(m_mutex);
    m_offset += by;
    ++m_advances;
    m_seen_advance = 0;
    m_waiters_at_advance = m_waiters;
}

void ManualClock::set_system_time(SystemTime time) {
    std::lock_guard l(m_mutex);
    // The offset absorbs the jump, so later advances move system time on from the set value while
    // monotonic time is untouched.
    m_system_offset = std::chrono::duration_cast<Duration>(time - (m_system_start + m_offset));
}

int ManualClock::waiters() const {
    std::lock_guard l(m_mutex);
    return m_waiters;
}

namespace {

// Polls `reached` in short real slices until it holds or `timeout` passes.
bool poll_until(const std::function<bool()>& reached, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // A timeout of zero answers false without asking `reached`.
    while (std::chrono::steady_clock::now() < end) {
        if (reached()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

}  // namespace

bool ManualClock::wait_for_waiters(int count, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return waiters() >= count; }, timeout);
}

std::uint64_t ManualClock::waits_begun() const {
    std::lock_guard l(m_mutex);
    return m_waits_begun;
}

bool ManualClock::wait_for_waits_begun(std::uint64_t count, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return waits_begun() >= count; }, timeout);
}

bool ManualClock::parked() const {
    std::lock_guard l(m_mutex);
    // With two threads asleep, an advance that wakes one drops m_waiters to 1; this holds again
    // only when both wait and both have marked the new time.
    return m_waiters >= m_waiters_at_advance && m_seen_advance == m_waiters;
}

bool ManualClock::wait_until_parked(std::chrono::milliseconds timeout) const {
    return poll_until([&] { return parked(); }, timeout);
}

bool ManualClock::advance_waking_nothing(Duration by, std::chrono::milliseconds timeout) {
    // Noted before the advance, since a woken loop may begin its next wait at once.
    const auto begun = waits_begun();
    advance(by);
    return wait_until_parked(timeout) && waits_begun() == begun;
}

std::uint64_t ManualClock::reads() const {
    std::lock_guard l(m_mutex);
    return m_reads;
}

bool ManualClock::wait_for_reads(std::uint64_t count, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return reads() >= count; }, timeout);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace tolvan
