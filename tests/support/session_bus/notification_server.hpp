/*
 * Receives notifications as a desktop would and keeps them for the test to examine. Construction
 * starts the base class's thread, which registers the object, asks for the name and then
 * dispatches incoming calls; the test's thread reads the record through the public methods. Both
 * threads share that record under the base's mutex, and each arrival signals its condition
 * variable. The constructor also returns when the name is lost or the base's ten-second wait runs
 * out, so `owned` tells whether the server is really in place.
 */
#pragma once

// A stand-in notification server (org.freedesktop.Notifications) owned on a
// session bus by the test, on a thread with its own main loop: it answers
// the server's information and capabilities ("body": plain text) and
// records every notification it is sent. No Debian notification daemon runs
// without a display; this one does.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/session_bus/stand_in.hpp"

namespace tolvan::test {

class NotificationServer : public StandIn {
public:
    // Owns copies of the strings, because the D-Bus message they arrive in does not outlive its
    // handling.
    struct Shown {
        std::string app_name, icon, summary, body;
        // Empty when the hint is absent or is not a byte, which keeps that case apart from an
        // explicit 0.
        std::optional<std::uint8_t> urgency;  // the "urgency" hint
    };

    // On the process's session bus, or on the bus at `address` when one is given.
    explicit NotificationServer(std::string address = {}) : m_address(std::move(address)) {
        // The members are initialised before this body runs, as they must be: `open` uses them on
        // the other thread at once.
        start([this] { open(); }, [this] { close(); });
    }
    // The thread has to end while this class's members still exist, since `close` and
    // `method_call` use them; the base destructor would be too late.
    ~NotificationServer() { stop(); }

    // Summary and body of each notification, in order.
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard lock(m_mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& s : m_shown) out.emplace_back(s.summary, s.body);
        return out;
    }
    // Returns a copy, so the caller can go through it while more notifications arrive.
    std::vector<Shown> received() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    // Waits up to `timeout` for the `count`th notification.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before waiting, so earlier arrivals count. The count runs from
        // construction: after two notifications, pass 3 to wait for the next one. False means the
        // time ran out.
        return m_changed.wait_for(lock, timeout, [&] { return m_shown.size() >= count; });
    }

private:
    // GLib checks incoming arguments against these signatures before it calls `method_call`, which
    // can therefore take them by position without testing their types.
    static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

    void open() {
        m_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        auto* self = static_cast<StandIn*>(this);
        if (m_address.empty()) {
            // GLib calls `bus_acquired` before it requests the name, so the object is there when
            // clients first see an owner. m_connection stays null on this route, and so `close`
            // leaves the process's shared connection open.
            m_owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &NotificationServer::bus_acquired, &StandIn::name_acquired, &StandIn::name_lost,
                                     this, nullptr);
            return;
        }
        // The message-bus flag makes GLib register with the bus daemon and get a unique name,
        // without which no well-known name can be owned.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        m_connection = g_dbus_connection_new_for_address_sync(m_address.c_str(), flags, nullptr, nullptr, nullptr);
        if (!m_connection) {
            // No name callback will come on this path; without this the constructor would wait its
            // full ten seconds.
            settle(false);
            return;
        }
        // Called by hand to keep the order of the other branch: object first, name second.
        bus_acquired(m_connection, nullptr, this);
        m_owner =
            g_bus_own_name_on_connection(m_connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         &StandIn::name_acquired, &StandIn::name_lost, self, nullptr);
    }
    void close() { release(m_owner, m_connection, m_info); }
    static void bus_acquired(GDBusConnection* connection, const gchar*, gpointer self) {
        static const GDBusInterfaceVTable vtable = {&NotificationServer::method_call, nullptr, nullptr, {}};
        auto* server = static_cast<NotificationServer*>(self);
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", server->m_info->interfaces[0],
                                          &vtable, server, nullptr, nullptr);
    }
    // Runs on the server's thread. Each branch must answer the invocation exactly once, or the
    // client waits until its own time limit.
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<NotificationServer*>(self);
        const std::string name = method;
        if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "stand-in", "tolvan-tests", "1.0", "1.2"));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            // "&s" lends pointers into `parameters`; building `Shown` copies the text.
            g_variant_get_child(parameters, 0, "&s", &app);
            g_variant_get_child(parameters, 2, "&s", &icon);
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            Shown shown{app, icon, summary, body, std::nullopt};
            GVariant* hints = g_variant_get_child_value(parameters, 6);
            guchar urgency = 0;
            // The look-up succeeds only if the hint exists and holds a byte.
            if (g_variant_lookup(hints, "urgency", "y", &urgency)) shown.urgency = urgency;
            g_variant_unref(hints);
            guint id = 0;
            {
                std::lock_guard lock(server->m_mutex);
                server->m_shown.push_back(std::move(shown));
                // The size after the append serves as the id: 1 for the first notification, 2 for
                // the second, so 0 is not given out here. The id of a notification to replace is
                // not read, so a replacement is recorded as one more entry.
                id = static_cast<guint>(server->m_shown.size());
                server->m_changed.notify_all();
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::string m_address;
    GDBusNodeInfo* m_info = nullptr;
    GDBusConnection* m_connection = nullptr;
    guint m_owner = 0;
    std::vector<Shown> m_shown;
};

}  // namespace tolvan::test
