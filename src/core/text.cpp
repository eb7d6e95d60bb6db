#include "core/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <glib.h>

namespace tolvan {
namespace {

// Length of the valid sequence starting at `i`, or the length of its longest
// valid prefix negated (at least 1 byte is consumed) when it is invalid.
int sequence_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return -k;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size;) {
        // Runs of ASCII, the bulk of any log, eight bytes at a time.
        for (std::uint64_t word = 0; i + 8 <= size; i += 8) {
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
        }
        while (i < size && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        if (i == size) break;
        const int n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t k = 0; k < count && end < text.size(); ++k) {
        const int n = sequence_at(text, end);
        end += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    return text.substr(0, end);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// ---- Unicode white space and case ----------------------------------------------

namespace {

// The character starting at `i` and its length, or nothing when the bytes
// there are not UTF-8.
struct Decoded {
    char32_t c;
    std::size_t length;
};
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
    const int len = sequence_at(s, i);
    if (len < 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[i]);
    if (len == 1) return Decoded{lead, 1};
    char32_t c = lead & (0x7Fu >> len);
    for (int k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3Fu);
    return Decoded{c, static_cast<std::size_t>(len)};
}

void append_utf8(std::string& out, char32_t c) {
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

// Unicode's White_Space property, unchanged since Unicode 6.0. GLib's
// g_unichar_isspace leaves out the line tabulation and the next line
// (U+000B, U+0085), which are white space here.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// The start of the character that ends at `end`, or nothing when the bytes
// before it are not one UTF-8 character.
std::optional<std::size_t> start_before(std::string_view s, std::size_t end) {
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const auto start = end - back;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
        if (sequence_at(s, start) == static_cast<int>(back)) return start;
        return std::nullopt;
    }
    return std::nullopt;
}

bool space_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto d = decode_at(s, i);
    if (!d || !is_unicode_space(d->c)) return false;
    length = d->length;
    return true;
}

}  // namespace

std::string_view trim_ascii(std::string_view text, Ends ends) {
    if (ends != Ends::End)
        while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    if (ends != Ends::Start)
        while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_unicode(std::string_view text, Ends ends) {
    std::size_t start = 0;
    if (ends != Ends::End)
        for (std::size_t length = 0; start < text.size() && space_at(text, start, length);) start += length;
    std::size_t end = text.size();
    while (ends != Ends::Start && end > start) {
        const auto before = start_before(text, end);
        std::size_t length = 0;
        if (!before || !space_at(text, *before, length)) break;
        end = *before;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t piece = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        if (space_at(text, i, length)) {
            if (i > piece) pieces.push_back(text.substr(piece, i - piece));
            i += length;
            piece = i;
            continue;
        }
        const int len = sequence_at(text, i);
        i += static_cast<std::size_t>(len < 0 ? -len : len);
    }
    if (text.size() > piece) pieces.push_back(text.substr(piece));
    return pieces;
}

std::string upper_first_unicode(std::string_view text) {
    if (text.empty()) return {};
    const auto first = decode_at(text, 0);
    if (!first) return std::string(text);
    std::string upper;
    const char32_t c = first->c;
    if (c < 0x80) {
        // By hand: GLib upper-cases "i" to a dotted capital in a Turkish locale.
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    } else if (c >= 0x2170 && c <= 0x217F) {
        // Small Roman numerals and circled small letters have capitals in
        // Unicode's case mapping, which GLib applies to letters only.
        append_utf8(upper, c - 0x10);
    } else if (c >= 0x24D0 && c <= 0x24E9) {
        append_utf8(upper, c - 0x1A);
    } else {
        // Full case mapping: one character may become up to three ("ß": "SS").
        gchar* mapped = g_utf8_strup(text.data(), static_cast<gssize>(first->length));
        upper = mapped;
        g_free(mapped);
    }
    upper.append(text.substr(first->length));
    return upper;
}

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (cr == CarriageReturn::Drop && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) return lines;
        start = nl + 1;
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Eight bytes at a time (it lowers every hash and host an install
    // compares): a byte's top bit marks it as between 'A' and 'Z', and
    // moved to 0x20 it lowers it. Bytes from 0x80 keep their top bit out.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::size_t k = 0;
    for (; k + 8 <= out.size(); k += 8) {
        std::uint64_t word;
        std::memcpy(&word, out.data() + k, 8);
        const std::uint64_t low7 = word & (0x7f * ones);
        const std::uint64_t from_a = low7 + (0x80 - 'A') * ones;
        const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;
        const std::uint64_t upper = (from_a ^ past_z) & ~word & (0x80 * ones);
        word |= upper >> 2;
        std::memcpy(out.data() + k, &word, 8);
    }
    for (; k < out.size(); ++k) out[k] = ascii_lower(out[k]);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
    return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string> url_host(std::string_view url, bool* with_user_info) {
    if (with_user_info) *with_user_info = false;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (with_user_info) *with_user_info = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return ascii_lower(host);
}

}  // namespace tolvan
