#pragma once

// What the X screen shows of the launcher's window, read back from the
// display server: the proof a frame was really put on screen, which the
// page's own frame callbacks are not.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "e2e/x_display.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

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
// at least 2% of the window in other colours. Only the part of the window on
// the screen is read: a larger dialog (a folder chooser at 200 % text) runs
// past its edge, and the display refuses a reading beyond it.
inline bool window_shows_content(Display* display) {
    const auto window = launcher_window(display);
    if (!window) return false;
    const int screen = DefaultScreen(display);
    const int left = std::max(window->x, 0), top = std::max(window->y, 0);
    const int right = std::min(window->x + window->width, DisplayWidth(display, screen));
    const int bottom = std::min(window->y + window->height, DisplayHeight(display, screen));
    if (right <= left || bottom <= top) return false;
    XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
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

// The RGB pixels of a rectangle of the screen, row by row (empty when the
// display refuses it, a rectangle off the screen for one).
struct ScreenRect {
    int width = 0, height = 0;
    std::vector<std::array<unsigned char, 3>> rgb;
    bool operator==(const ScreenRect&) const = default;
};
inline ScreenRect read_screen(Display* display, int x, int y, int width, int height) {
    ScreenRect out;
    if (width <= 0 || height <= 0) return out;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.width = width;
    out.height = height;
    out.rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const unsigned long p = XGetPixel(image, col, row);
            out.rgb.push_back({static_cast<unsigned char>((p >> 16) & 0xff),
                               static_cast<unsigned char>((p >> 8) & 0xff), static_cast<unsigned char>(p & 0xff)});
        }
    XDestroyImage(image);
    return out;
}

// WCAG contrast ratio of two sRGB colours.
inline double contrast_ratio(const std::array<unsigned char, 3>& a, const std::array<unsigned char, 3>& b) {
    const auto luminance = [](const std::array<unsigned char, 3>& c) {
        const auto lin = [](unsigned char v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Pixels that differ at 3:1 or more between two readings of one rectangle.
inline long pixels_changed_at_3_to_1(const ScreenRect& a, const ScreenRect& b) {
    if (a.rgb.size() != b.rgb.size()) return 0;
    long n = 0;
    for (std::size_t k = 0; k < a.rgb.size(); ++k)
        if (contrast_ratio(a.rgb[k], b.rgb[k]) >= 3.0) ++n;
    return n;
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
    ScreenRect read(int x, int y, int width, int height) const {
        return m_display ? read_screen(m_display, x, y, width, height) : ScreenRect{};
    }

private:
    Display* m_display;
};

}  // namespace tolvan::e2e
