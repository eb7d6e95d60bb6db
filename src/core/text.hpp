#pragma once

#include <string>
#include <string_view>

namespace tolvan {

// Valid UTF-8 stays as it is; every invalid byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tolvan
