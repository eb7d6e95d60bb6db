#include "runtime/launch/console_text.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace tolvan::runtime::launch {

std::string decode_output_line(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return lossy_utf8(bytes);
}

std::string decode_console_text(std::string_view bytes) { return decode_output_line(bytes); }

std::size_t utf8_cut(std::string_view bytes, std::size_t limit) {
    const std::size_t end = std::min(limit, bytes.size());
    // Find the start of the last character and cut before it when it does not
    // fit entirely before `end`.
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const auto c = static_cast<unsigned char>(bytes[end - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::size_t start = end - back;
        if (start + len > end && start > 0) return start;
        return end;
    }
    return end;
}

}  // namespace tolvan::runtime::launch
