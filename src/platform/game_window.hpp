#pragma once

// Finding a game's top-level window by its process id and moving it without
// activating or resizing it. On Linux through X11 (windows carrying
// `_NET_WM_PID`); where no X display can be opened (Wayland without XWayland,
// no display) the implementation answers unavailable and nothing is placed.
//
// One instance per thread: each owns its own display connection.

#include <cstdint>
#include <memory>
#include <optional>

namespace tolvan::platform {

struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

using WindowId = std::uint64_t;

class GameWindows {
public:
    virtual ~GameWindows() = default;
    // False when windows cannot be looked up at all here.
    virtual bool available() const = 0;
    // The first top-level window of the process that is shown, has a title and
    // no owner (not a transient dialog).
    virtual std::optional<WindowId> find_window(std::uint32_t pid) = 0;
    virtual std::optional<WindowRect> window_rect(WindowId window) = 0;
    // The primary monitor's work area (without panels where the desktop says so).
    virtual std::optional<WindowRect> primary_work_area() = 0;
    // Moves the window's top-left corner; never activates, raises or resizes.
    virtual bool move_window(WindowId window, std::int32_t x, std::int32_t y) = 0;
};

// Opens the default X display; an unavailable implementation when none opens.
std::unique_ptr<GameWindows> make_game_windows();

}  // namespace tolvan::platform
