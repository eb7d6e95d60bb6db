#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tolvan {

// Hashes a text so that tables of strings are searched with a string_view,
// without a copy (with std::equal_to<>).
// Deliberately not noexcept: the standard library then keeps each key's
// hash in its node, so a search along a bucket neither hashes again every
// key it passes nor compares the texts of keys with another hash. Without
// it, the install's tables of 64-digit names spent more in the search than
// in the hashing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// A set of strings searched with views.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Valid UTF-8 stays as it is; each invalid sequence (its longest valid
// prefix, at least one byte) becomes one U+FFFD, as lossy decoders usually do.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The first `count` characters of `text` (all of it when shorter); a byte that
// starts no valid UTF-8 sequence counts as one character.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Which ends of a text a trim cuts.
enum class Ends { Both, Start, End };

// ASCII white space: space, \t, \n, \v, \f and \r, as the C locale's isspace.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// `text` without ASCII white space at `ends`.
std::string_view trim_ascii(std::string_view text, Ends ends = Ends::Both);

// White space below is Unicode's (the White_Space property: ASCII's, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not UTF-8 are never white space.

// `text` without the white space at `ends`.
std::string_view trim_unicode(std::string_view text, Ends ends = Ends::Both);
// The pieces of `text` between runs of white space, none empty.
std::vector<std::string_view> split_unicode_space(std::string_view text);
// `text` with its first character upper-cased by Unicode's rules, which may
// give several characters ("ß" gives "SS"), whatever the locale; the rest is
// unchanged. A text that does not start with a UTF-8 character is unchanged.
std::string upper_first_unicode(std::string_view text);

enum class CarriageReturn { Keep, Drop };
// The pieces of `text` between "\n", the last one included even when empty
// ("a\n" gives "a" and ""); with Drop, a "\r" that ends a piece is left out.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr = CarriageReturn::Keep);

// ASCII letters lower-cased, every other byte kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal, or `text` starting with `prefix`, when ASCII letters are compared
// without their case; every other byte must be the same.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), in lower
// case and without the brackets of an IPv6 literal (possibly empty); none
// without "://" or with a bracket never closed. `with_user_info` tells
// whether the authority names a user.
std::optional<std::string> url_host(std::string_view url, bool* with_user_info = nullptr);

// The bytes of `text` as unsigned values, for tests on byte ranges
// (`for (const unsigned char c : bytes_of(text))`) without a sign change.
inline std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace tolvan
