#pragma once

// What the X screen shows of the launcher's window, read back from the
// display server: the proof a frame was really put on screen, which the
// page's own frame callbacks are not.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "e2e/x_display.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace tolvan::e2e {

// The launcher's window on the virtual display: the mapped top-level window
// of at least 400x300 (no window manager runs there, so it is a root child).
inline std::optional<XWindowAttributes> launcher_window(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<XWindowAttributes> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned k = 0; k < count; ++k) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[k], &a) && a.map_state == IsViewable && a.width >= 400 &&
            a.height >= 300)
            found = a;
    }
    if (children) XFree(children);
    return found;
}

// Whether the screen shows more than the window's background there: the most
// common colour is taken as the background, and the page's content must cover
// at least 2% of the window in other colours.
inline bool window_shows_content(Display* display) {
    const auto window = launcher_window(display);
    if (!window) return false;
    XImage* image = XGetImage(display, DefaultRootWindow(display), window->x, window->y,
                              static_cast<unsigned>(window->width), static_cast<unsigned>(window->height), AllPlanes,
                              ZPixmap);
    if (!image) return false;
    std::map<unsigned long, long> colours;
    for (int y = 0; y < image->height; y += 2)
        for (int x = 0; x < image->width; x += 2) ++colours[XGetPixel(image, x, y)];
    XDestroyImage(image);
    long total = 0, most = 0;
    for (const auto& [colour, n] : colours) {
        total += n;
        most = std::max(most, n);
    }
    return total > 0 && static_cast<double>(total - most) / static_cast<double>(total) >= 0.02;
}

// One connection to the display named by DISPLAY for the life of a check.
class ScreenReader {
public:
    ScreenReader() : m_display(open_test_display()) {}
    ~ScreenReader() {
        if (m_display) XCloseDisplay(m_display);
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    bool window_shows_content() const { return m_display && e2e::window_shows_content(m_display); }

private:
    Display* m_display;
};

}  // namespace tolvan::e2e
