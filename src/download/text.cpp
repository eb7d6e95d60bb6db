/*
 * Trims, collapses and cuts text that may hold invalid UTF-8. The space tests work byte by byte,
 * which can't split a character because the bytes of a multi-byte sequence are all 0x80 or above.
 * utf8_prefix walks whole characters instead, and the last two functions hand over to the core
 * versions.
 */
#include "download/detail/text.hpp"

#include "core/text.hpp"

namespace tolvan::download::detail {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the valid UTF-8 sequence starting at `pos`, 0 when invalid.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) n = 2, min = 0x80;
    else if (b >= 0xe0 && b <= 0xef) n = 3, min = 0x800;
    else if (b >= 0xf0 && b <= 0xf4) n = 4, min = 0x10000;
    else return 0;
    if (pos + n > s.size()) return 0;
    // Keeps the payload bits of the lead byte: for E2 82 AC the mask is 0x0f, and the loop builds
    // 0x20AC.
    std::uint32_t cp = b & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[pos + k]);
        if ((c & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    // Refuses overlong forms, such as E0 80 80 giving 0 where at least 0x800 is due, and
    // surrogates.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}
}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (const char c : text) {
        if (is_space(c)) {
            in_space = true;
            continue;
        }
        // Written only when more text follows, so " a  b " becomes "a b".
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out += c;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < count && pos < text.size(); ++k) {
        const auto n = sequence_length(text, pos);
        // An invalid byte counts as one character, so the walk moves on.
        pos += n ? n : 1;
    }
    return text.substr(0, pos);
}

bool is_valid_utf8(std::string_view text) { return tolvan::is_valid_utf8(text); }

std::string lossy_utf8(std::string_view bytes) { return tolvan::lossy_utf8(bytes); }

}  // namespace tolvan::download::detail
