#include "logs/file_sink.hpp"

#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tolvan::logs {
namespace {

std::string utc_day(std::chrono::system_clock::time_point time) {
    return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(time));
}

std::string utc_stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto micros = duration_cast<microseconds>(time - secs).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, micros);
}

}  // namespace

std::string DailyFileSink::format_line(const log::Record& r) {
    return fmt::format("{} {:>5} {}: {}\n", utc_stamp(r.time), log::level_name(r.level), r.target,
                       log::message_with_fields(r.message, r.fields));
}

DailyFileSink::DailyFileSink(std::filesystem::path folder, std::string prefix, std::size_t capacity)
    : m_folder(std::move(folder)), m_prefix(std::move(prefix)), m_capacity(capacity) {}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path folder, std::string prefix,
                                                           std::size_t queue_capacity) {
    std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(folder), std::move(prefix), queue_capacity));
    if (!sink->switch_to(utc_day(std::chrono::system_clock::now())))
        return fail(error::io("open log file in " + sink->m_folder.string(), errno));
    sink->m_thread = std::thread([raw = sink.get()] { raw->worker(); });
    return sink;
}

DailyFileSink::~DailyFileSink() {
    shutdown();
    if (m_file) std::fclose(m_file);
}

bool DailyFileSink::switch_to(const std::string& day) {
    const auto path = m_folder / (m_prefix + "." + day);
    std::FILE* f = std::fopen(path.c_str(), "ae");
    if (!f) return false;
    if (m_file) std::fclose(m_file);
    m_file = f;
    m_day = day;
    return true;
}

void DailyFileSink::write(const log::Record& record) {
    Line line{utc_day(record.time), format_line(record)};
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        if (m_queue.size() >= m_capacity) {
            ++m_dropped;
            return;
        }
        m_queue.push_back(std::move(line));
    }
    m_cv.notify_one();
}

void DailyFileSink::worker() {
    while (true) {
        std::deque<Line> batch;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
            if (m_queue.empty() && m_stopping) return;
            batch.swap(m_queue);
            m_busy = true;
        }
        for (const auto& line : batch) {
            // The day changes at the first line after UTC midnight; when the new
            // file cannot be opened the current one keeps the lines.
            if (line.day != m_day && !switch_to(line.day)) {
                std::fprintf(stderr, "tolvan: cannot open the log file for %s\n", line.day.c_str());
                m_day = line.day;
            }
            if (m_file) std::fwrite(line.text.data(), 1, line.text.size(), m_file);
        }
        if (m_file) std::fflush(m_file);
        {
            std::lock_guard lock(m_mutex);
            m_busy = false;
        }
        m_drained.notify_all();
    }
}

void DailyFileSink::flush() {
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [&] { return (m_queue.empty() && !m_busy) || !m_thread.joinable(); });
}

void DailyFileSink::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

std::size_t DailyFileSink::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void ConsoleSink::write(const log::Record& r) {
    const auto level = log::level_name(r.level);
    const char* colour = "";
    if (m_colour) {
        switch (r.level) {
            case log::Level::Error: colour = "\x1b[31m"; break;
            case log::Level::Warn: colour = "\x1b[33m"; break;
            case log::Level::Info: colour = "\x1b[32m"; break;
            case log::Level::Debug: colour = "\x1b[34m"; break;
            case log::Level::Trace: colour = "\x1b[35m"; break;
        }
    }
    const auto line = fmt::format("{} {}{:>5}{} {}\n", utc_stamp(r.time), colour, level, m_colour ? "\x1b[0m" : "",
                                  log::message_with_fields(r.message, r.fields));
    std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tolvan::logs
