#pragma once

// What a stand-in server on a session bus shares: a thread with a main loop
// of its own, and a name to own. `start` runs `open` on that thread (its
// context the thread's default) and waits until the name is owned or lost;
// the loop then runs until `stop`, which runs `close` there. A server calls
// `stop` first thing in its destructor.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tolvan::test {

class StandIn {
public:
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool owned() {
        std::lock_guard lock(m_mutex);
        return m_owned.value_or(false);
    }

protected:
    StandIn() {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
    }
    ~StandIn() {
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    void start(std::function<void()> open, std::function<void()> close) {
        m_thread = std::thread([this, open = std::move(open), close = std::move(close)] {
            g_main_context_push_thread_default(m_context);
            open();
            g_main_loop_run(m_loop);
            close();
            g_main_context_pop_thread_default(m_context);
        });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_owned.has_value(); });
    }
    void stop() {
        if (!m_thread.joinable()) return;
        in_loop([this] { g_main_loop_quit(m_loop); });
        m_thread.join();
    }
    // Runs `work` on the server's thread. Handed over under the mutex, so a
    // race checker sees the hand-over that GLib's own locks make.
    void in_loop(std::function<void()> work) {
        {
            std::lock_guard lock(m_mutex);
            m_work.push_back(std::move(work));
        }
        g_main_context_invoke(
            m_context,
            [](gpointer self) -> gboolean {
                static_cast<StandIn*>(self)->run_work();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // For g_bus_own_name*: the outcome `start` waits for.
    void settle(bool owned) {
        std::lock_guard lock(m_mutex);
        if (!m_owned) m_owned = owned;
        m_changed.notify_all();
    }
    static void name_acquired(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StandIn*>(self)->settle(true);
    }
    static void name_lost(GDBusConnection*, const gchar*, gpointer self) { static_cast<StandIn*>(self)->settle(false); }
    // What `close` gives back of what `open` made, on the server's thread.
    static void release(guint owner, GDBusConnection* connection, GDBusNodeInfo* info) {
        if (owner) g_bus_unown_name(owner);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (info) g_dbus_node_info_unref(info);
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;

private:
    void run_work() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(m_mutex);
            work.swap(m_work);
        }
        for (auto& w : work) w();
    }

    std::thread m_thread;
    std::optional<bool> m_owned;
    std::deque<std::function<void()>> m_work;
};

}  // namespace tolvan::test
