#pragma once

// A clock whose waits end at once by moving time to their deadline, for code
// that only sleeps (retry back-offs): tests read how much time it waited.

#include <mutex>

#include "core/clock.hpp"

namespace tolvan::testing {

class JumpClock final : public Clock {
public:
    Instant now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    SystemTime system_now() const override {
        std::lock_guard lock(m_mutex);
        return SystemTime(std::chrono::seconds(1'800'000'000)) + (m_now - Instant{});
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, Instant deadline, std::stop_token stop,
                    const std::function<bool()>& ready) override {
        if (ready() || stop.stop_requested()) return ready();
        std::lock_guard lock(m_mutex);
        if (deadline > m_now) m_now = deadline;
        return ready();
    }
    Duration elapsed() const { return now() - Instant{}; }

private:
    mutable std::mutex m_mutex;
    Instant m_now{};
};

}  // namespace tolvan::testing
