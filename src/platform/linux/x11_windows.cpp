/*
 * Finds and moves windows of other processes over one Xlib connection, which the X11Windows object
 * owns from open_window_system until its destruction. A search walks the root's children and their
 * children, reading properties through the two helpers above the class. The id it answers is that
 * of the root's direct child, and move_window takes it as it is.
 */
#include "platform/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace tolvan::platform {
namespace {

// One property of 32-bit items (longs on the client side).
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // Offset and length count 32-bit units, so at most 1024 items come back. The call also
    // succeeds for a property that is missing or of another type, but with a count of 0, which
    // leaves the result empty.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 32) {
        // Xlib delivers 32-bit items as an array of long, 8 bytes each on 64-bit Linux, so reading
        // them as 32-bit integers would give wrong values.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

bool has_title(Display* display, Window window) {
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    bool titled = false;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &actual, &format, &count, &remaining,
                           &data) == Success &&
        data && count > 0)
        titled = true;
    if (data) XFree(data);
    // Windows without a UTF-8 _NET_WM_NAME may still carry the older WM_NAME, which XFetchName
    // reads.
    if (titled) return true;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        titled = name[0] != '\0';
        XFree(name);
    }
    return titled;
}

class X11Windows final : public WindowSystem {
public:
    explicit X11Windows(Display* display) : m_display(display) {}
    ~X11Windows() override { XCloseDisplay(m_display); }

    Result<std::optional<WindowId>> find_process_window(std::uint32_t pid) override {
        // Without this, pid 0 would match a window whose _NET_WM_PID is 0.
        if (pid == 0) return std::optional<WindowId>{};
        const Atom pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
        // Clients sit directly under the root or one level down inside a window manager's frame.
        for (Window top : children(DefaultRootWindow(m_display))) {
            // The outer window is tested before its children, so a client without a frame is
            // matched directly.
            std::vector<Window> candidates{top};
            for (Window inner : children(top)) candidates.push_back(inner);
            for (Window w : candidates) {
                const auto pids = cardinals(m_display, w, pid_atom, XA_CARDINAL);
                if (pids.empty() || pids[0] != pid) continue;
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(m_display, top, &attributes) || attributes.map_state != IsViewable) continue;
                Window owner = None;
                if (XGetTransientForHint(m_display, w, &owner) && owner != None) continue;
                if (!has_title(m_display, w)) continue;
                // The match may be the inner client w, but the answer is its outer window, so that
                // a move takes the frame along with its content.
                return std::optional<WindowId>(top);
            }
        }
        return std::optional<WindowId>{};
    }

    Result<ScreenRect> window_rect(WindowId window) override {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, static_cast<Window>(window), &attributes))
            return fail(error::runtime("window attributes unreadable"));
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(m_display, static_cast<Window>(window), DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        return ScreenRect{x - attributes.x, y - attributes.y, attributes.width, attributes.height};
    }

    Result<ScreenRect> primary_work_area() override {
        const Window root = DefaultRootWindow(m_display);
        const auto area = cardinals(m_display, root, XInternAtom(m_display, "_NET_WORKAREA", False), XA_CARDINAL);
        // The property holds x, y, width and height for each desktop in turn: with two desktops it
        // has 8 values, and the first four describe the first desktop.
        if (area.size() >= 4)
            return ScreenRect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                              static_cast<int>(area[3])};
        const int screen = DefaultScreen(m_display);
        return ScreenRect{0, 0, DisplayWidth(m_display, screen), DisplayHeight(m_display, screen)};
    }

    Result<void> move_window(WindowId window, int x, int y) override {
        XMoveWindow(m_display, static_cast<Window>(window), x, y);
        // XMoveWindow only queues the request; XSync sends it and waits until the server has
        // processed it. False keeps queued events.
        XSync(m_display, False);
        return {};
    }

private:
    // Direct children in stacking order, bottom first; empty when the query fails or there are
    // none.
    std::vector<Window> children(Window parent) {
        Window root = None, up = None;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> out;
        if (XQueryTree(m_display, parent, &root, &up, &list, &count) && list) out.assign(list, list + count);
        if (list) XFree(list);
        return out;
    }

    Display* m_display;
};

}  // namespace

Result<std::unique_ptr<WindowSystem>> open_window_system() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return fail(error::runtime("no X display: window placement is unavailable"));
    return std::unique_ptr<WindowSystem>(std::make_unique<X11Windows>(display));
}

}  // namespace tolvan::platform
