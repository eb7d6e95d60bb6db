// The idle time on a Wayland session: GNOME's idle monitor first, the
// ScreenSaver service next, and no figure at all when neither answers (the
// X server's, which misses Wayland input, is never taken there). The services
// are stand-ins on the test's private bus that answer as the compositors do.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/idle_time.hpp"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// One service on its own bus connection and main loop thread.
class IdleService {
public:
    // The type is the D-Bus signature of the single out argument, "t" or "u"; run() packs the
    // value to match, cutting it to 32 bits for "u". The constructor blocks until the name request
    // is answered or the wait runs out, so callers check owned() before they rely on the service.
    IdleService(std::string name, std::string path, std::string iface, std::string method, std::string type,
                std::uint64_t value)
        : m_name(std::move(name)),
          m_path(std::move(path)),
          m_iface(std::move(iface)),
          m_method(std::move(method)),
          m_type(std::move(type)),
          m_value(value) {
        // Started in the body, after every member is initialised, because run() reads them from
        // the new thread at once.
        m_thread = std::thread([this] { run(); });
        // Waits at most 250 times 20 ms, about 5 s, and then returns without an error even if no
        // reply came.
        for (int i = 0; i < 250 && !m_owned.load(); ++i) std::this_thread::sleep_for(20ms);
    }
    ~IdleService() {
        // The quit must come before the join, since run() returns only after its loop ends.
        if (m_loop) g_main_loop_quit(m_loop);
        m_thread.join();
    }
    bool owned() const { return m_owned.load(); }

private:
    void run() {
        // GDBus calls an object's handlers in the thread-default context of the thread that
        // registered it, so this private context has to be pushed before the registration for
        // calls to land in this thread's loop.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        const std::string xml = "<node><interface name='" + m_iface + "'><method name='" + m_method + "'><arg type='" +
                                m_type + "' direction='out'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A connection of its own rather than the process-wide shared one, so each service is a
        // separate peer on the bus.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* service = static_cast<IdleService*>(self);
                if (service->m_type == "t")
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", service->m_value));
                else
                    g_dbus_method_invocation_return_value(invocation,
                                                          g_variant_new("(u)", static_cast<guint32>(service->m_value)));
            },
            nullptr,
            nullptr,
            {nullptr}};
        // The object is exported before the name is requested, so a client that finds the name
        // also finds the object. A call that arrives before the loop runs waits in the context.
        g_dbus_connection_register_object(bus, m_path.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", m_name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        m_loop = g_main_loop_new(context, FALSE);
        // Set after m_loop, so a thread that reads true here also sees the loop pointer.
        m_owned = reply != nullptr;
        g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
        g_object_unref(bus);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_name, m_path, m_iface, m_method, m_type;
    std::uint64_t m_value;
    std::atomic<bool> m_owned{false};
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

// Sets an environment variable for one scope, or unsets it when the value is null, and puts the
// former state back at the end. An empty old means the variable was not set, which differs from
// being set to an empty string.
struct EnvOverride {
    std::string name;
    std::optional<std::string> old;
    EnvOverride(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvOverride() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(IdleTime, OnWaylandTheCompositorsFigureIsRead) {
    EnvOverride wayland("WAYLAND_DISPLAY", "wayland-tolvan-test");
    EnvOverride display("DISPLAY", nullptr);
    struct Case {
        const char* name;
        bool mutter, screensaver;
        std::optional<std::uint64_t> expected;
    };
    // 421'900 ms must come out as 421: the figure is cut to whole seconds, where rounding would
    // give 422. The ScreenSaver's 75 is already in seconds and passes unchanged.
    const Case cases[] = {
        {"GNOME's idle monitor, in milliseconds", true, false, 421},
        {"the ScreenSaver service, in seconds", false, true, 75},
        {"both: GNOME's first", true, true, 421},
        {"neither: no figure", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case stops its services before the next one starts
        // its own set.
        std::optional<IdleService> mutter, screensaver;
        if (c.mutter)
            mutter.emplace("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "org.gnome.Mutter.IdleMonitor", "GetIdletime", "t", 421'900);
        if (c.screensaver)
            screensaver.emplace("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "u", 75);
        if (mutter) {
            ASSERT_TRUE(mutter->owned());
        }
        if (screensaver) {
            ASSERT_TRUE(screensaver->owned());
        }
        auto idle = platform::make_idle_time();
        auto seconds = idle->idle_seconds();
        EXPECT_EQ(seconds.has_value(), c.expected.has_value());
        if (seconds && c.expected) {
            EXPECT_EQ(*seconds, *c.expected);
        }
    }
}

TEST(IdleTime, XWaylandIsNeverAskedOnAWaylandSession) {
    // With DISPLAY set too (XWayland), and no compositor service answering,
    // there is no figure rather than the X server's.
    EnvOverride session("XDG_SESSION_TYPE", "wayland");
    // With WAYLAND_DISPLAY unset, XDG_SESSION_TYPE alone has to mark the session as Wayland.
    EnvOverride wayland("WAYLAND_DISPLAY", nullptr);
    EnvOverride display("DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0");
    auto idle = platform::make_idle_time();
    EXPECT_FALSE(idle->idle_seconds());
}

}  // namespace
}  // namespace tolvan
