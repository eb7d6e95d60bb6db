#pragma once

// The program's one strict JSON reader. It parses into a tree that remembers
// where each value ends, then typed readers decode records from it, with the
// error texts players' logs and tests rely on:
//   "missing field `x` at line 1 column 2", "duplicate field `x`",
//   "invalid type: string \"x\", expected u32", "unknown variant `v`, expected one of `a`, `b`",
//   "trailing characters", "EOF while parsing a value", each " at line L column C".
//
// Typical use:
//   Result<Entry> decode_entry(const json::Value& v) {
//       Entry e;
//       json::Record r(v, "struct Entry");
//       r.required("path", e.path).optional("size", e.size);
//       TRY(r.finish());
//       return e;
//   }
//   auto entry = json::read<Entry>(text, decode_entry);

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvan::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;  // bytes consumed on the line
};

struct Member;

class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
    enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };

    Type type = Type::Null;
    bool boolean = false;
    NumberKind number_kind = NumberKind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;  // a string's value
    std::vector<Value> items;
    std::vector<Member> members;
    Position start;  // before the first byte
    Position end;    // after the last byte

    bool is_null() const { return type == Type::Null; }
    bool is_object() const { return type == Type::Object; }
    bool is_array() const { return type == Type::Array; }
    bool is_string() const { return type == Type::String; }
    // First member with this key, or null.
    const Value* find(std::string_view key) const;
    // "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
    std::string unexpected() const;
    // The tree as nlohmann JSON, members in document order (the last duplicate wins).
    nlohmann::ordered_json to_nlohmann() const;
};

struct Member {
    std::string key;
    Position key_end;
    Value value;
};

struct Document {
    Value root;
    // Set when non-space text follows the value; reported after decoding succeeds.
    std::optional<LauncherError> trailing;
};

// Builds a Json error whose text ends with " at line L column C".
LauncherError error_at(std::string text, Position pos);
// "invalid type: <unexpected>, expected <expected>" at the value.
LauncherError invalid_type(const Value& v, std::string_view expected);
LauncherError invalid_value(const Value& v, std::string_view expected);

// Parses one JSON document (strict: no comments, no trailing commas, depth 128).
[[nodiscard]] Result<Document> parse_document(std::string_view text);
// Same, with trailing characters an immediate error.
[[nodiscard]] Result<Value> parse(std::string_view text);

// ---- Writing -----------------------------------------------------------

// The text of a JSON value, as every writer of the program produces it: an
// invalid UTF-8 sequence inside a string (a file name, a byte from outside)
// becomes U+FFFD instead of failing. `ascii` escapes everything beyond ASCII.
template <typename J>
[[nodiscard]] std::string write(const J& value, int indent = -1, bool ascii = false) {
    return value.dump(indent, ' ', ascii, J::error_handler_t::replace);
}

// Appends `text` as a JSON string, the same bytes as write(value, -1, true)
// writes for it, without building a value: for text written many times a
// second (an install's progress on its way to the page).
void append_ascii_string(std::string& out, std::string_view text);

// ---- Decoding ----------------------------------------------------------

template <typename T, typename = void>
struct Decoder;  // specialise, or pass a decode function

template <typename T>
[[nodiscard]] Result<void> decode_into(const Value& v, T& out) {
    return Decoder<T>::decode(v, out);
}

template <typename T>
[[nodiscard]] Result<T> decode(const Value& v) {
    T out{};
    TRY(decode_into(v, out));
    return out;
}

namespace detail {
Result<void> decode_bool(const Value& v, bool& out);
Result<void> decode_string(const Value& v, std::string& out);
Result<void> decode_double(const Value& v, double& out);
Result<void> decode_unsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view name);
Result<void> decode_signed(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view name);
template <typename I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <>
struct Decoder<bool> {
    static Result<void> decode(const Value& v, bool& out) { return detail::decode_bool(v, out); }
};
template <>
struct Decoder<std::string> {
    static Result<void> decode(const Value& v, std::string& out) { return detail::decode_string(v, out); }
};
template <>
struct Decoder<double> {
    static Result<void> decode(const Value& v, double& out) { return detail::decode_double(v, out); }
};
template <>
struct Decoder<Value> {
    static Result<void> decode(const Value& v, Value& out) {
        out = v;
        return {};
    }
};
template <typename I>
struct Decoder<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static Result<void> decode(const Value& v, I& out) {
        if constexpr (std::is_unsigned_v<I>) {
            std::uint64_t x = 0;
            TRY(detail::decode_unsigned(v, x, std::numeric_limits<I>::max(), detail::int_name<I>()));
            out = static_cast<I>(x);
        } else {
            std::int64_t x = 0;
            TRY(detail::decode_signed(v, x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                      detail::int_name<I>()));
            out = static_cast<I>(x);
        }
        return {};
    }
};
template <typename T>
struct Decoder<std::optional<T>> {
    static Result<void> decode(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T inner{};
        TRY(decode_into(v, inner));
        out = std::move(inner);
        return {};
    }
};
template <typename T>
struct Decoder<std::vector<T>> {
    static Result<void> decode(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            T x{};
            TRY(decode_into(item, x));
            out.push_back(std::move(x));
        }
        return {};
    }
};
template <typename T>
struct Decoder<std::map<std::string, T>> {
    static Result<void> decode(const Value& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        out.clear();
        for (const auto& m : v.members) {
            T x{};
            TRY(decode_into(m.value, x));
            out[m.key] = std::move(x);  // a repeated key: the last one wins
        }
        return {};
    }
};

// Decodes a unit enum written as a string.
template <typename E>
[[nodiscard]] Result<E> decode_variant(const Value& v, std::string_view enum_name,
                                       std::initializer_list<std::pair<std::string_view, E>> variants);

// Accepts records as objects, and as arrays of the fields in order when asked.
enum class ArrayForm : std::uint8_t { Refused, Accepted };

// Reads one record (a struct) field by field. Each field is decoded when named;
// finish() reports the first failure in document order, as a streaming reader
// would: a repeated field, a bad value, then the first missing required field.
class Record {
public:
    Record(const Value& v, std::string name, ArrayForm arrays = ArrayForm::Refused);

    template <typename T>
    Record& required(std::string_view key, T& out, std::initializer_list<std::string_view> aliases = {}) {
        return field(key, aliases, Need::Required, [&out](const Value& v) { return decode_into(v, out); });
    }
    // Absent or null: empty.
    template <typename T>
    Record& optional(std::string_view key, std::optional<T>& out,
                     std::initializer_list<std::string_view> aliases = {}) {
        return field(key, aliases, Need::Optional, [&out](const Value& v) { return decode_into(v, out); });
    }
    // Absent: `out` keeps its value. Present: decoded (null is an error unless T accepts it).
    template <typename T>
    Record& defaulted(std::string_view key, T& out, std::initializer_list<std::string_view> aliases = {}) {
        return field(key, aliases, Need::Defaulted, [&out](const Value& v) { return decode_into(v, out); });
    }
    // A field with a custom decoder.
    Record& custom(std::string_view key, bool is_required, std::function<Result<void>(const Value&)> decoder,
                   std::initializer_list<std::string_view> aliases = {}) {
        return field(key, aliases, is_required ? Need::Required : Need::Defaulted, std::move(decoder));
    }

    [[nodiscard]] Result<void> finish();

private:
    enum class Need : std::uint8_t { Required, Optional, Defaulted };
    struct Requested {
        std::string key;
        std::vector<std::string> aliases;
        Need need;
        bool present = false;
    };
    Record& field(std::string_view key, std::initializer_list<std::string_view> aliases, Need need,
                  const std::function<Result<void>(const Value&)>& decoder);
    int match(std::string_view key) const;

    const Value& m_value;
    std::string m_name;
    bool m_as_array = false;
    std::optional<LauncherError> m_type_error;
    std::vector<Requested> m_fields;
    // Decoding failures keyed by member index (object) or element index (array).
    std::map<std::size_t, LauncherError> m_failures;
};

// Parses and decodes one document; trailing characters are reported after a
// successful decode.
template <typename T, typename F>
[[nodiscard]] Result<T> read(std::string_view text, F&& decode_fn) {
    auto doc = TRY(parse_document(text));
    auto value = TRY(decode_fn(doc.root));
    if (doc.trailing) return fail(*doc.trailing);
    return value;
}
template <typename T>
[[nodiscard]] Result<T> read(std::string_view text) {
    return read<T>(text, [](const Value& v) { return decode<T>(v); });
}

template <typename E>
Result<E> decode_variant(const Value& v, std::string_view enum_name,
                         std::initializer_list<std::pair<std::string_view, E>> variants) {
    if (!v.is_string()) return fail(invalid_type(v, std::string("enum ") + std::string(enum_name)));
    for (const auto& [name, value] : variants)
        if (v.text == name) return value;
    std::string expected;
    std::size_t n = 0;
    for (const auto& [name, value] : variants) {
        if (n++) expected += ", ";
        expected += "`" + std::string(name) + "`";
    }
    std::string text = "unknown variant `" + v.text + "`, ";
    if (n == 0) text += "there are no variants";
    else if (n == 1) text += "expected " + expected;
    else text += "expected one of " + expected;
    return fail(error_at(text, v.end));
}

}  // namespace tolvan::json
