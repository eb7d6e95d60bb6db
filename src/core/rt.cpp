/*
 * Runs callables on named threads behind a catch-all, so an exception ends the task and is logged
 * instead of ending the process. A task group flags each body as done and uses that flag to join
 * finished threads at the next spawn. The bounded runner keeps workers that drain one queue; the
 * first failed job empties it and requests stop on a token the jobs share. Shared state changes
 * under each object's mutex, while joins happen outside it.
 */
#include "core/rt.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <typeinfo>

#include <pthread.h>

#include "core/log.hpp"

namespace tolvan::rt {
namespace {

void name_thread(const std::string& name) {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string exception_payload(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "<non-string payload>";
    }
}

}  // namespace

void run_guarded(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        log::error("tolvan_launcher_lib", "a program thread panicked; the task ends",
                   {{"location", name}, {"payload", exception_payload(std::current_exception())}});
    }
}

Task spawn(std::string name, std::function<void(std::stop_token)> fn) {
    return Task(std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
        name_thread(name);
        run_guarded(name, [&] { fn(stop); });
    }));
}

Task spawn_blocking(std::string name, std::function<void(std::stop_token)> fn) {
    return spawn(std::move(name), std::move(fn));
}

void spawn_detached(std::string name, std::function<void()> fn) {
    std::thread([name = std::move(name), fn = std::move(fn)] {
        name_thread(name);
        run_guarded(name, fn);
    }).detach();
}

TaskGroup::~TaskGroup() { stop_and_join(); }

void TaskGroup::spawn(std::string name, std::function<void(std::stop_token)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task = rt::spawn(name, [name, fn = std::move(fn), done](std::stop_token stop) {
        // The guard here catches what `fn` throws, so the flag below is set after a failure too
        // and the next spawn can join the thread.
        run_guarded(name, [&] { fn(stop); });
        done->store(true);
    });
    std::vector<Entry> finished;
    {
        std::lock_guard lock(m_mutex);
        // With done flags 1, 0, 1 one entry stays and two are joined below. A task spawning from
        // its own body never joins itself, because its flag is set only after `fn` returns.
        auto keep = std::partition(m_entries.begin(), m_entries.end(), [](const Entry& e) { return !e.done->load(); });
        std::move(keep, m_entries.end(), std::back_inserter(finished));
        m_entries.erase(keep, m_entries.end());
        m_entries.push_back({std::move(task), std::move(done)});
    }
    for (auto& e : finished) e.task.join();
}

void TaskGroup::stop_and_join() {
    // A task may start another while we join: take turns until none is left.
    while (true) {
        std::vector<Entry> entries;
        {
            std::lock_guard lock(m_mutex);
            entries.swap(m_entries);
        }
        if (entries.empty()) return;
        // All are asked before the first join, so they wind down side by side. The mutex is free
        // meanwhile, since a task may still need it to spawn into this group.
        for (auto& e : entries) e.task.request_stop();
        for (auto& e : entries) e.task.join();
    }
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void Notify::notify() {
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
    }
    m_cv.notify_all();
}

bool Notify::wait_until(Clock& clock, Clock::Instant deadline, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    // A permit stored before the wait satisfies the condition at once. Every waiter is woken, but
    // the first to get the mutex clears the permit and the others keep waiting.
    if (!clock.wait_until(lock, m_cv, deadline, stop, [&] { return m_permit; })) return false;
    m_permit = false;
    return true;
}

bool Notify::wait(Clock& clock, std::stop_token stop) { return wait_until(clock, Clock::Instant::max(), stop); }

// A limit of 0 becomes 1; otherwise push() would start no worker and the queue would never drain.
BoundedRunner::BoundedRunner(std::size_t limit, std::string name)
    : m_limit(limit == 0 ? 1 : limit), m_name(std::move(name)) {}

BoundedRunner::~BoundedRunner() {
    cancel();
    (void)finish();  // a runner dropped without finish() has nobody to report to
}

void BoundedRunner::push(Job job) {
    std::lock_guard lock(m_mutex);
    if (m_failed || m_closed) return;
    // With a limit of 2, the first push starts a worker (0 < 0 + 1), a second push while that job
    // runs starts another (1 < 1 + 1), and a third only queues. An idle worker is reused, as 1 < 0
    // + 1 fails.
    m_queue.push_back(std::move(job));
    // A worker thread is created only when a slot is free; it then drains the queue.
    if (m_workers.size() < m_limit && m_workers.size() < m_running + m_queue.size()) {
        m_workers.emplace_back([this](std::stop_token) { worker_loop(m_stop.get_token()); });
    }
    m_cv.notify_one();
}

void BoundedRunner::worker_loop(std::stop_token stop) {
    name_thread(m_name);
    while (true) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return !m_queue.empty() || m_closed || m_failed; });
            // Closing alone does not end a worker while jobs are queued, so finish() lets them
            // run; a failure ends it at once.
            if (m_queue.empty() || m_failed) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_running;
        }
        Result<void> outcome;
        try {
            outcome = job(stop);
        } catch (...) {
            outcome = fail(error::internal("job threw: " + exception_payload(std::current_exception())));
        }
        {
            std::lock_guard lock(m_mutex);
            --m_running;
            if (!outcome && !m_failed) {
                m_failed = true;
                m_first_error = std::move(outcome.error());
                m_queue.clear();
                m_stop.request_stop();
            }
        }
        m_cv.notify_all();
    }
}

void BoundedRunner::cancel() {
    {
        std::lock_guard lock(m_mutex);
        m_queue.clear();
        m_closed = true;
    }
    m_stop.request_stop();
    m_cv.notify_all();
}

Result<void> BoundedRunner::finish() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
    // The closed flag keeps push() from adding workers, so the vector is walked unlocked; workers
    // need the mutex to leave their loop.
    for (auto& w : m_workers)
        if (w.joinable()) w.join();
    m_workers.clear();
    std::lock_guard lock(m_mutex);
    if (m_first_error) return fail(*m_first_error);
    return {};
}

}  // namespace tolvan::rt
