/*
 * Asks two sources in turn whether a tray exists: the session bus, then, only if that says no, the
 * X server. Each failure on the way, from a missing bus to a reply of another type, counts as no
 * tray.
 */
#include "shell/gtk/tray_host.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <string>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tolvan::shell {
namespace {

constexpr int kBusTimeoutMs = 500;

bool status_notifier_host_registered() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // NO_AUTO_START keeps the question from launching a watcher; if none runs, the call fails and
    // the reply is null.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    GVariant* value = nullptr;
    // Get wraps the property in a variant. Unpacking it yields a new reference, released
    // separately from the reply.
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != 0;
#else
    return false;
#endif
}

}  // namespace

bool tray_host_present() { return status_notifier_host_registered() || xembed_tray_present(); }

}  // namespace tolvan::shell
