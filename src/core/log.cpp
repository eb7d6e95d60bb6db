/*
 * Turns a log call into one record and hands it to the sinks on the calling thread. write() takes
 * the pipeline's lock shared, asks the filter and replaces invalid UTF-8; deliver() then builds
 * the message text once and passes the record to each sink in order. install(), add_sink() and
 * remove_sink() take the same lock exclusively, so they wait for records in flight, and a sink
 * must not call them from its own write(). A record holds views, valid only during that call.
 */
#include "core/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvan::log {
namespace {

class StderrSink final : public Sink {
public:
    void write(const Record& r) override {
        std::string room;
        const auto line = fmt::format("{:>5} {}: {}\n", level_name(r.level), r.target, record_text(r, room));
        // The whole line goes out in one call, so lines from several threads do not mix within
        // stderr's stream.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

struct Pipeline {
    std::shared_mutex mutex;
    Filter filter = Filter::info();
    std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<StderrSink>()};
};

Pipeline& pipeline() {
    // Built on first use, so a record logged during another file's static initialisation already
    // finds the default filter and sink.
    static Pipeline p;
    return p;
}

// The most verbose level admitted (0: off).
std::optional<std::uint8_t> parse_level(std::string_view text) {
    for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        if (iequals_ascii(text, level_name(level))) return static_cast<std::uint8_t>(level);
    }
    // "off" has no Level of its own: 0 lies below Error (1), so no level passes the `<=` test in
    // admits().
    if (iequals_ascii(text, "off")) return std::uint8_t{0};
    return std::nullopt;
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k), m_held(fmt::format("{}", v)), m_owns(true) {}

Field::Field(std::string_view k, Escaped v) : key(k), m_view(v.text) {
    if (has_control(v.text)) {
        // value() chooses between m_held and m_view at each call, so a copied or moved Field does
        // not view another one's string.
        m_held = escape_control(v.text);
        m_owns = true;
    }
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

// "warn,net=debug,net::http=off" gives the default 2 and the directives net::http (0) and net (4),
// in that order. Blank pieces are skipped, a later bare level replaces an earlier one, and one bad
// piece rejects the whole text. Directives without a bare level leave the default at INFO.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        auto piece = trim_ascii(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(piece);
            if (!level) return std::nullopt;
            f.m_default = *level;
        } else {
            auto target = trim_ascii(piece.substr(0, eq));
            auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
            if (!level || target.empty()) return std::nullopt;
            f.m_directives.push_back({std::string(target), *level});
        }
        any = true;
    }
    if (!any) return std::nullopt;
    // Longest prefix first, so the most specific directive decides.
    std::stable_sort(f.m_directives.begin(), f.m_directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

Filter Filter::info() { return Filter{}; }

bool Filter::admits(Level level, std::string_view target) const {
    for (const auto& d : m_directives) {
        // The first match decides, even when it refuses. The comparison is on plain text, so "net"
        // also covers "network". For a target given twice the stable sort keeps the one written
        // first.
        if (target.starts_with(d.target)) return static_cast<Threshold>(level) <= d.level;
    }
    return static_cast<Threshold>(level) <= m_default;
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
    auto& p = pipeline();
    // Filter and sinks change under one lock, so no record passes the new filter and reaches the
    // old sinks.
    std::unique_lock lock(p.mutex);
    p.filter = std::move(filter);
    p.sinks = std::move(sinks);
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& p = pipeline();
    std::unique_lock lock(p.mutex);
    p.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    auto& p = pipeline();
    std::unique_lock lock(p.mutex);
    // Compares pointers, not contents: a sink added twice loses both entries, and an unknown one
    // changes nothing. Once this returns, no write() is still delivering to the sink.
    std::erase(p.sinks, sink);
}

bool enabled(Level level, std::string_view target) {
    auto& p = pipeline();
    std::shared_lock lock(p.mutex);
    // The answer can be outdated by the time the caller logs; write() asks the filter again.
    return p.filter.admits(level, target);
}

namespace {

// The record's text, made in a buffer the thread keeps: a download logs a
// line per file, and a new string each time was an allocation per record. A
// record logged while one is being written (a sink that logs, the panic
// hook) makes its own.
struct TextRoom {
    std::string text;
    bool busy = false;
};
thread_local TextRoom t_text_room;
// What a long record leaves the thread's buffer holding at most.
constexpr std::size_t kKeptTextBytes = 16 * 1024;

void deliver(const Pipeline& p, std::chrono::system_clock::time_point now, Level level, std::string_view target,
             std::string_view message, std::span<const Field> fields) {
    auto& room = t_text_room;
    // The outer record points at room.text, so a nested one that reused the buffer would change
    // the text under sinks still to be called.
    if (room.busy) {
        const std::string text = message_with_fields(message, fields);
        const Record record{now, level, target, message, fields, &text};
        for (const auto& sink : p.sinks) sink->write(record);
        return;
    }
    // Released by a destructor so that a sink that throws does not leave the buffer marked busy
    // for the rest of the thread's life.
    struct Taken {
        TextRoom& room;
        explicit Taken(TextRoom& r) : room(r) { room.busy = true; }
        ~Taken() {
            // clear() keeps the capacity, so only the swap gives memory back: a 20,000-byte record
            // frees the buffer, a 1,000-byte one normally leaves it for reuse.
            if (room.text.capacity() > kKeptTextBytes) std::string().swap(room.text);
            room.text.clear();
            room.busy = false;
        }
    } taken(room);
    append_message_with_fields(room.text, message, fields);
    const Record record{now, level, target, message, fields, &room.text};
    for (const auto& sink : p.sinks) sink->write(record);
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto& p = pipeline();
    std::shared_lock lock(p.mutex);
    if (!p.filter.admits(level, target)) return;
    const auto now = std::chrono::system_clock::now();
    // Outside bytes reach messages and fields; sinks (the ring the front end
    // reads among them) only ever see UTF-8.
    const bool valid =
        is_valid_utf8(message) && is_valid_utf8(target) &&
        std::all_of(fields.begin(), fields.end(), [](const Field& f) { return is_valid_utf8(f.value()); });
    if (valid) return deliver(p, now, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
    // These copies must outlive deliver(), whose record only views them.
    const std::string safe_target = lossy_utf8(target);
    const std::string safe_message = lossy_utf8(message);
    std::vector<Field> safe_fields;
    safe_fields.reserve(fields.size());
    for (const auto& f : fields) safe_fields.emplace_back(f.key, lossy_utf8(f.value()));
    deliver(p, now, level, safe_target, safe_message, safe_fields);
}

void append_message_with_fields(std::string& out, std::string_view message, std::span<const Field> fields) {
    const std::size_t start = out.size();
    std::size_t size = message.size();
    // The 2 is for the space and the '='. "done" with n=3 reserves 4+1+1+2 = 8 bytes, exactly
    // "done n=3"; fields skipped below make it an upper bound.
    for (const auto& f : fields) size += f.key.size() + f.value().size() + 2;
    out.reserve(start + size);
    out += message;
    for (const auto& f : fields) {
        // Such fields stay out of the text, but sinks still find them in record.fields.
        if (f.key.starts_with("log.")) continue;
        // Measured from `start`, so earlier content of `out` brings no space, and an empty message
        // gives "n=3" without a leading one.
        if (out.size() > start) out += ' ';
        out += f.key;
        out += '=';
        out += f.value();
    }
}

std::string message_with_fields(std::string_view message, std::span<const Field> fields) {
    std::string out;
    append_message_with_fields(out, message, fields);
    return out;
}

// The result views either the record's text or `room`, so it must not outlive them.
std::string_view record_text(const Record& record, std::string& room) {
    if (record.text) return *record.text;
    room = message_with_fields(record.message, record.fields);
    return room;
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass as a control
        // character without this cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string escape_control(std::string_view text) {
    // Mostly there is nothing to escape (every URL a download logs): one
    // copy then, not a byte at a time.
    if (!has_control(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : bytes_of(text)) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace tolvan::log
