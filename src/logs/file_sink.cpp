#include "logs/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/dates.hpp"

namespace tolvan::logs {
std::string DailyFileSink::format_line(const log::Record& r) {
    return fmt::format("{} {:>5} {}: {}\n", rfc3339_utc(r.time, StampForm::Micros), log::level_name(r.level), r.target,
                       log::message_with_fields(r.message, r.fields));
}

DailyFileSink::DailyFileSink(std::filesystem::path folder, std::string prefix, std::size_t capacity, WriteFn write_fn)
    : m_folder(std::move(folder)), m_prefix(std::move(prefix)), m_capacity(capacity), m_write(std::move(write_fn)) {
    if (!m_write) m_write = [](int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); };
}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path folder, std::string prefix,
                                                           std::size_t queue_capacity, WriteFn write_fn) {
    std::shared_ptr<DailyFileSink> sink(
        new DailyFileSink(std::move(folder), std::move(prefix), queue_capacity, std::move(write_fn)));
    if (!sink->switch_to(utc_day(std::chrono::system_clock::now())))
        return fail(error::io("open log file in " + sink->m_folder.string(), errno));
    sink->m_thread = std::thread([raw = sink.get()] { raw->worker(); });
    return sink;
}

DailyFileSink::~DailyFileSink() {
    shutdown();
    if (m_fd >= 0) ::close(m_fd);
}

bool DailyFileSink::switch_to(const std::string& day) {
    const auto path = m_folder / (m_prefix + "." + day);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    m_day = day;
    return true;
}

std::size_t DailyFileSink::append(const std::deque<Line>& batch, std::size_t first, std::size_t last) {
    if (m_fd < 0) return last - first;
    std::string bytes;
    for (std::size_t k = first; k < last; ++k) bytes += batch[k].text;
    // The worker is the file's only writer, so its end is where this batch starts.
    const off_t start = ::lseek(m_fd, 0, SEEK_END);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = m_write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done == bytes.size()) return 0;
    // Keep the lines written whole; cut the partial one off so that the next
    // line never continues it.
    std::size_t kept = 0;
    std::size_t whole = 0;
    for (std::size_t k = first; k < last && kept + batch[k].text.size() <= done; ++k) {
        kept += batch[k].text.size();
        ++whole;
    }
    if (start >= 0 && kept < done && ::ftruncate(m_fd, start + static_cast<off_t>(kept)) != 0)
        std::fprintf(stderr, "tolvan: a cut log line could not be removed\n");
    return (last - first) - whole;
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
        std::size_t lost = 0;
        for (std::size_t first = 0; first < batch.size();) {
            // The day changes at the first line after UTC midnight; when the new
            // file cannot be opened the current one keeps the lines.
            const std::string& day = batch[first].day;
            if (day != m_day && !switch_to(day)) {
                std::fprintf(stderr, "tolvan: cannot open the log file for %s\n", day.c_str());
                m_day = day;
            }
            std::size_t last = first + 1;
            while (last < batch.size() && batch[last].day == day) ++last;
            lost += append(batch, first, last);
            first = last;
        }
        {
            std::lock_guard lock(m_mutex);
            m_dropped += lost;
            m_busy = false;
        }
        m_drained.notify_all();
    }
}

void DailyFileSink::flush() {
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [&] { return (m_queue.empty() && !m_busy) || !m_thread.joinable(); });
}

bool DailyFileSink::flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, limit, [&] { return (m_queue.empty() && !m_busy) || !m_thread.joinable(); });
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
    const auto line = fmt::format("{} {}{:>5}{} {}\n", rfc3339_utc(r.time, StampForm::Micros), colour, level,
                                  m_colour ? "\x1b[0m" : "", log::message_with_fields(r.message, r.fields));
    std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tolvan::logs
