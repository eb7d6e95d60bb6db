#include "logs/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/dates.hpp"

namespace tolvan::logs {
namespace {

WriteFn or_write(WriteFn write_fn) {
    if (write_fn) return write_fn;
    return [](int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); };
}

// The level right-aligned in five columns. Lines are put together by
// appends into one reserved string: a download logs a line per file, and a
// format string was parsed again for each.
void append_level(std::string& line, std::string_view level) {
    if (level.size() < 5) line.append(5 - level.size(), ' ');
    line += level;
}

}  // namespace

std::string DailyFileSink::format_line(const log::Record& r) {
    std::string room;
    const auto stamp = rfc3339_utc(r.time, StampForm::Micros);
    const auto text = log::record_text(r, room);
    std::string line;
    line.reserve(stamp.size() + r.target.size() + text.size() + 11);
    line += stamp;
    line += ' ';
    append_level(line, log::level_name(r.level));
    line += ' ';
    line += r.target;
    line += ": ";
    line += text;
    line += '\n';
    return line;
}

DailyFileSink::DailyFileSink(std::filesystem::path folder, std::string prefix, WriteFn write_fn)
    : m_folder(std::move(folder)), m_prefix(std::move(prefix)), m_write(or_write(std::move(write_fn))) {}

Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path folder, std::string prefix,
                                                           std::size_t queue_capacity, WriteFn write_fn) {
    std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(folder), std::move(prefix), std::move(write_fn)));
    if (!sink->switch_to(utc_day(std::chrono::system_clock::now())))
        return fail(error::io("open log file in " + sink->m_folder.string(), errno));
    sink->m_lines = std::make_unique<LineQueue>(
        queue_capacity, [raw = sink.get()](const std::deque<QueuedLine>& batch) { return raw->write_batch(batch); });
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

std::size_t DailyFileSink::append(const std::deque<QueuedLine>& batch, std::size_t first, std::size_t last) {
    if (m_fd < 0) return last - first;
    std::string bytes;
    for (std::size_t k = first; k < last; ++k) bytes += batch[k].text;
    const std::size_t done = write_fully(m_write, m_fd, bytes);
    if (done == bytes.size()) return 0;
    // Keep the lines written whole; cut the partial one off so that the next
    // line never continues it.
    std::size_t kept = 0;
    std::size_t whole = 0;
    for (std::size_t k = first; k < last && kept + batch[k].text.size() <= done; ++k) {
        kept += batch[k].text.size();
        ++whole;
    }
    if (kept == done) return (last - first) - whole;
    // The worker is the file's only writer, and an appending descriptor
    // stands at the end after each write: the batch started `done` bytes
    // before. Asked only here: asked before each batch, it was one call
    // more every 20 ms of a stream of lines.
    const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
    const auto written = static_cast<off_t>(done);
    if (end < written || ::ftruncate(m_fd, end - written + static_cast<off_t>(kept)) != 0)
        std::fprintf(stderr, "tolvan: a cut log line could not be removed\n");
    return (last - first) - whole;
}

void DailyFileSink::write(const log::Record& record) {
    if (m_lines) m_lines->push({utc_day(record.time), format_line(record)});
}

std::size_t DailyFileSink::write_batch(const std::deque<QueuedLine>& batch) {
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
    return lost;
}

void DailyFileSink::flush() {
    if (m_lines) m_lines->flush();
}

bool DailyFileSink::flush_for(std::chrono::milliseconds limit) { return !m_lines || m_lines->flush_for(limit); }

void DailyFileSink::shutdown() {
    if (m_lines) m_lines->shutdown();
}

std::size_t DailyFileSink::dropped() const { return m_lines ? m_lines->dropped() : 0; }

ConsoleSink::ConsoleSink(bool colour, std::size_t queue_capacity, WriteFn write_fn)
    : m_colour(colour),
      m_write(or_write(std::move(write_fn))),
      m_lines(queue_capacity, [this](const std::deque<QueuedLine>& batch) {
          std::string bytes;
          for (const auto& line : batch) bytes += line.text;
          const std::size_t done = write_fully(m_write, STDOUT_FILENO, bytes);
          // A closed or failing standard output takes the rest of the batch with it.
          std::size_t whole = 0;
          for (std::size_t kept = 0; whole < batch.size() && kept + batch[whole].text.size() <= done; ++whole)
              kept += batch[whole].text.size();
          return batch.size() - whole;
      }) {}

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
    std::string room;
    const auto stamp = rfc3339_utc(r.time, StampForm::Micros);
    const auto text = log::record_text(r, room);
    const std::string_view reset = m_colour ? "\x1b[0m" : "";
    std::string line;
    line.reserve(stamp.size() + text.size() + 20);
    line += stamp;
    line += ' ';
    line += colour;
    append_level(line, level);
    line += reset;
    line += ' ';
    line += text;
    line += '\n';
    m_lines.push({{}, std::move(line)});
}

}  // namespace tolvan::logs
