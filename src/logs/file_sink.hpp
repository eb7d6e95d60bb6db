#pragma once

// The daily log file and the console. Both format a record on the thread that
// logs and hand the line to a queue of their own (line_queue.hpp): one worker
// each writes, a full queue drops the new line rather than block the emitter.
//
// The daily file: one file per UTC day, "<prefix>.YYYY-MM-DD", appended. A
// record the disk does not take whole (full disk) is dropped whole and counted:
// the file never holds a cut record glued to the next one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "core/result.hpp"
#include "logs/line_queue.hpp"

namespace tolvan::logs {

class DailyFileSink final : public log::Sink {
public:
    using WriteFn = logs::WriteFn;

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
    DailyFileSink(std::filesystem::path folder, std::string prefix, WriteFn write_fn);
    // format_line() appended to `line`.
    static void append_line(std::string& line, const log::Record& record);
    std::size_t write_batch(const LineBatch& batch);
    bool switch_to(const std::string& day);
    // Appends whole lines; returns how many the file did not take.
    std::size_t append(const LineBatch& batch, std::size_t first, std::size_t last);

    std::filesystem::path m_folder;
    std::string m_prefix;
    WriteFn m_write;
    // Owned by the worker.
    int m_fd = -1;
    std::string m_day;
    std::unique_ptr<LineQueue> m_lines;
};

// Console lines on standard output: the file form without the target;
// colours unless NO_COLOR. A terminal or pipe that stops reading fills the
// queue and the lines past it are dropped and counted; no thread that logs
// waits for it.
class ConsoleSink final : public log::Sink {
public:
    // `write_fn` empty: write(2) on standard output.
    explicit ConsoleSink(bool colour, std::size_t queue_capacity = 10'000, WriteFn write_fn = {});

    void write(const log::Record& record) override;
    // Waits until the queue is empty (tests).
    void flush() { m_lines.flush(); }
    // Waits until the queue is empty or `limit` has passed (real time: the
    // process is ending); true when empty.
    bool flush_for(std::chrono::milliseconds limit) { return m_lines.flush_for(limit); }
    // Lines dropped: by a full queue, or not taken whole by standard output.
    std::size_t dropped() const { return m_lines.dropped(); }

private:
    bool m_colour;
    WriteFn m_write;
    LineQueue m_lines;  // last: its worker writes through the members above
};

}  // namespace tolvan::logs
