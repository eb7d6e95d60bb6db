#pragma once

// How long the user has not touched the keyboard or the mouse.

#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace tolvan::platform {

class IdleTime {
public:
    virtual ~IdleTime() = default;
    // Whole seconds since the last user input; fails when the system cannot tell.
    [[nodiscard]] virtual Result<std::uint64_t> idle_seconds() = 0;
};

// On Wayland (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland): the compositor's
// own figure on the session bus, org.gnome.Mutter.IdleMonitor (GNOME), else
// org.freedesktop.ScreenSaver's GetSessionIdleTime; never XWayland's, which
// misses input to Wayland windows. Fails when none answers (nothing is
// started for it). On X11: the XScreenSaver extension of the display named by
// DISPLAY; fails (Runtime "XScreenSaverQueryInfo failed") without a display or
// the extension.
std::unique_ptr<IdleTime> make_idle_time();

}  // namespace tolvan::platform
