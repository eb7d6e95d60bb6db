#pragma once

// Log lines queued by any thread and written in order by one worker thread:
// what the console and the daily file share, so that no thread that logs (a
// download among 24) ever waits for a terminal, a pipe or a disk. A full
// queue drops the new line and counts it rather than block the caller. The
// worker takes the whole queue at once: lines that pile up while it writes go
// out in one batch, and only a line queued while it waits wakes it. Woken
// less than `gather` after its last write, it lets the lines that follow
// gather until then, so that an install logging a line a file costs one
// write and one wake-up for many lines, not each; a flush, a shutdown or a
// batch that fills up ends the wait at once, and a line after a quiet spell
// (or the first line ever, however soon after boot) goes out at once.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"

namespace tolvan::logs {

// write(2)'s shape; tests give one that blocks or fails part way.
using WriteFn = std::function<ssize_t(int fd, const void* bytes, std::size_t size)>;

struct QueuedLine {
    std::string day;  // the record's UTC day (the daily file changes on it)
    std::string text;
};

class LineQueue {
public:
    // Writes one batch in order; answers how many of its lines did not get
    // out whole. Called on the worker only.
    using WriteBatch = std::function<std::size_t(const std::deque<QueuedLine>& batch)>;

    // How long after a write the next lines gather: a line reaches its sink
    // at most this late.
    static constexpr std::chrono::milliseconds kGather{20};
    // Lines that end the gathering at once.
    static constexpr std::size_t kFullBatch = 512;

    // Starts the worker. The gathering reads `clock`.
    LineQueue(std::size_t capacity, WriteBatch write_batch, std::chrono::milliseconds gather = kGather,
              Clock& clock = system_clock());
    // Writes every queued line and stops the worker.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Any thread; never waits for the worker. Dropped when full or stopped.
    void push(QueuedLine line);
    // Writes every queued line and stops the worker; later lines are dropped.
    void shutdown();
    // Waits until the queue is empty and written.
    void flush();
    // The same, or until `limit` has passed (real time: the process is
    // ending); true when empty.
    bool flush_for(std::chrono::milliseconds limit);
    // Lines dropped: by a full queue, or not written whole.
    std::size_t dropped() const;

private:
    void work();

    std::size_t m_capacity;
    WriteBatch m_write_batch;
    std::chrono::milliseconds m_gather;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_queued;
    std::condition_variable m_drained;
    std::deque<QueuedLine> m_queue;
    bool m_stopping = false;
    bool m_busy = false;
    int m_flushing = 0;                          // callers waiting in flush(): the worker writes at once
    std::optional<Clock::Instant> m_last_write;  // the worker's last write
    bool m_done = false;                         // the worker has returned
    std::size_t m_dropped = 0;
    std::thread m_thread;
};

// Writes all of `bytes` to `fd` through `write_fn`, again after EINTR and
// after a short write; answers how many bytes went out.
std::size_t write_fully(const WriteFn& write_fn, int fd, std::string_view bytes);

}  // namespace tolvan::logs
