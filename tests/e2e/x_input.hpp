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
#include <string_view>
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
    // `sym` pressed while `modifier` (a Shift or Control key) is held.
    void chord(KeySym modifier, KeySym sym) {
        const KeyCode held = XKeysymToKeycode(m_display, modifier);
        XTestFakeKeyEvent(m_display, held, True, 0);
        key(sym);
        XTestFakeKeyEvent(m_display, held, False, 0);
        XFlush(m_display);
    }

    // Types `text` (printable ASCII) on the US keyboard the virtual display
    // has: capitals and the shifted signs with Shift held.
    void type(const std::string& text) {
        for (const char c : text) {
            const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
            const bool shifted =
                (c >= 'A' && c <= 'Z') || std::string_view("~!@#$%^&*()_+{}|:\"<>?").find(c) != std::string_view::npos;
            if (shifted) chord(XK_Shift_L, sym);
            else key(sym);
            pause();
        }
    }

    // The top-level window whose name is `title` (GTK sets it), as its
    // attributes: a root child, or the child of one where a window manager
    // put it in a frame (its position is then the frame's).
    std::optional<XWindowAttributes> window_named(const std::string& title) {
        const Window w = top_level_named(title);
        if (!w) return std::nullopt;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(m_display, w, &a)) return std::nullopt;
        if (a.x == 0 && a.y == 0) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(m_display, w, &root, &parent, &children, &count) && parent != root) {
                XWindowAttributes frame{};
                if (XGetWindowAttributes(m_display, parent, &frame)) {
                    a.x = frame.x;
                    a.y = frame.y;
                }
            }
            if (children) XFree(children);
        }
        return a;
    }

    // Asks the top-level window named `title` to close, as a window
    // manager's close button does (WM_DELETE_WINDOW); false when no such
    // window shows.
    bool request_close(const std::string& title) {
        const Window target = top_level_named(title);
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
    // A viewable window named `title` among the root's children and theirs.
    Window top_level_named(const std::string& title) {
        Window found = 0;
        const auto visit = [&](Window parent_window, int depth, auto& self) -> void {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, parent_window, &root, &parent, &children, &count)) return;
            for (unsigned k = 0; k < count && !found; ++k) {
                XWindowAttributes a{};
                if (!XGetWindowAttributes(m_display, children[k], &a) || a.map_state != IsViewable) continue;
                char* name = nullptr;
                if (XFetchName(m_display, children[k], &name) && name) {
                    if (title == name) found = children[k];
                    XFree(name);
                }
                if (!found && depth == 0) self(children[k], 1, self);
            }
            if (children) XFree(children);
        };
        visit(DefaultRootWindow(m_display), 0, visit);
        return found;
    }
    static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }
    Display* m_display;
};

}  // namespace tolvan::e2e
