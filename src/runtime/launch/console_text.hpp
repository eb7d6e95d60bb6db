#pragma once

// Decoding of the game's console output and crash artefacts. The game's JVM is
// told to write UTF-8; whatever is not valid UTF-8 is decoded lossily, one
// U+FFFD per invalid sequence, so no line is ever lost.

#include <string>
#include <string_view>

namespace tolvan::runtime::launch {

// Valid UTF-8 unchanged; otherwise each invalid sequence becomes U+FFFD.
std::string decode_output_line(std::string_view bytes);
// The same for a whole text of several lines (crash report readers).
std::string decode_console_text(std::string_view bytes);
// The length of the longest prefix of `bytes` (at most `limit` bytes) that does
// not end inside a multi-byte UTF-8 sequence; used to cut overlong lines.
std::size_t utf8_cut(std::string_view bytes, std::size_t limit);

}  // namespace tolvan::runtime::launch
