#pragma once

// The daily log file: one file per UTC day, "<prefix>.YYYY-MM-DD", appended.
// Lines are formatted on the emitting thread and queued; one worker writes them
// in order. A full queue drops the new line rather than block the emitter. A
// record the disk does not take whole (full disk) is dropped whole and counted:
// the file never holds a cut record glued to the next one.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/result.hpp"

namespace tolvan::logs {

class DailyFileSink final : public log::Sink {
public:
    // write(2)'s shape; tests give one that fails part way.
    using WriteFn = std::function<ssize_t(int fd, const void* bytes, std::size_t size)>;

    // Fails when the first file cannot be opened. `write_fn` empty: write(2).
    [[nodiscard]] static Result<std::shared_ptr<DailyFileSink>> open(std::filesystem::path folder, std::string prefix,
                                                                     std::size_t queue_capacity = 128'000,
                                                                     WriteFn write_fn = {});
    ~DailyFileSink() override;

    void write(const log::Record& record) override;
    // Writes every queued line and stops the worker (the guard's release).
    void shutdown();
    // Waits until the queue is empty (tests).
    void flush();
    // Waits until the queue is empty or `limit` has passed (real time: the
    // process is ending); true when empty.
    bool flush_for(std::chrono::milliseconds limit);
    // Records dropped: by a full queue, or not taken whole by the disk.
    std::size_t dropped() const;

    // "2026-12-14T08:00:00.123456Z  INFO target: message k=v"
    static std::string format_line(const log::Record& record);

private:
    DailyFileSink(std::filesystem::path folder, std::string prefix, std::size_t capacity, WriteFn write_fn);
    struct Line {
        std::string day;
        std::string text;
    };
    void worker();
    bool switch_to(const std::string& day);
    // Appends whole lines; returns how many the file did not take.
    std::size_t append(const std::deque<Line>& batch, std::size_t first, std::size_t last);

    std::filesystem::path m_folder;
    std::string m_prefix;
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_drained;
    std::deque<Line> m_queue;
    bool m_stopping = false;
    bool m_busy = false;
    std::size_t m_dropped = 0;
    WriteFn m_write;
    // Owned by the worker.
    int m_fd = -1;
    std::string m_day;
    std::thread m_thread;
};

// Console lines: the file form without the target; colours unless NO_COLOR.
class ConsoleSink final : public log::Sink {
public:
    explicit ConsoleSink(bool colour) : m_colour(colour) {}
    void write(const log::Record& record) override;

private:
    bool m_colour;
    std::mutex m_mutex;
};

}  // namespace tolvan::logs
