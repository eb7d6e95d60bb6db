#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

// Valid UTF-8 stays as it is; each invalid sequence (its longest valid
// prefix, at least one byte) becomes one U+FFFD, as lossy decoders usually do.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// White space below is Unicode's (the White_Space property: ASCII's, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not UTF-8 are never white space.

// `text` without the white space at either end.
std::string_view trim_unicode(std::string_view text);
// The pieces of `text` between runs of white space, none empty.
std::vector<std::string_view> split_unicode_space(std::string_view text);
// `text` with its first character upper-cased by Unicode's rules, which may
// give several characters ("ß" gives "SS"), whatever the locale; the rest is
// unchanged. A text that does not start with a UTF-8 character is unchanged.
std::string upper_first_unicode(std::string_view text);

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

// The bytes of `text` as unsigned values, for tests on byte ranges
// (`for (const unsigned char c : bytes_of(text))`) without a sign change.
inline std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace tolvan
