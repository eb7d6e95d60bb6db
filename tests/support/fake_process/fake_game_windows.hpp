/*
 * Each find_window call advances a counter that decides whether the window exists yet, and
 * move_window stores the requested position without changing rect. The mutex guards the counter
 * and the move list; the public settings are plain fields, so set them before other threads use
 * the object.
 */
#pragma once

// Window lookup without a display: a window of a chosen pid that appears after
// a number of lookups, a chosen work area, and a record of the moves.

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/game_window.hpp"

namespace tolvan::testing {

class FakeGameWindows final : public platform::GameWindows {
public:
    bool is_available = true;
    std::uint32_t window_pid = 4242;
    int appears_after_lookups = 0;  // -1: never
    platform::WindowRect rect{0, 0, 1280, 800};
    std::optional<platform::WindowRect> work_area = platform::WindowRect{0, 0, 1920, 1080};
    bool move_succeeds = true;

    bool available() const override { return is_available; }
    std::optional<platform::WindowId> find_window(std::uint32_t pid) override {
        std::lock_guard lock(m_mutex);
        ++m_lookups;
        // A lookup for another pid still counts. With appears_after_lookups at 2, the first two
        // calls find nothing and the third can return the id.
        if (pid != window_pid || appears_after_lookups < 0 || m_lookups <= appears_after_lookups) return std::nullopt;
        return platform::WindowId{77};
    }
    std::optional<platform::WindowRect> window_rect(platform::WindowId) override { return rect; }
    std::optional<platform::WindowRect> primary_work_area() override { return work_area; }
    bool move_window(platform::WindowId, std::int32_t x, std::int32_t y) override {
        std::lock_guard lock(m_mutex);
        // Recorded before the result is chosen, so moves() also lists attempts reported as failed.
        m_moves.emplace_back(x, y);
        return move_succeeds;
    }
    int lookups() const {
        std::lock_guard lock(m_mutex);
        return m_lookups;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> moves() const {
        std::lock_guard lock(m_mutex);
        return m_moves;
    }

private:
    mutable std::mutex m_mutex;
    int m_lookups = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> m_moves;
};

}  // namespace tolvan::testing
