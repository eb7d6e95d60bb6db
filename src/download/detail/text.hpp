#pragma once

// Small text helpers of the download code.

#include <string>
#include <string_view>

namespace tolvan::download::detail {

// Without ASCII white space at both ends.
std::string_view trim(std::string_view text);
// Runs of white space replaced by one space.
std::string collapse_spaces(std::string_view text);
// At most `count` characters (UTF-8 code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count);
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tolvan::download::detail
