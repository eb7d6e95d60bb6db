#pragma once

// The program's structured logging facade: records with a level, a target
// and named fields.
//
// Targets follow one scheme, so a `TOLVAN_LOG` directive written for one
// module catches all of its lines: "tolvan_launcher_lib::" followed by the
// emitting module's path ("tolvan_launcher_lib::download",
// "tolvan_launcher_lib::runtime::jvm_classic"), or "tolvan_launcher_lib"
// alone for the process entry and set-up. The sign-in flow and the secret box
// write under their own fixed targets, "tolvan::oauth" and "tolvan::secret_box".
// tests/unit/logs/log_targets_test.cpp lists every target in use.
// Records pass one process-wide filter, then every installed sink, on the
// emitting thread. Sinks format; slow work (disk) is theirs to move off-thread.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// A named field. Text values are written as they are; numbers in decimal,
// booleans as true/false. A field lives only through the call that logs it:
// text the caller holds is read in place, a temporary's is kept here.
class Field {
public:
    std::string_view key;

    Field(std::string_view k, std::string_view v) : key(k), m_view(v) {}
    Field(std::string_view k, const std::string& v) : key(k), m_view(v) {}
    Field(std::string_view k, std::string&& v) : key(k), m_held(std::move(v)), m_owns(true) {}
    Field(std::string_view k, const char* v) : key(k), m_view(v ? v : "") {}
    Field(std::string_view k, bool v) : key(k), m_view(v ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string_view k, I v) : key(k), m_held(std::to_string(v)), m_owns(true) {}
    Field(std::string_view k, double v);
    // Outside text with its control characters escaped (escape_control),
    // copied only when there is one to escape.
    struct Escaped {
        std::string_view text;
    };
    Field(std::string_view k, Escaped v);

    std::string_view value() const { return m_owns ? std::string_view(m_held) : m_view; }

private:
    std::string_view m_view;
    std::string m_held;
    bool m_owns = false;
};

// The text of a field escaped as escape_control() does: {"url", log::escaped(url)}.
inline Field::Escaped escaped(std::string_view text) { return {text}; }

struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    // message_with_fields() of the two above, made once for every sink; a
    // record made elsewhere (a test's) may leave it out.
    const std::string* text = nullptr;
};

// Where records go. Called on the emitting thread, possibly from many threads.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// A comma-separated list of directives: "level" or "target=level", the longest
// matching target prefix deciding; the level "off" admits nothing. Absent or
// invalid: "info".
class Filter {
public:
    static std::optional<Filter> parse(std::string_view text);
    static Filter info();
    bool admits(Level level, std::string_view target) const;

private:
    // The most verbose level admitted; 0 (off) admits none.
    using Threshold = std::uint8_t;
    struct Directive {
        std::string target;
        Threshold level;
    };
    Threshold m_default = static_cast<Threshold>(Level::Info);
    std::vector<Directive> m_directives;
};

// Replaces the process-wide filter and sinks. Before the first call, records
// at INFO and above go to standard error.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Adds one sink to the installed pipeline (tests use it to capture records).
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::Trace, target, message, fields);
}

// The message followed by " key=value" for every field (the form of file lines
// and of the in-memory ring).
std::string message_with_fields(std::string_view message, std::span<const Field> fields);
// The same appended to `out`.
void append_message_with_fields(std::string& out, std::string_view message, std::span<const Field> fields);
// The same of a record: its own text where it carries one, else made in `room`.
std::string_view record_text(const Record& record, std::string& room);

// Escapes control characters (CR, LF, ...) of outside text before it is logged.
std::string escape_control(std::string_view text);
// Whether escape_control() would change the text.
bool has_control(std::string_view text);

}  // namespace tolvan::log
