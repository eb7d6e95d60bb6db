/*
 * Reads JSON text into a tree of Values that remember where they start and end, and decodes such
 * trees into typed fields with errors that give a line and column. Record works in two steps:
 * field() is called for each expected field and decodes at once but only stores a failure, then
 * finish() chooses which failure to report. In the other direction, append_ascii_string() writes a
 * string as JSON text in pure ASCII.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvan::json {
namespace {

// Arrays and objects may nest 128 deep and the 129th is refused. Parsing recurses for each level,
// so this also bounds the stack used by hostile or broken input.
constexpr int kMaxDepth = 128;

// A recursive descent parser over text it does not own. Each parse function expects m_pos on the
// first byte of its construct and leaves it just after the last one; white space around a value is
// skipped by the caller.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<Document> run() {
        Document doc;
        skip_ws();
        doc.root = TRY(parse_value(0));
        skip_ws();
        // Kept beside the document instead of failing, so the caller decides whether text after
        // the root matters.
        if (m_pos < m_text.size()) doc.trailing = error_at("trailing characters", peek_pos());
        return doc;
    }

private:
    // Where the reader stands: bytes consumed on the current line.
    Position pos() const { return {m_line, static_cast<std::uint32_t>(m_pos - m_line_start)}; }
    // Position of the next byte, as a 1-based column.
    Position peek_pos() const {
        if (m_pos >= m_text.size()) return pos();
        return {m_line, static_cast<std::uint32_t>(m_pos - m_line_start + 1)};
    }
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    // Needs a byte left to read. Code that consumes text goes through here, because a change of
    // m_pos alone would miss a new line and spoil later positions. Columns count bytes, not
    // characters.
    void bump() {
        if (m_text[m_pos] == '\n') {
            ++m_line;
            m_line_start = m_pos + 1;
        }
        ++m_pos;
    }
    void skip_ws() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bump();
            else break;
        }
    }
    LauncherError eof(const char* what) const { return error_at(std::string("EOF while parsing ") + what, pos()); }
    LauncherError here(const char* what) const { return error_at(what, peek_pos()); }

    Result<Value> parse_value(int depth) {
        if (at_end()) return fail(eof("a value"));
        Value v;
        // Taken before the first byte is consumed, so its column is one less than the 1-based
        // column of the value. In `[true]` the inner value has start 1 and end 5.
        v.start = pos();
        const char c = peek();
        switch (c) {
            case 'n':
                TRY(literal("null"));
                v.type = Value::Type::Null;
                break;
            case 't':
                TRY(literal("true"));
                v.type = Value::Type::Bool;
                v.boolean = true;
                break;
            case 'f':
                TRY(literal("false"));
                v.type = Value::Type::Bool;
                v.boolean = false;
                break;
            case '"':
                v.type = Value::Type::String;
                v.text = TRY(parse_string());
                break;
            case '[': TRY(parse_array(v, depth + 1)); break;
            case '{': TRY(parse_object(v, depth + 1)); break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    TRY(parse_number(v));
                    break;
                }
                return fail(here("expected value"));
        }
        v.end = pos();
        return v;
    }

    // Stops at the first byte that differs: `nulx` fails at column 4. What follows the word is
    // left to the caller, so `nullx` passes here and the `x` is refused later.
    Result<void> literal(std::string_view word) {
        for (char expected : word) {
            if (at_end()) return fail(eof("a value"));
            if (peek() != expected) return fail(here("expected ident"));
            bump();
        }
        return {};
    }

    // Checks the JSON grammar byte by byte first, since the C conversions accept more than JSON
    // does. An integer that fits 64 bits stays one: Signed with a minus sign, Unsigned without.
    // Anything else becomes a Float, including an integer too large for its type, such as
    // 18446744073709551616.
    Result<void> parse_number(Value& v) {
        const std::size_t begin = m_pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            bump();
        }
        if (at_end()) return fail(eof("a value"));
        if (peek() == '0') {
            bump();
            // A zero stands alone before the point or exponent: `0.5` passes, `01` fails at column
            // 2.
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail(here("invalid number"));
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') bump();
        } else {
            return fail(here("invalid number"));
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            bump();
            if (at_end()) return fail(eof("a value"));
            if (!(peek() >= '0' && peek() <= '9')) return fail(here("invalid number"));
            while (!at_end() && peek() >= '0' && peek() <= '9') bump();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            bump();
            if (!at_end() && (peek() == '+' || peek() == '-')) bump();
            if (at_end()) return fail(eof("a value"));
            if (!(peek() >= '0' && peek() <= '9')) return fail(here("invalid number"));
            while (!at_end() && peek() >= '0' && peek() <= '9') bump();
        }
        // The C conversions need a terminating NUL, which a view into the text does not have.
        const std::string digits(m_text.substr(begin, m_pos - begin));
        v.type = Value::Type::Number;
        if (!is_float) {
            // The conversions set errno only on failure, so an ERANGE left by an earlier call
            // would be taken for theirs.
            errno = 0;
            if (negative) {
                const long long x = std::strtoll(digits.c_str(), nullptr, 10);
                if (errno != ERANGE) {
                    v.number_kind = Value::NumberKind::Signed;
                    v.i = x;
                    return {};
                }
            } else {
                const unsigned long long x = std::strtoull(digits.c_str(), nullptr, 10);
                if (errno != ERANGE) {
                    v.number_kind = Value::NumberKind::Unsigned;
                    v.u = x;
                    return {};
                }
            }
        }
        errno = 0;
        const double f = std::strtod(digits.c_str(), nullptr);
        // Only overflow is an error: `1e400` is refused, while `1e-400` is too small for a double
        // and is accepted as 0.
        if (std::isinf(f)) return fail(error_at("number out of range", pos()));
        v.number_kind = Value::NumberKind::Float;
        v.f = f;
        return {};
    }

    // Four hex digits of either case, the highest first: `00e9` gives 14 * 16 + 9 = 0xE9. A
    // failure points at the first byte that is not a digit.
    Result<unsigned> hex4() {
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail(eof("a string"));
            const char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return fail(here("invalid escape"));
            bump();
            value = value * 16 + d;
        }
        return value;
    }

    // Puts six bits in each continuation byte and the rest in the lead byte: 0xE9 becomes C3 A9.
    // The caller must have joined surrogate pairs first, since this does not check for them.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of the UTF-8 sequence starting at m_pos, or 0 when invalid.
    std::size_t utf8_length() const {
        const auto b0 = static_cast<unsigned char>(m_text[m_pos]);
        std::size_t n;
        unsigned cp;
        if (b0 < 0x80) return 1;
        if ((b0 & 0xE0) == 0xC0) {
            n = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4;
            cp = b0 & 0x07;
        } else return 0;
        // A sequence cut off by the end of the text is invalid; without this test the loop would
        // read past the view.
        if (m_pos + n > m_text.size()) return 0;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(m_text[m_pos + k]);
            if ((b & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses code points written in more bytes than they need (C0 80 decodes to 0, below
        // 0x80), those past U+10FFFF, and surrogates, which UTF-8 may not encode.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        return n;
    }

    // Starts on the opening quote and returns the text with its escapes resolved, so the result is
    // UTF-8 whatever mix of raw and escaped characters it came from.
    Result<std::string> parse_string() {
        bump();  // opening quote
        std::string out;
        while (true) {
            if (at_end()) return fail(eof("a string"));
            const char c = peek();
            if (c == '"') {
                bump();
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                // Consumed first so that the position counts it. A raw line feed is therefore
                // reported at column 0 of the next line.
                bump();
                return fail(error_at("control character (\\u0000-\\u001F) found while parsing a string", pos()));
            }
            if (c == '\\') {
                bump();
                if (at_end()) return fail(eof("a string"));
                const char e = peek();
                bump();
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        unsigned cp = TRY(hex4());
                        // A low surrogate has meaning only after a high one, which the branch
                        // below consumes together with it.
                        if (cp >= 0xDC00 && cp <= 0xDFFF)
                            return fail(error_at("lone leading surrogate in hex escape", pos()));
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
                                return fail(error_at("unexpected end of hex escape", peek_pos()));
                            bump();
                            bump();
                            const unsigned low = TRY(hex4());
                            if (low < 0xDC00 || low > 0xDFFF)
                                return fail(error_at("lone leading surrogate in hex escape", pos()));
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: return fail(error_at("invalid escape", pos()));
                }
                continue;
            }
            // Raw text is copied a whole sequence at a time, after it is checked, so an invalid
            // byte is reported at its own column and never reaches `out`.
            const std::size_t n = utf8_length();
            if (n == 0) return fail(here("invalid unicode code point"));
            out.append(m_text.substr(m_pos, n));
            for (std::size_t k = 0; k < n; ++k) bump();
        }
    }

    // `depth` counts this array itself: 1 for one at the root. Its items are parsed with the same
    // number, and parse_value() adds one for a container inside.
    Result<void> parse_array(Value& v, int depth) {
        if (depth > kMaxDepth) return fail(here("recursion limit exceeded"));
        v.type = Value::Type::Array;
        bump();
        skip_ws();
        if (at_end()) return fail(eof("a list"));
        if (peek() == ']') {
            bump();
            return {};
        }
        while (true) {
            v.items.push_back(TRY(parse_value(depth)));
            skip_ws();
            if (at_end()) return fail(eof("a list"));
            if (peek() == ']') {
                bump();
                return {};
            }
            if (peek() != ',') return fail(here("expected `,` or `]`"));
            bump();
            skip_ws();
            if (at_end()) return fail(eof("a value"));
            // Tested here because parse_value() would only say "expected value". In `[1,]` the
            // error is at column 4.
            if (peek() == ']') return fail(here("trailing comma"));
        }
    }

    // Repeated keys are not refused here: members keep every occurrence in document order, and
    // Record::finish() reports a repeat of a field it knows.
    Result<void> parse_object(Value& v, int depth) {
        if (depth > kMaxDepth) return fail(here("recursion limit exceeded"));
        v.type = Value::Type::Object;
        bump();
        skip_ws();
        if (at_end()) return fail(eof("an object"));
        if (peek() == '}') {
            bump();
            return {};
        }
        while (true) {
            if (at_end()) return fail(eof("an object"));
            if (peek() != '"') return fail(here("key must be a string"));
            Member m;
            m.key = TRY(parse_string());
            // Just after the closing quote, where a duplicate field is reported.
            m.key_end = pos();
            skip_ws();
            if (at_end()) return fail(eof("an object"));
            if (peek() != ':') return fail(here("expected `:`"));
            bump();
            skip_ws();
            m.value = TRY(parse_value(depth));
            v.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) return fail(eof("an object"));
            if (peek() == '}') {
                bump();
                return {};
            }
            if (peek() != ',') return fail(here("expected `,` or `}`"));
            bump();
            skip_ws();
            if (at_end()) return fail(eof("a value"));
            if (peek() == '}') return fail(here("trailing comma"));
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    // Offset in m_text of the first byte of the current line; columns are counted from it.
    std::size_t m_line_start = 0;
    std::uint32_t m_line = 1;
};

// Keeps a decimal on whole values, so that 3.0 reads `3.0` in a message and is not mistaken for an
// integer. From 1e16 up the general form is used, which avoids long rows of digits.
std::string float_text(double f) {
    if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e16) return fmt::format("{:.1f}", f);
    return fmt::format("{}", f);
}

}  // namespace

// Searches in order, so the first of repeated keys wins. The pointer leads into `members` and
// lasts only as long as that vector is left unchanged.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Describes the value for the "invalid type" and "invalid value" messages. Scalars show their
// content, while containers give only their type, which keeps a message short whatever they hold.
std::string Value::unexpected() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return fmt::format("boolean `{}`", boolean);
        case Type::Number:
            switch (number_kind) {
                case NumberKind::Unsigned: return fmt::format("integer `{}`", u);
                case NumberKind::Signed: return fmt::format("integer `{}`", i);
                case NumberKind::Float: return fmt::format("floating point `{}`", float_text(f));
            }
            break;
        case Type::String: {
            // Written the way a debug form quotes it.
            std::string quoted = "\"";
            for (char c : text) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            return "string " + quoted + "\"";
        }
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return "value";
}

// Copies the tree, without its positions, into the general JSON type.
nlohmann::ordered_json Value::to_nlohmann() const {
    switch (type) {
        case Type::Null: return nullptr;
        case Type::Bool: return boolean;
        case Type::Number:
            switch (number_kind) {
                case NumberKind::Unsigned: return u;
                case NumberKind::Signed: return i;
                case NumberKind::Float: return f;
            }
            break;
        case Type::String: return text;
        case Type::Array: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : items) out.push_back(item.to_nlohmann());
            return out;
        }
        case Type::Object: {
            auto out = nlohmann::ordered_json::object();
            // Assigning by key means that the last of repeated keys wins here, unlike find(),
            // which returns the first.
            for (const auto& m : members) out[m.key] = m.value.to_nlohmann();
            return out;
        }
    }
    return nullptr;
}

// Writes the position as given: callers pass pos() for what was just consumed and peek_pos() for
// the byte that comes next.
LauncherError error_at(std::string text, Position pos) {
    return error::json(fmt::format("{} at line {} column {}", text, pos.line, pos.column));
}

LauncherError invalid_type(const Value& v, std::string_view expected) {
    // A container is reported where it opens, since its end may be many lines further down; a
    // scalar is reported where it ends. For `{"a":"x"}`, a wrong type for the string is at column
    // 8.
    const bool container = v.type == Value::Type::Array || v.type == Value::Type::Object;
    return error_at(fmt::format("invalid type: {}, expected {}", v.unexpected(), expected),
                    container ? v.start : v.end);
}

LauncherError invalid_value(const Value& v, std::string_view expected) {
    return error_at(fmt::format("invalid value: {}, expected {}", v.unexpected(), expected), v.end);
}

Result<Document> parse_document(std::string_view text) { return Parser(text).run(); }

// The strict form of parse_document(): anything but white space after the root value is a failure.
Result<Value> parse(std::string_view text) {
    auto doc = TRY(parse_document(text));
    if (doc.trailing) return fail(*doc.trailing);
    return std::move(doc.root);
}

// Appends `text` to `out` with its quotes. Runs of plain characters are copied in one piece, and
// only the bytes between them are looked at one by one.
void append_ascii_string(std::string& out, std::string_view text) {
    const auto plain = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    };
    // Mostly the whole text, written as it stands.
    const auto first = static_cast<std::size_t>(std::ranges::find_if_not(text, plain) - text.begin());
    // How each invalid sequence becomes U+FFFD is the general writer's: a
    // name that is not UTF-8 is rare enough to go through it.
    if (first < text.size() && !is_valid_utf8(text)) {
        out += write(nlohmann::json(std::string(text)), -1, true);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    const auto unit = [&](std::uint32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    out += '"';
    out.append(text.substr(0, first));
    // Starts at the first byte that is not plain, as what comes before is already written. Each
    // turn copies a possibly empty plain run, then escapes one character.
    for (std::size_t i = first; i < text.size();) {
        std::size_t run = i;
        while (run < text.size() && plain(text[run])) ++run;
        out.append(text.substr(i, run - i));
        if (run == text.size()) break;
        i = run;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default: unit(c);
            }
            ++i;
            continue;
        }
        // Valid UTF-8 here: the lead byte gives the length.
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // The mask keeps the payload bits of the lead byte: 0x1F for a length of 2, 0x0F for 3 and
        // 0x07 for 4.
        std::uint32_t point = c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (point <= 0xFFFF) {
            unit(point);
        } else {
            // JSON escapes are UTF-16 units, so a point past U+FFFF takes two. 0xD7C0 is 0xD800
            // less 0x10000 >> 10, which does the usual subtraction in one step: 0x1F600 gives
            // 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
            unit(0xD7C0 + (point >> 10));
            unit(0xDC00 + (point & 0x3FF));
        }
        i += length;
    }
    out += '"';
}

namespace detail {

// Like the decoders below, converts nothing from another JSON type and leaves `out` untouched on
// failure.
Result<void> decode_bool(const Value& v, bool& out) {
    if (v.type != Value::Type::Bool) return fail(invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
}

Result<void> decode_string(const Value& v, std::string& out) {
    if (v.type != Value::Type::String) return fail(invalid_type(v, "a string"));
    out = v.text;
    return {};
}

// Takes integers too, so `3` is accepted where 3.0 is meant. One beyond 2^53 may be rounded, as a
// double cannot hold each of them.
Result<void> decode_double(const Value& v, double& out) {
    if (v.type != Value::Type::Number) return fail(invalid_type(v, "f64"));
    switch (v.number_kind) {
        case Value::NumberKind::Unsigned: out = static_cast<double>(v.u); break;
        case Value::NumberKind::Signed: out = static_cast<double>(v.i); break;
        case Value::NumberKind::Float: out = v.f; break;
    }
    return {};
}

// Tells a wrong type from a wrong range; `name` is the expected type shown in both messages. With
// a `max` of 255, `1.0` is an invalid type, while `256` and `-1` are invalid values.
Result<void> decode_unsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view name) {
    if (v.type != Value::Type::Number || v.number_kind == Value::NumberKind::Float) return fail(invalid_type(v, name));
    if (v.number_kind == Value::NumberKind::Signed || v.u > max) return fail(invalid_value(v, name));
    out = v.u;
    return {};
}

Result<void> decode_signed(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view name) {
    if (v.type != Value::Type::Number || v.number_kind == Value::NumberKind::Float) return fail(invalid_type(v, name));
    // The parser stores numbers without a minus sign as Unsigned, even for a signed field. They
    // are compared as unsigned before the cast, so that one past the signed range cannot wrap to a
    // negative. `max` must not be negative for this to hold.
    if (v.number_kind == Value::NumberKind::Unsigned) {
        if (v.u > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, name));
        out = static_cast<std::int64_t>(v.u);
        return {};
    }
    if (v.i < min || v.i > max) return fail(invalid_value(v, name));
    out = v.i;
    return {};
}

}  // namespace detail

// A value of the wrong type is not reported yet: the error is kept, field() then decodes nothing,
// and finish() returns it. This lets the caller chain its field() calls without testing each one.
Record::Record(const Value& v, std::string name, ArrayForm arrays) : m_value(v), m_name(std::move(name)) {
    if (v.is_object()) return;
    if (v.is_array() && arrays == ArrayForm::Accepted) {
        m_as_array = true;
        return;
    }
    m_type_error = invalid_type(v, m_name);
}

// Index of the requested field that `key` names, or -1. An alias gives the same index as the main
// key, so an object holding both counts as having the field twice.
int Record::match(std::string_view key) const {
    for (std::size_t k = 0; k < m_fields.size(); ++k) {
        if (m_fields[k].key == key) return static_cast<int>(k);
        for (const auto& alias : m_fields[k].aliases)
            if (alias == key) return static_cast<int>(k);
    }
    return -1;
}

// Each call adds to m_fields even when nothing can be decoded. In the array form the order of the
// calls matters, because the n-th call reads the n-th item.
Record& Record::field(std::string_view key, std::initializer_list<std::string_view> aliases, Need need,
                      const std::function<Result<void>(const Value&)>& decoder) {
    Requested req{std::string(key), {}, need};
    for (auto a : aliases) req.aliases.emplace_back(a);
    const std::size_t index = m_fields.size();
    m_fields.push_back(std::move(req));
    if (m_type_error) return *this;
    auto& r = m_fields.back();
    if (m_as_array) {
        // An array that is too short leaves the remaining fields undecoded, and finish() reports
        // the length.
        if (index < m_value.items.size()) {
            r.present = true;
            if (auto d = decoder(m_value.items[index]); !d) m_failures.emplace(index, std::move(d.error()));
        }
        return *this;
    }
    // The first occurrence is decoded; a repeat is reported by finish().
    for (std::size_t k = 0; k < m_value.members.size(); ++k) {
        const auto& m = m_value.members[k];
        if (m.key != r.key && std::find(r.aliases.begin(), r.aliases.end(), m.key) == r.aliases.end()) continue;
        r.present = true;
        // A null for an optional field counts as absent: the decoder is not run, so the target
        // keeps the value it had.
        if (need == Need::Optional && m.value.is_null()) break;
        // Stored under the member's place in the object, not the field's, so that finish() can
        // report failures in document order whatever the order of the field() calls.
        if (auto d = decoder(m.value); !d) m_failures.emplace(k, std::move(d.error()));
        break;
    }
    return *this;
}

// To be called after the last field(): a field not yet requested would pass as an unknown key, or
// as an extra item of an array.
Result<void> Record::finish() {
    if (m_type_error) return fail(*m_type_error);
    if (m_as_array) {
        // Returns on its first turn: a stored decoding failure comes before any complaint about
        // the length.
        for (const auto& [index, err] : m_failures) return fail(err);
        if (m_value.items.size() < m_fields.size()) {
            return fail(error_at(fmt::format("invalid length {}, expected {} with {} element{}", m_value.items.size(),
                                             m_name, m_fields.size(), m_fields.size() == 1 ? "" : "s"),
                                 m_value.end));
        }
        if (m_value.items.size() > m_fields.size()) {
            const auto& extra = m_value.items[m_fields.size()].start;
            // `start` counts the bytes before the item, so one is added to point at its first
            // byte. For `[1,2]` read with a single field this is 3 + 1 = column 4.
            return fail(error_at("trailing characters", {extra.line, extra.column + 1}));
        }
        return {};
    }
    // Walks the members as written, so the earliest problem in the text is reported. In
    // `{"a":"x","a":1}` with a numeric `a`, that is the wrong type of the first `a`, not the
    // repeat.
    std::vector<bool> seen(m_fields.size(), false);
    for (std::size_t k = 0; k < m_value.members.size(); ++k) {
        const auto& m = m_value.members[k];
        const int f = match(m.key);
        // Unknown keys are ignored, and may even be repeated.
        if (f < 0) continue;
        if (seen[static_cast<std::size_t>(f)])
            return fail(error_at("duplicate field `" + m_fields[static_cast<std::size_t>(f)].key + "`", m.key_end));
        seen[static_cast<std::size_t>(f)] = true;
        if (auto it = m_failures.find(k); it != m_failures.end()) return fail(it->second);
    }
    // Missing fields come last, once the members present are found good, and the first one in the
    // order of the field() calls is named.
    for (const auto& r : m_fields)
        if (r.need == Need::Required && !r.present) return fail(error_at("missing field `" + r.key + "`", m_value.end));
    return {};
}

}  // namespace tolvan::json
