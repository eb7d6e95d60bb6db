#pragma once

// Real pointer and keyboard input on the virtual X display (XTest): what a
// player's clicks and keys are to the window, unlike events made in the page.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "e2e/x_display.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tolvan::e2e {

class XInput {
public:
    XInput() : m_display(open_test_display()) {}
    ~XInput() {
        if (m_display) XCloseDisplay(m_display);
    }
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;
    bool ready() const { return m_display != nullptr; }

    void move(int x, int y) {
        XTestFakeMotionEvent(m_display, -1, x, y, 0);
        XFlush(m_display);
    }
    // A press at (x, y), a drag to (to_x, y) in a few steps, a release.
    void drag(int x, int y, int to_x) {
        move(x, y);
        pause();
        XTestFakeButtonEvent(m_display, 1, True, 0);
        XFlush(m_display);
        for (int step = 1; step <= 4; ++step) {
            pause();
            move(x + (to_x - x) * step / 4, y);
        }
        XTestFakeButtonEvent(m_display, 1, False, 0);
        XFlush(m_display);
    }
    void click(int x, int y) { drag(x, y, x); }
    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(m_display, sym);
        XTestFakeKeyEvent(m_display, code, True, 0);
        XTestFakeKeyEvent(m_display, code, False, 0);
        XFlush(m_display);
    }

    // The top-level window whose name is `title` (GTK sets it), as root
    // coordinates and size: no window manager runs, windows are root children.
    std::optional<XWindowAttributes> window_named(const std::string& title) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<XWindowAttributes> found;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) return found;
        for (unsigned k = 0; k < count; ++k) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(m_display, children[k], &a) || a.map_state != IsViewable) continue;
            char* name = nullptr;
            if (XFetchName(m_display, children[k], &name) && name) {
                if (title == name) found = a;
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    // Asks the top-level window named `title` to close, as a window
    // manager's close button does (WM_DELETE_WINDOW); false when no such
    // window shows.
    bool request_close(const std::string& title) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) return false;
        Window target = 0;
        for (unsigned k = 0; k < count && !target; ++k) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(m_display, children[k], &a) || a.map_state != IsViewable) continue;
            char* name = nullptr;
            if (XFetchName(m_display, children[k], &name) && name) {
                if (title == name) target = children[k];
                XFree(name);
            }
        }
        if (children) XFree(children);
        if (!target) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, target, False, NoEventMask, &event);
        XFlush(m_display);
        return true;
    }

private:
    static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }
    Display* m_display;
};

}  // namespace tolvan::e2e
