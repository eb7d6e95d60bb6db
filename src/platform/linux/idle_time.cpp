#include "platform/idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace tolvan::platform {
namespace {

// A D-Bus call to the compositor answers within this, or not at all.
constexpr int kCallTimeoutMs = 1000;

bool wayland_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::string_view(type) == "wayland");
}

// One unsigned figure from a method without arguments; none when the service
// is absent (never started for this: no auto-start) or answers otherwise.
std::optional<std::uint64_t> call_figure(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                                         const char* method) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::optional<std::uint64_t> out;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(t)"))) {
        guint64 value = 0;
        g_variant_get(reply, "(t)", &value);
        out = value;
    } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        out = value;
    }
    g_variant_unref(reply);
    return out;
}

class DesktopIdleTime final : public IdleTime {
public:
    ~DesktopIdleTime() override {
        if (m_display) XCloseDisplay(m_display);
    }

    Result<std::uint64_t> idle_seconds() override {
        std::lock_guard lock(m_mutex);
        // Under Wayland the X server (XWayland) sees no input given to
        // Wayland windows: its figure would grow while the player works.
        if (wayland_session()) return compositor();
        return x_screensaver();
    }

private:
    // GNOME's monitor (milliseconds), else the ScreenSaver service's session
    // idle time (seconds; KDE and others). None answering is no figure.
    Result<std::uint64_t> compositor() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return fail(error::runtime("idle time: no session bus on this Wayland session"));
        std::optional<std::uint64_t> seconds;
        if (auto ms = call_figure(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                  "org.gnome.Mutter.IdleMonitor", "GetIdletime"))
            seconds = *ms / 1000;
        else
            seconds = call_figure(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "GetSessionIdleTime");
        g_object_unref(bus);
        if (!seconds) return fail(error::runtime("idle time: no idle source answers on this Wayland session"));
        return *seconds;
    }

    // One connection kept open: an X server may count a client connecting or
    // leaving as activity, which would reset the very figure being read.
    Result<std::uint64_t> x_screensaver() {
        if (!m_display) {
            m_display = XOpenDisplay(nullptr);
            if (!m_display) return fail(error::runtime("XScreenSaverQueryInfo failed: no display"));
            int event_base = 0, error_base = 0;
            m_extension = XScreenSaverQueryExtension(m_display, &event_base, &error_base) != 0;
        }
        if (!m_extension) return fail(error::runtime("XScreenSaverQueryInfo failed: no XScreenSaver extension"));
        std::optional<std::uint64_t> seconds;
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(m_display, XDefaultRootWindow(m_display), info))
                seconds = static_cast<std::uint64_t>(info->idle) / 1000;
            XFree(info);
        }
        if (!seconds) return fail(error::runtime("XScreenSaverQueryInfo failed"));
        return *seconds;
    }

    std::mutex m_mutex;
    Display* m_display = nullptr;
    bool m_extension = false;
};

}  // namespace

std::unique_ptr<IdleTime> make_idle_time() { return std::make_unique<DesktopIdleTime>(); }

}  // namespace tolvan::platform
