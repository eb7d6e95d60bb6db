#pragma once

// The runtime primitives: tasks on threads with a catch-all boundary, wake-ups,
// latest-value cells, one-shot answers and a bounded runner. Every wait takes
// the injected Clock so tests run timers in milliseconds.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tolvan::rt {

// A task on its own thread. Destroying a Task requests stop and joins it, unless
// it was detached.
class Task {
public:
    Task() = default;
    explicit Task(std::jthread thread) : m_thread(std::move(thread)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    ~Task() = default;

    void request_stop() { m_thread.request_stop(); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    void detach() {
        if (m_thread.joinable()) m_thread.detach();
    }
    bool joinable() const { return m_thread.joinable(); }
    std::stop_source stop_source() { return m_thread.get_stop_source(); }

private:
    std::jthread m_thread;
};

// Runs `fn` on a new thread named `name`. Whatever it throws is caught at this
// boundary and logged as ERROR "a program thread panicked" with its payload.
Task spawn(std::string name, std::function<void(std::stop_token)> fn);
// Same, for blocking work (file copies, extraction); kept apart for readability.
Task spawn_blocking(std::string name, std::function<void(std::stop_token)> fn);
// Fire and forget: the thread is detached.
void spawn_detached(std::string name, std::function<void()> fn);

// The owner of tasks that outlive the call that started them (a game's
// monitor, its heartbeat, the end of its session). Destroying the group, or
// stop_and_join(), asks every task to stop and joins them all, tasks started
// meanwhile by the group's own tasks included; so whatever the tasks use only
// has to outlive the group. Never destroyed from one of its own tasks.
// Thread-safe.
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `fn` as spawn() does; finished tasks are joined on the way.
    void spawn(std::string name, std::function<void(std::stop_token)> fn);
    void stop_and_join();
    // Tasks started and not yet joined.
    std::size_t size() const;

private:
    struct Entry {
        Task task;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// Runs `fn`, turning an escaping exception into an Internal error, logged once.
void run_guarded(const std::string& name, const std::function<void()>& fn);

// A wake-up that stores one permit: several notify() before a wait count as one.
class Notify {
public:
    void notify();
    // Waits until notified (consuming the permit), the deadline, or stop.
    // Returns true when woken by a permit.
    bool wait_until(Clock& clock, Clock::Instant deadline, std::stop_token stop);
    bool wait(Clock& clock, std::stop_token stop);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_permit = false;
};

// The latest value with change notification.
template <typename T>
class Watch {
public:
    explicit Watch(T initial = T{}) : m_value(std::move(initial)) {}

    void set(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_value = std::move(value);
            ++m_version;
        }
        m_cv.notify_all();
    }
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(m_mutex);
        return m_version;
    }
    // Waits until the version differs from `seen`; returns the new value and version.
    std::optional<std::pair<T, std::uint64_t>> wait_changed(Clock& clock, std::uint64_t seen, Clock::Instant deadline,
                                                            std::stop_token stop) {
        std::unique_lock lock(m_mutex);
        if (!clock.wait_until(lock, m_cv, deadline, stop, [&] { return m_version != seen; })) return std::nullopt;
        return std::make_pair(m_value, m_version);
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_cv;
    T m_value;
    std::uint64_t m_version = 0;
};

// One answer, set once, awaited by one or more readers.
template <typename T>
class Oneshot {
public:
    // Returns false when a value was already set (the new one is dropped).
    bool set(T value) {
        {
            std::lock_guard lock(m_mutex);
            if (m_value) return false;
            m_value.emplace(std::move(value));
        }
        m_cv.notify_all();
        return true;
    }
    bool ready() const {
        std::lock_guard lock(m_mutex);
        return m_value.has_value();
    }
    std::optional<T> wait_until(Clock& clock, Clock::Instant deadline, std::stop_token stop = {}) {
        std::unique_lock lock(m_mutex);
        if (!clock.wait_until(lock, m_cv, deadline, stop, [&] { return m_value.has_value(); })) return std::nullopt;
        return m_value;
    }
    // Waits without a deadline (real time); for answers that always come.
    T wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_value.has_value(); });
        return *m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::optional<T> m_value;
};

// Runs jobs with at most `limit` in flight; a job's thread starts only when a
// slot frees. finish() waits for all and returns the first failure in finishing
// order. After a failure (or cancel()), jobs not yet started are dropped.
class BoundedRunner {
public:
    using Job = std::function<Result<void>(std::stop_token)>;

    explicit BoundedRunner(std::size_t limit, std::string name = "job");
    ~BoundedRunner();
    BoundedRunner(const BoundedRunner&) = delete;
    BoundedRunner& operator=(const BoundedRunner&) = delete;

    void push(Job job);
    // Stops starting new jobs and asks running ones to stop.
    void cancel();
    Result<void> finish();

private:
    void worker_loop(std::stop_token stop);

    std::size_t m_limit;
    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_queue;
    std::size_t m_running = 0;
    bool m_closed = false;
    bool m_failed = false;
    std::optional<LauncherError> m_first_error;
    std::stop_source m_stop;
    std::vector<std::jthread> m_workers;
};

}  // namespace tolvan::rt
