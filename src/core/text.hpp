#pragma once

#include <string>
#include <string_view>

namespace tolvan {

// Valid UTF-8 stays as it is; each invalid sequence (its longest valid
// prefix, at least one byte) becomes one U+FFFD, as lossy decoders usually do.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tolvan
