#pragma once

// The test's connection to the virtual display. The launcher opens and closes
// dialogs and tooltips while a test lists the root's children and asks about
// each; a window gone in between answers BadWindow, which Xlib's default
// handler turns into the end of the test program. Here that request fails
// (XGetWindowAttributes returns 0) and the caller skips the window; any other
// X error still ends the program, as before.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace tolvan::e2e {

inline int forgive_vanished_window(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error: %s (request %d)\n", text, error->request_code);
    std::exit(1);
}

inline Display* open_test_display() {
    XSetErrorHandler(&forgive_vanished_window);
    return XOpenDisplay(nullptr);
}

}  // namespace tolvan::e2e
