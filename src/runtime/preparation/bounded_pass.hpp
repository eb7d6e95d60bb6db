#pragma once

// Runs the tasks of one group of the per-file pass with at most `limit` in
// flight. A task's state exists only once a slot is free for it; a failed
// task stops nothing: every entry gets its task. The result is the first
// failure in finishing order, or success.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "core/rt.hpp"

namespace tolvan::runtime::preparation {

inline constexpr std::size_t kFilesInFlight = 24;

[[nodiscard]] Result<void> run_bounded(std::size_t count, std::size_t limit,
                                       const std::function<Result<void>(std::size_t index)>& task);

// The same for the groups of one pass, one group after another, on `limit`
// threads started once: a group finds them waiting. Started one by one for
// each group, two dozen threads took 0.3 s to be all at work on a loaded
// machine, and the install's second group paid it again. run() is called
// from one thread at a time; the threads end with the object.
class BoundedWorkers {
public:
    using Task = std::function<Result<void>(std::size_t index)>;

    explicit BoundedWorkers(std::size_t limit);
    ~BoundedWorkers();
    BoundedWorkers(const BoundedWorkers&) = delete;
    BoundedWorkers& operator=(const BoundedWorkers&) = delete;

    // As run_bounded: every entry gets its task, the first failure in
    // finishing order is the result. Returns once every task has ended.
    [[nodiscard]] Result<void> run(std::size_t count, const Task& task);

private:
    void work();

    std::mutex m_mutex;  // guards the members up to m_threads
    std::condition_variable m_started;
    std::condition_variable m_ended;
    std::uint64_t m_group = 0;
    const Task* m_task = nullptr;
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    std::size_t m_finished = 0;
    std::optional<LauncherError> m_first;
    bool m_stopping = false;
    std::vector<rt::Task> m_threads;
};

}  // namespace tolvan::runtime::preparation
