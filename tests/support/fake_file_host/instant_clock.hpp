#pragma once

// A clock for tests of retry pauses: every wait that is not satisfied at once
// jumps the clock to its deadline and is recorded, so a loop with seconds of
// pauses runs in microseconds and the test reads the pauses back.

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace tolvan::fake {

class InstantClock final : public Clock {
public:
    Instant now() const override {
        std::lock_guard lock(m_mutex);
        return m_start + m_offset;
    }
    SystemTime system_now() const override {
        std::lock_guard lock(m_mutex);
        return SystemTime(std::chrono::seconds(1'800'000'000)) +
               std::chrono::duration_cast<SystemTime::duration>(m_offset);
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant deadline, std::stop_token stop,
                    const std::function<bool()>& ready) override {
        if (ready()) return true;
        if (stop.stop_requested()) return false;
        std::lock_guard lock(m_mutex);
        const auto current = m_start + m_offset;
        if (deadline > current) {
            m_waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - current));
            m_offset += deadline - current;
        }
        return false;
    }
    void advance(Duration by) {
        std::lock_guard lock(m_mutex);
        m_offset += by;
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

private:
    mutable std::mutex m_mutex;
    Instant m_start = std::chrono::steady_clock::now();
    Duration m_offset{0};
    std::vector<std::chrono::milliseconds> m_waits;
};

}  // namespace tolvan::fake
