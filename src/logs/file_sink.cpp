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
// appends: a download logs a line per file, and a format string was parsed
// again for each.
void append_level(std::string& line, std::string_view level) {
    if (level.size() < 5) line.append(5 - level.size(), ' ');
    line += level;
}

void append_stamp(std::string& line, std::chrono::system_clock::time_point time) {
    char stamp[kRfc3339UtcMax];
    line.append(stamp, put_rfc3339_utc(stamp, time, StampForm::Micros));
}

// The line a sink makes of a record on the thread that logs, in a buffer
// that thread keeps: a line per file was a string per file.
class LineRoom {
public:
    std::string& take() {
        m_line.clear();
        return m_line;
    }
    // After the line went to its queue: a long one's storage is given back.
    void done() {
        if (m_line.capacity() > kKeptLineBytes) std::string().swap(m_line);
    }

private:
    static constexpr std::size_t kKeptLineBytes = 16 * 1024;
    std::string m_line;
};
thread_local LineRoom t_line_room;

// Lines a batch holds whole in its first `done` bytes from line `first` on.
std::size_t whole_lines(const LineBatch& batch, std::size_t first, std::size_t last, std::size_t done) {
    std::size_t whole = 0;
    for (std::size_t kept = 0; first + whole < last && kept + batch.line(first + whole).size() <= done; ++whole)
        kept += batch.line(first + whole).size();
    return whole;
}

}  // namespace

void DailyFileSink::append_line(std::string& line, const log::Record& r) {
    std::string room;
    const auto text = log::record_text(r, room);
    line.reserve(line.size() + kRfc3339UtcMax + r.target.size() + text.size() + 11);
    append_stamp(line, r.time);
    line += ' ';
    append_level(line, log::level_name(r.level));
    line += ' ';
    line += r.target;
    line += ": ";
    line += text;
    line += '\n';
}

std::string DailyFileSink::format_line(const log::Record& r) {
    std::string line;
    append_line(line, r);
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
        queue_capacity, [raw = sink.get()](const LineBatch& batch) { return raw->write_batch(batch); });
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

std::size_t DailyFileSink::append(const LineBatch& batch, std::size_t first, std::size_t last) {
    if (m_fd < 0) return last - first;
    const std::string_view bytes = batch.lines(first, last);
    const std::size_t done = write_fully(m_write, m_fd, bytes);
    if (done == bytes.size()) return 0;
    // Keep the lines written whole; cut the partial one off so that the next
    // line never continues it.
    const std::size_t whole = whole_lines(batch, first, last, done);
    const std::size_t kept = batch.lines(first, first + whole).size();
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
    if (!m_lines) return;
    auto& room = t_line_room;
    auto& line = room.take();
    append_line(line, record);
    // The line starts with the stamp, whose first ten characters are the UTC day.
    m_lines->push(std::string_view(line).substr(0, 10), line);
    room.done();
}

std::size_t DailyFileSink::write_batch(const LineBatch& batch) {
    std::size_t lost = 0;
    for (std::size_t i = 0; i < batch.runs(); ++i) {
        // The day changes at the first line after UTC midnight; when the new
        // file cannot be opened the current one keeps the lines.
        const auto run = batch.run(i);
        if (run.day != m_day && !switch_to(std::string(run.day))) {
            std::fprintf(stderr, "tolvan: cannot open the log file for %.*s\n", static_cast<int>(run.day.size()),
                         run.day.data());
            m_day = run.day;
        }
        lost += append(batch, run.first, run.last);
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
    : m_colour(colour), m_write(or_write(std::move(write_fn))), m_lines(queue_capacity, [this](const LineBatch& batch) {
          const std::string_view bytes = batch.lines(0, batch.size());
          const std::size_t done = write_fully(m_write, STDOUT_FILENO, bytes);
          // A closed or failing standard output takes the rest of the batch with it.
          return batch.size() - whole_lines(batch, 0, batch.size(), done);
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
    const auto text = log::record_text(r, room);
    const std::string_view reset = m_colour ? "\x1b[0m" : "";
    auto& line_room = t_line_room;
    auto& line = line_room.take();
    line.reserve(kRfc3339UtcMax + text.size() + 20);
    append_stamp(line, r.time);
    line += ' ';
    line += colour;
    append_level(line, level);
    line += reset;
    line += ' ';
    line += text;
    line += '\n';
    m_lines.push({}, line);
    line_room.done();
}

}  // namespace tolvan::logs
