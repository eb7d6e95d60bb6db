/*
 * Runs count indexed tasks on a limited number of threads and reports the first failure to finish.
 * run_bounded starts threads for one call and hands out indices through an atomic counter.
 * BoundedWorkers keeps its threads: run publishes a group under the mutex and wakes them, work
 * takes indices under that mutex and runs tasks outside it, and run waits until all entries are
 * counted.
 */
#include "runtime/preparation/bounded_pass.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/rt.hpp"

namespace tolvan::runtime::preparation {

Result<void> run_bounded(std::size_t count, std::size_t limit,
                         const std::function<Result<void>(std::size_t index)>& task) {
    if (count == 0) return {};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<LauncherError> first;
    const auto worker = [&](std::stop_token) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            // Set to a failure beforehand: if run_guarded comes back without the assignment having
            // happened, the entry counts as failed, not as done.
            Result<void> done = fail(error::internal("install task ended without a result"));
            rt::run_guarded("install-file", [&] { done = task(i); });
            if (!done) {
                std::lock_guard lock(mutex);
                if (!first) first = std::move(done.error());
            }
        }
    };
    // A limit of 0 still gives one worker, and 3 tasks with a limit of 24 start 3 threads.
    const std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
    {
        std::vector<rt::Task> running;
        running.reserve(workers);
        for (std::size_t k = 0; k < workers; ++k) running.push_back(rt::spawn("install-file", worker));
        // The workers use this function's locals by reference, so they must be joined before it
        // returns; after that, first can be read without the lock.
        for (auto& t : running) t.join();
    }
    if (first) return fail(std::move(*first));
    return {};
}

BoundedWorkers::BoundedWorkers(std::size_t limit) {
    const std::size_t threads = std::max<std::size_t>(limit, 1);
    m_threads.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k)
        m_threads.push_back(rt::spawn("install-file", [this](std::stop_token) { work(); }));
}

BoundedWorkers::~BoundedWorkers() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that a thread between testing its condition and falling asleep
        // cannot miss the wake-up.
        m_stopping = true;
    }
    m_started.notify_all();
    for (auto& t : m_threads) t.join();
}

Result<void> BoundedWorkers::run(std::size_t count, const Task& task) {
    if (count == 0) return {};
    std::unique_lock lock(m_mutex);
    // Only the address is kept. That holds because run does not return before every task has
    // ended.
    m_task = &task;
    m_count = count;
    m_next = 0;
    m_finished = 0;
    m_first.reset();
    // The new number is what lets each thread enter this group once; without it, a thread that had
    // left could enter again while m_task is still set.
    ++m_group;
    m_started.notify_all();
    // A thread counts the tasks it ended as it leaves the group, under the
    // lock it took for an entry past the last: once all are counted, none
    // can take an entry of the next group for this one's task.
    m_ended.wait(lock, [&] { return m_finished == m_count; });
    m_task = nullptr;
    if (m_first) return fail(std::move(*std::exchange(m_first, std::nullopt)));
    return {};
}

void BoundedWorkers::work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A thread that wakes after its group is over finds m_task null and sleeps on, although
        // the number is new to it.
        m_started.wait(lock, [&] { return m_stopping || (m_group != seen && m_task != nullptr); });
        if (m_stopping) return;
        seen = m_group;
        const Task& task = *m_task;
        std::size_t ended = 0;
        // The index is taken with the lock held, at the start and again after each task. With 2
        // entries and 3 threads, one thread may draw index 2, run nothing and add 0 to the count.
        for (std::size_t i = m_next++; i < m_count; i = m_next++) {
            lock.unlock();
            Result<void> done = fail(error::internal("install task ended without a result"));
            rt::run_guarded("install-file", [&] { done = task(i); });
            ++ended;
            lock.lock();
            if (!done && !m_first) m_first = std::move(done.error());
        }
        m_finished += ended;
        if (m_finished == m_count) m_ended.notify_one();
    }
}

}  // namespace tolvan::runtime::preparation
