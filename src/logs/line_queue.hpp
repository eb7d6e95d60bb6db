#pragma once

// Log lines queued by any thread and written in order by one worker thread:
// what the console and the daily file share, so that no thread that logs (a
// download among 24) ever waits for a terminal, a pipe or a disk. A full
// queue drops the new line and counts it rather than block the caller. The
// worker takes the whole queue at once: lines that pile up while it writes go
// out in one batch, in one write. After each write it sleeps until `gather`
// has passed and lets the lines that follow gather meanwhile, so that an
// install logging a line a file costs one write and one wake-up for many
// lines, not each, and none of those lines wakes it; only the line that
// finds it waiting on an empty queue does. A flush, a shutdown or a batch
// that fills up ends the gathering at once, and a line after a quiet spell
// (or the first line ever, however soon after boot) goes out at once.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace tolvan::logs {

// write(2)'s shape; tests give one that blocks or fails part way.
using WriteFn = std::function<ssize_t(int fd, const void* bytes, std::size_t size)>;

// Lines as they are written: back to back in one text, so that a batch goes
// out in one write and a line costs a copy into storage that is kept from
// batch to batch, not a string of its own.
class LineBatch {
public:
    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    // Line `k` with its newline.
    std::string_view line(std::size_t k) const { return lines(k, k + 1); }
    // Lines [first, last) as one text.
    std::string_view lines(std::size_t first, std::size_t last) const;
    // Lines of one day in a row: runs(), then run(i) for i below it.
    struct DayRun {
        std::string_view day;
        std::size_t first;
        std::size_t last;
    };
    std::size_t runs() const { return m_days.size(); }
    DayRun run(std::size_t i) const;

    // `day`: the record's UTC day (the daily file changes on it), or empty.
    void append(std::string_view day, std::string_view text);
    // Empties the batch; storage grown past a burst's is given back.
    void clear();

private:
    std::string m_text;
    std::vector<std::size_t> m_ends;  // each line's end in m_text
    struct Day {
        std::string day;
        std::size_t first;  // the first line of that day
    };
    std::vector<Day> m_days;
};

class LineQueue {
public:
    // Writes one batch in order; answers how many of its lines did not get
    // out whole. Called on the worker only.
    using WriteBatch = std::function<std::size_t(const LineBatch& batch)>;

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
    // `day`: as LineBatch::append() takes it; `text` ends with its newline.
    void push(std::string_view day, std::string_view text);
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
    LineBatch m_queue;
    LineBatch m_writing;  // the worker's, swapped with m_queue to be written
    bool m_stopping = false;
    bool m_busy = false;
    bool m_idle = false;                         // the worker waits on an empty queue: the next line wakes it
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
