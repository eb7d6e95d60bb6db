#pragma once

// Top-level windows of other processes on the X display: finding a process's
// main window by _NET_WM_PID and moving it without activating it. Without an
// X display (Wayland) the window system is unavailable and nothing is placed.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace tolvan::platform {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

using WindowId = std::uint64_t;

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The first top-level window of `pid` that is viewable, has no owner
    // (WM_TRANSIENT_FOR) and has a non-empty title.
    [[nodiscard]] virtual Result<std::optional<WindowId>> find_process_window(std::uint32_t pid) = 0;
    // Position (relative to the screen) and size, in physical pixels.
    [[nodiscard]] virtual Result<ScreenRect> window_rect(WindowId window) = 0;
    // The primary screen's work area (_NET_WORKAREA, else the whole screen).
    [[nodiscard]] virtual Result<ScreenRect> primary_work_area() = 0;
    // Moves the window without activating, raising or resizing it.
    [[nodiscard]] virtual Result<void> move_window(WindowId window, int x, int y) = 0;
};

// Opens the X display for the calling thread; fails when there is none.
[[nodiscard]] Result<std::unique_ptr<WindowSystem>> open_window_system();

}  // namespace tolvan::platform
