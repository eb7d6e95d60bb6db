// Desktop notifications through libnotify against a stand-in
// org.freedesktop.Notifications owned by this test on its private session
// bus: what the stand-in receives, what the permission says, and the failure
// when no server answers.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notifications.hpp"
#include "shell/headless_shell.hpp"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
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

// The notification server, on a thread with its own main loop.
class StandInServer {
public:
    StandInServer() {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [this] { return m_owned.has_value(); });
    }
    ~StandInServer() {
        g_main_context_invoke(
            m_context, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    bool owned() {
        std::lock_guard lock(m_mutex);
        return m_owned.value_or(false);
    }
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    void run() {
        g_main_context_push_thread_default(m_context);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        m_info = info;
        const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &StandInServer::bus_acquired, &StandInServer::name_acquired,
                                           &StandInServer::name_lost, this, nullptr);
        g_main_loop_run(m_loop);
        g_bus_unown_name(owner);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(m_context);
    }
    void settle(bool owned) {
        std::lock_guard lock(m_mutex);
        if (!m_owned) m_owned = owned;
        m_changed.notify_all();
    }
    static void bus_acquired(GDBusConnection* connection, const gchar*, gpointer self) {
        static const GDBusInterfaceVTable vtable = {&StandInServer::method_call, nullptr, nullptr, {}};
        auto* server = static_cast<StandInServer*>(self);
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", server->m_info->interfaces[0], &vtable,
                                          server, nullptr, nullptr);
    }
    static void name_acquired(GDBusConnection*, const gchar*, gpointer self) { static_cast<StandInServer*>(self)->settle(true); }
    static void name_lost(GDBusConnection*, const gchar*, gpointer self) { static_cast<StandInServer*>(self)->settle(false); }
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<StandInServer*>(self);
        const std::string name = method;
        if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tolvan-tests", "1.0", "1.2"));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            guint id = 0;
            {
                std::lock_guard lock(server->m_mutex);
                server->m_shown.emplace_back(summary, body);
                id = static_cast<guint>(server->m_shown.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<bool> m_owned;
    std::vector<std::pair<std::string, std::string>> m_shown;
};

// One bridge call to the headless shell, waited for (bounded).
ipc::Answer invoke(shell::HeadlessShell& shell, const std::string& key, const std::string& args) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ipc::Answer> answer;
    shell.invoke_from_page({key, args}, true, [&](ipc::Answer a) {
        std::lock_guard lock(mutex);
        answer = std::move(a);
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait_for(lock, 20s, [&] { return answer.has_value(); });
    return answer.value_or(ipc::Answer::refused("no answer within 20 s"));
}

// Runs first: the bus has no notification server yet.
TEST(Notifications, WithoutAServerThePermissionIsDeniedAndShowingFails) {
    EXPECT_EQ(platform::notification_permission(), "denied");
    const auto shown = platform::show_notification("Titre", "Corps");
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().display().find("notification"), std::string::npos) << shown.error().display();

    shell::HeadlessShell shell;
    const auto granted = invoke(shell, "plugin:notification|is_permission_granted", "{}");
    EXPECT_EQ(granted.kind, ipc::Answer::Kind::Ok);
    EXPECT_EQ(granted.value, false);
    EXPECT_EQ(invoke(shell, "plugin:notification|request_permission", "{}").value, "denied");
    const auto notify = invoke(shell, "plugin:notification|notify", R"({"options":{"title":"t","body":"b"}})");
    EXPECT_EQ(notify.kind, ipc::Answer::Kind::Refused) << "no server: a failure, not a silent success";
}

TEST(Notifications, TheStandInReceivesTitleAndBody) {
    StandInServer server;
    ASSERT_TRUE(server.owned());
    EXPECT_EQ(platform::notification_permission(), "granted");
    ASSERT_TRUE(platform::show_notification("Nouvelle version disponible",
                                            "vellmoor · Stable 2.0.0. Ouvre le launcher pour mettre à jour."));

    shell::HeadlessShell shell;
    struct Case {
        const char* name;
        const char* key;
        const char* args;
        nlohmann::json value;
    };
    const Case cases[] = {
        {"is granted", "plugin:notification|is_permission_granted", "{}", true},
        {"request", "plugin:notification|request_permission", "{}", "granted"},
        {"state", "plugin:notification|permission_state", "{}", "granted"},
        {"notify", "plugin:notification|notify", R"({"options":{"title":"Maintenance","body":"Ce soir à 22 h."}})", nullptr},
        {"notify, title of the wrong type", "plugin:notification|notify", R"({"options":{"title":5,"body":"b"}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = invoke(shell, c.key, c.args);
        EXPECT_EQ(answer.kind, ipc::Answer::Kind::Ok) << answer.value.dump();
        EXPECT_EQ(answer.value, c.value);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Nouvelle version disponible", "vellmoor · Stable 2.0.0. Ouvre le launcher pour mettre à jour."},
        {"Maintenance", "Ce soir à 22 h."},
        {"", "b"},
    };
    EXPECT_EQ(server.shown(), expected);
}

}  // namespace
}  // namespace tolvan
