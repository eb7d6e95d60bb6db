/*
 * Finds, measures and moves another process's window over X11. make_game_windows opens a
 * connection and hands it to the X11 class, or falls back to a class that finds nothing. Callers
 * get an id from find_window and pass it to window_rect or move_window. The window may vanish
 * between those calls, so every connection made here is listed in a process-wide set, and
 * on_x_error ignores the errors of listed connections.
 */
#include "platform/game_window.hpp"

#include <mutex>
#include <set>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvan::platform {
namespace {

class Unavailable final : public GameWindows {
public:
    bool available() const override { return false; }
    std::optional<WindowId> find_window(std::uint32_t) override { return std::nullopt; }
    std::optional<WindowRect> window_rect(WindowId) override { return std::nullopt; }
    std::optional<WindowRect> primary_work_area() override { return std::nullopt; }
    bool move_window(WindowId, std::int32_t, std::int32_t) override { return false; }
};

// X errors on our own connections (a window that vanished meanwhile) must not
// end the program; errors on other connections (the shell's) go to the handler
// that was there before ours. Xlib has one handler per process.
std::mutex g_displays_mutex;
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_displays_mutex);
        // Returning lets Xlib carry on; a request that waits for a reply then reports the failure
        // to its own caller.
        if (g_displays.contains(display)) return 0;
    }
    // Called with the mutex released, since the earlier handler is foreign code that may take long
    // or, like Xlib's default one, end the process.
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void register_display(Display* display) {
    std::lock_guard lock(g_displays_mutex);
    // Installed once per process: a second XSetErrorHandler could return on_x_error itself as the
    // previous handler, which would then call itself without end.
    static const bool installed = [] {
        g_previous_handler = XSetErrorHandler(on_x_error);
        return true;
    }();
    (void)installed;
    g_displays.insert(display);
}

void unregister_display(Display* display) {
    std::lock_guard lock(g_displays_mutex);
    g_displays.erase(display);
}

class X11Windows final : public GameWindows {
public:
    explicit X11Windows(Display* display) : m_display(display) {
        // Registered before the first request, so no error on this connection can reach the
        // earlier handler.
        register_display(m_display);
        m_pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
        m_name_atom = XInternAtom(m_display, "_NET_WM_NAME", False);
        m_workarea_atom = XInternAtom(m_display, "_NET_WORKAREA", False);
        m_client_list_atom = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
    }
    ~X11Windows() override {
        // Closed while still registered: XCloseDisplay sends what is pending and may still deliver
        // errors, which on_x_error must recognise as ours.
        XCloseDisplay(m_display);
        unregister_display(m_display);
    }

    bool available() const override { return true; }

    std::optional<WindowId> find_window(std::uint32_t pid) override {
        if (pid == 0) return std::nullopt;
        for (Window w : top_level_windows()) {
            // A window without the property gives an empty optional, which never equals a pid, so
            // it is skipped like one of another process.
            if (cardinal(w, m_pid_atom) != std::optional<unsigned long>(pid)) continue;
            XWindowAttributes attrs{};
            // This also fails for a window destroyed since it was listed; the search then goes on
            // with the next one.
            if (!XGetWindowAttributes(m_display, w, &attrs) || attrs.map_state != IsViewable) continue;
            Window owner = 0;
            // A window that names an owner is a dialog or similar helper of another window, not
            // the main one.
            if (XGetTransientForHint(m_display, w, &owner) && owner != 0) continue;
            if (!has_title(w)) continue;
            return static_cast<WindowId>(w);
        }
        return std::nullopt;
    }

    std::optional<WindowRect> window_rect(WindowId id) override {
        const auto w = static_cast<Window>(id);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(m_display, w, &attrs)) return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        // The position in attrs is relative to the parent, which is often the window manager's
        // frame. Translating the window's own origin gives root coordinates: a window at (4, 28)
        // inside a borderless frame at (100, 50) yields (104, 78).
        XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        return WindowRect{x, y, attrs.width, attrs.height};
    }

    std::optional<WindowRect> primary_work_area() override {
        const Window root = DefaultRootWindow(m_display);
        // The property holds x, y, width and height for each desktop in turn; asking for four
        // items reads the first desktop's. With fewer than four, the whole screen is used.
        if (const auto area = property_items(root, m_workarea_atom, XA_CARDINAL, 4); area.size() >= 4)
            return WindowRect{static_cast<std::int32_t>(area[0]), static_cast<std::int32_t>(area[1]),
                              static_cast<std::int32_t>(area[2]), static_cast<std::int32_t>(area[3])};
        const int screen = DefaultScreen(m_display);
        return WindowRect{0, 0, DisplayWidth(m_display, screen), DisplayHeight(m_display, screen)};
    }

    bool move_window(WindowId id, std::int32_t x, std::int32_t y) override {
        XMoveWindow(m_display, static_cast<Window>(id), x, y);
        // Xlib only buffers the move. The sync sends it and waits until the server has handled it,
        // so an error about a vanished window arrives before this returns.
        XSync(m_display, False);
        return true;
    }

private:
    // The window manager's client list when there is one, else the root's children.
    std::vector<Window> top_level_windows() {
        const Window root = DefaultRootWindow(m_display);
        if (auto clients = property_items(root, m_client_list_atom, XA_WINDOW, 65536); !clients.empty()) return clients;
        std::vector<Window> out;
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(m_display, root, &root_return, &parent, &children, &n) && children) {
            // Copied out because the array belongs to Xlib and is freed on the next line.
            out.assign(children, children + n);
            XFree(children);
        }
        return out;
    }

    std::optional<unsigned long> cardinal(Window w, Atom atom) {
        const auto items = property_items(w, atom, XA_CARDINAL, 1);
        if (items.size() != 1) return std::nullopt;
        return items[0];
    }

    // The items of a 32-bit property of `type` on `w`, at most `max_items`
    // (Xlib hands each as a long); empty when the property is missing or of
    // another type or format.
    std::vector<unsigned long> property_items(Window w, Atom property, Atom type, long max_items) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> items;
        if (XGetWindowProperty(m_display, w, property, 0, max_items, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            // Copied as longs, not 32-bit integers: where a long has 64 bits, a narrower step
            // would read each item as two.
            items.assign(values, values + count);
        }
        // Freed outside the check above, since Xlib can allocate a buffer even when the type
        // differs and no item is returned.
        if (data) XFree(data);
        return items;
    }

    bool has_title(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool titled = false;
        // One 32-bit unit is enough: only whether the property has content matters, not its text.
        // When it is missing or empty, the older WM_NAME is tried below.
        if (XGetWindowProperty(m_display, w, m_name_atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data && (count > 0 || after > 0))
            titled = true;
        if (data) XFree(data);
        if (titled) return true;
        char* name = nullptr;
        if (XFetchName(m_display, w, &name) && name) {
            titled = name[0] != '\0';
            XFree(name);
        }
        return titled;
    }

    Display* m_display;
    Atom m_pid_atom;
    Atom m_name_atom;
    Atom m_workarea_atom;
    Atom m_client_list_atom;
};

}  // namespace

std::unique_ptr<GameWindows> make_game_windows() {
    // Each instance has its own connection used by one thread, so Xlib's
    // thread support (which must precede every other Xlib call) is not needed.
    if (Display* display = XOpenDisplay(nullptr)) return std::make_unique<X11Windows>(display);
    // Callers thus get an object even without a display, and can ask available().
    return std::make_unique<Unavailable>();
}

}  // namespace tolvan::platform
