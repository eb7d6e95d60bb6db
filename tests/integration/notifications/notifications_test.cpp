// Desktop notifications through libnotify on the test's private session bus:
// against a stand-in org.freedesktop.Notifications owned by this test (what it
// receives, what the permission says, the failure when no server answers),
// then (in a process of its own: libnotify keeps per-process state) against
// the real notification-daemon on the test's virtual display, watched by
// dbus-monitor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notifications.hpp"
#include "shell/headless_shell.hpp"
#include "support/files/files.hpp"
#include "support/session_bus/bus_calls.hpp"
#include "support/session_bus/notification_server.hpp"

namespace tolvan {
namespace {

using testing::read_file;

using namespace std::chrono_literals;

using StandInServer = test::NotificationServer;

// One bridge call to the headless shell, waited for (bounded).
ipc::Answer invoke(shell::HeadlessShell& shell, const std::string& key, const std::string& args) {
    // The callback writes to these through references, and the mutex covers the case where it runs
    // on another thread.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ipc::Answer> answer;
    shell.invoke_from_page({key, args}, true, [&](ipc::Answer a) {
        std::lock_guard lock(mutex);
        answer = std::move(a);
        // Notified with the lock still held: the waiter needs that lock to return, so it cannot
        // destroy the condition variable during this call.
        done.notify_all();
    });
    // Locked only after the call has returned. An answer given synchronously takes the same mutex
    // on this thread and would deadlock if it were already held.
    std::unique_lock lock(mutex);
    done.wait_for(lock, 20s, [&] { return answer.has_value(); });
    // A timeout turns into a Refused answer, so a test expecting Ok fails with this text instead
    // of hanging.
    return answer.value_or(ipc::Answer::refused("no answer within 20 s"));
}

// Runs first: the bus has no notification server yet.
TEST(Notifications, WithoutAServerThePermissionIsDeniedAndShowingFails) {
    EXPECT_EQ(platform::notification_permission(), "denied");
    const auto shown = platform::show_notification("Titre", "Corps");
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().display().find("notification"), std::string::npos) << shown.error().display();

    shell::HeadlessShell shell;
    // Asking for the permission succeeds even without a server: the answer is Ok with the value
    // false, and only the attempt to notify is refused.
    const auto granted = invoke(shell, "plugin:notification|is_permission_granted", "{}");
    EXPECT_EQ(granted.kind, ipc::Answer::Kind::Ok);
    EXPECT_EQ(granted.value, false);
    EXPECT_EQ(invoke(shell, "plugin:notification|request_permission", "{}").value, "denied");
    const auto notify = invoke(shell, "plugin:notification|notify", R"({"options":{"title":"t","body":"b"}})");
    EXPECT_EQ(notify.kind, ipc::Answer::Kind::Refused) << "no server: a failure, not a silent success";
}

TEST(Notifications, TheStandInReceivesTitleAndBody) {
    StandInServer server;
    // The name must be owned before the permission is asked, since that answer depends on a server
    // being on the bus.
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
    // The permission calls must show nothing, and the notify calls answer with null. A title that
    // is not a string does not refuse the call: it is shown as empty with the body kept.
    const Case cases[] = {
        {"is granted", "plugin:notification|is_permission_granted", "{}", true},
        {"request", "plugin:notification|request_permission", "{}", "granted"},
        {"state", "plugin:notification|permission_state", "{}", "granted"},
        {"notify", "plugin:notification|notify", R"({"options":{"title":"Maintenance","body":"Ce soir à 22 h."}})",
         nullptr},
        {"notify, title of the wrong type", "plugin:notification|notify", R"({"options":{"title":5,"body":"b"}})",
         nullptr},
        {"notify, markup to a server that draws none", "plugin:notification|notify",
         R"({"options":{"title":"<b>Ana</b> & co","body":"<a href=\"file:///etc\">x</a>"}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = invoke(shell, c.key, c.args);
        EXPECT_EQ(answer.kind, ipc::Answer::Kind::Ok) << answer.value.dump();
        EXPECT_EQ(answer.value, c.value);
    }
    // Four entries: the direct platform call above, then the three notify cases in order. The
    // markup arrives unescaped because this server does not draw it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Nouvelle version disponible", "vellmoor · Stable 2.0.0. Ouvre le launcher pour mettre à jour."},
        {"Maintenance", "Ce soir à 22 h."},
        {"", "b"},
        {"<b>Ana</b> & co", "<a href=\"file:///etc\">x</a>"},
    };
    EXPECT_EQ(server.shown(), expected);
}

// A program the test started, ended (and reaped) with the test.
class Child {
public:
    // Starts the program with stdout and stderr both going to the output file. The pointers in
    // args borrow from argv, which outlives the spawn.
    Child(const std::vector<std::string>& argv, const std::filesystem::path& output) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so this must follow the open. The other
        // way round, stderr would go to the test's own stdout.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The test's environment is passed on, which is how the child finds the session bus and
        // the display. On failure the pid is set back to -1, which the destructor and running()
        // read as not started.
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // Needed beyond tidiness: kill with a pid of -1 would signal every process the user may
        // signal.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        // Allows 100 waits of 20 ms, about two seconds, for a clean end. After that SIGKILL and a
        // blocking wait make sure that no child outlives the object.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // One owner per process: a copy would signal and reap the same pid a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

// Polls every 50 ms until the probe holds or the time is up. The probe may run many times, so it
// must start afresh on each call.
template <typename F>
bool eventually(F&& probe, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last try after the deadline catches a result that arrived during the final sleep, and it
    // means that even a zero timeout probes once.
    return probe();
}

// One message of dbus-monitor's text: its header line and its argument lines.
struct Seen {
    std::string header;
    std::vector<std::string> args;
    std::string field(const std::string& name) const {
        // The leading space makes the match a whole key: looking for "serial" finds " serial=9"
        // but not the end of " reply_serial=9".
        const auto at = header.find(" " + name + "=");
        if (at == std::string::npos) return "";
        const auto start = at + name.size() + 2;
        // Skips the space, the name and the equals sign, then reads up to a space or semicolon.
        // For the last field of the line nothing is found, and the huge count that results is cut
        // by substr to the rest of the line.
        return header.substr(start, header.find_first_of(" ;", start) - start);
    }
    // The values of the top-level arguments of one type ("string", "uint32"), in order.
    std::vector<std::string> values(const std::string& type) const {
        std::vector<std::string> out;
        for (const auto& line : args) {
            const auto text = line.find_first_not_of(' ');
            // For the line '   string "Maintenance"' text is 3, the seven characters "string "
            // match, and the value starts at position 10. The space in the comparison keeps a type
            // from matching a longer one that begins with it.
            if (text == std::string::npos || line.compare(text, type.size() + 1, type + " ") != 0) continue;
            // Strings are printed in quotes, which are stripped; numbers such as "uint32 7" have
            // none and give "7".
            std::string value = line.substr(text + type.size() + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            out.push_back(value);
        }
        return out;
    }
};

std::vector<Seen> monitored(const std::string& text) {
    std::vector<Seen> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // Headers start in the first column and arguments are indented, so an indented line
        // belongs to the latest header. Indented lines before the first header are dropped.
        if (line.front() != ' ') out.push_back({line, {}});
        else if (!out.empty()) out.back().args.push_back(line);
    }
    return out;
}

// The desktop's own notification server on the test's bus and display:
// libnotify's Notify reaches it with the launcher's texts, it answers with
// the id of a notification it holds (it closes that one when asked).
TEST(Notifications, TheRealNotificationDaemonReceivesAndHoldsTheLaunchersNotification) {
    const char* daemon = std::getenv("TOLVAN_NOTIFICATION_DAEMON");
    if (!daemon || !*daemon || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs notification-daemon and a display";
    const testing::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    // The log is read while the monitor is still writing it, so each look at it has to tolerate a
    // last message that is incomplete.
    const auto log = dir / "monitor.log";
    {
        // Started ahead of the daemon so that its log covers all the traffic that matters here.
        // Being declared first, it is also destroyed last.
        Child monitor({"dbus-monitor", "--session"}, log);
        // A monitor loses its unique name as it starts watching.
        ASSERT_TRUE(eventually([&] { return read_file(log).find("member=NameLost") != std::string::npos; }))
            << read_file(log);
        Child server({daemon}, dir / "daemon.log");
        test::SessionBus bus;
        // Spawning returns before the daemon has taken its name, and until then the permission
        // would be "denied".
        ASSERT_TRUE(eventually([&] { return bus.has_owner("org.freedesktop.Notifications"); }))
            << read_file(dir / "daemon.log");
        EXPECT_EQ(platform::notification_permission(), "granted");
        GVariant* caps = bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "GetCapabilities", nullptr);
        ASSERT_NE(caps, nullptr);
        gchar* caps_text = g_variant_print(caps, FALSE);
        // Copied before the GLib string is freed; the variant itself is released just after.
        const std::string advertised = caps_text;
        g_free(caps_text);
        g_variant_unref(caps);
        // The escaped chat body expected below depends on this capability, so a daemon without it
        // stops the test here. The inner quotes match the whole name in the printed list.
        ASSERT_NE(advertised.find("'body-markup'"), std::string::npos) << advertised;
        const std::string title = "Nouvelle version disponible";
        const std::string body = "vellmoor · Stable 2.0.0. Ouvre le launcher pour mettre à jour.";
        ASSERT_TRUE(platform::show_notification(title, body));
        shell::HeadlessShell shell;
        const auto notify = invoke(shell, "plugin:notification|notify",
                                   R"({"options":{"title":"Maintenance","body":"Ce soir à 22 h."}})");
        EXPECT_EQ(notify.kind, ipc::Answer::Kind::Ok) << notify.value.dump();
        // A chat message as the chat page hands it over: this daemon draws
        // body markup and links, so the body's tags must arrive as text; it
        // draws the title as plain text, so the title goes as written.
        const auto chat = invoke(shell, "plugin:notification|notify",
                                 R"({"options":{"title":"<b>Ana</b> · Tom & Jerry",)"
                                 R"("body":"<a href=\"file:///home\">clique</a> <i>vite</i>"}})");
        EXPECT_EQ(chat.kind, ipc::Answer::Kind::Ok) << chat.value.dump();

        // Each Notify as the bus carried it, and the daemon's answer to it.
        std::vector<std::pair<std::string, std::string>> shown;
        std::vector<std::string> ids;
        ASSERT_TRUE(eventually([&] {
            // Every try parses the whole log again, so without clearing, the notifications of
            // earlier tries would be counted twice.
            shown.clear();
            ids.clear();
            const auto seen = monitored(read_file(log));
            for (const auto& call : seen) {
                if (!call.header.starts_with("method call") || call.field("member") != "Notify") continue;
                const auto strings = call.values("string");
                // Fewer than four strings means the monitor has not finished writing this message;
                // a later try sees it whole.
                if (strings.size() < 4) continue;
                EXPECT_EQ(strings[0], "Tolvan Launcher");
                // Notify's strings come in the order application name, icon, title, body. Strings
                // nested in its actions and hints follow those, so these positions hold.
                shown.emplace_back(strings[2], strings[3]);
                // A serial is unique only within one connection, so the reply must also be
                // addressed to the caller: a call with sender=:1.7 serial=9 is answered by
                // destination=:1.7 reply_serial=9. Its uint32 is the notification's id.
                for (const auto& reply : seen)
                    if (reply.header.starts_with("method return") &&
                        reply.field("reply_serial") == call.field("serial") &&
                        reply.field("destination") == call.field("sender") && !reply.values("uint32").empty())
                        ids.push_back(reply.values("uint32").front());
            }
            // Waits for the three replies too, as a call can be in the log before its answer. The
            // ids are pushed in call order, so ids[0] belongs to the first notification.
            return shown.size() == 3 && ids.size() == 3;
        })) << read_file(log);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {title, body},
            {"Maintenance", "Ce soir à 22 h."},
            {"<b>Ana</b> · Tom & Jerry",
             "&lt;a href=&quot;file:///home&quot;&gt;clique&lt;/a&gt; &lt;i&gt;vite&lt;/i&gt;"},
        };
        EXPECT_EQ(shown, expected);
        EXPECT_NE(ids[0], "0");
        // Different ids mean the second notification did not replace the first, which must still
        // be open for the close below.
        EXPECT_NE(ids[0], ids[1]);

        // The daemon holds the first one: closed by its id, it says so.
        GVariant* closed =
            bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                     "CloseNotification", g_variant_new("(u)", static_cast<guint32>(std::stoul(ids[0]))));
        ASSERT_NE(closed, nullptr);
        g_variant_unref(closed);
        // The signal is matched by id, its first uint32, because another notification may be
        // closed in the meantime.
        EXPECT_TRUE(eventually([&] {
            for (const auto& signal : monitored(read_file(log)))
                if (signal.header.starts_with("signal") && signal.field("member") == "NotificationClosed" &&
                    !signal.values("uint32").empty() && signal.values("uint32").front() == ids[0])
                    return true;
            return false;
        })) << read_file(log);
        EXPECT_TRUE(server.running()) << read_file(dir / "daemon.log");
    }
    std::error_code ec;
    // Both children ended with the block above, so nothing writes here any more. The error_code
    // form reports a failure without throwing.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tolvan
