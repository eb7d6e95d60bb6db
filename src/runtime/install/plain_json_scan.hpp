#pragma once

// A scanner for the plainest JSON texts, read without a document tree: the
// checkpoint in its writer's layout and an asset index of ASCII names. It
// accepts only a subset of what the strict reader accepts, with the same
// values (strings of printable ASCII without escapes, integers without sign
// but a leading minus, fraction or exponent); a text it refuses goes to the
// strict reader, which decides and words the error.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace tolvan::runtime::install {

class PlainJsonScan {
public:
    explicit PlainJsonScan(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos == m_text.size(); }
    // The next byte, or 0 at the end.
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    // JSON's white space, nothing else.
    void skip_space() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++m_pos;
        }
    }
    bool literal(std::string_view expected) {
        if (m_text.substr(m_pos, expected.size()) != expected) return false;
        m_pos += expected.size();
        return true;
    }
    bool string(std::string_view& out) {
        if (m_pos >= m_text.size() || m_text[m_pos] != '"') return false;
        const std::size_t begin = ++m_pos;
        for (; m_pos < m_text.size(); ++m_pos) {
            const auto u = static_cast<unsigned char>(m_text[m_pos]);
            if (u == '"') {
                out = m_text.substr(begin, m_pos - begin);
                ++m_pos;
                return true;
            }
            if (u < 0x20 || u >= 0x80 || u == '\\') return false;
        }
        return false;
    }
    bool unsigned_number(std::uint64_t& out) { return number(out, 0); }
    bool signed_number(std::int64_t& out) { return number(out, peek() == '-' ? 1 : 0); }

private:
    // JSON's integer form: no leading zero. A fraction or an exponent after
    // the digits is refused: the strict reader decides what it is.
    template <typename Integer>
    bool number(Integer& out, std::size_t sign) {
        const std::size_t at = m_pos + sign;
        std::size_t end = at;
        while (end < m_text.size() && m_text[end] >= '0' && m_text[end] <= '9') ++end;
        if (end == at || (m_text[at] == '0' && end - at > 1)) return false;
        if (end < m_text.size() && (m_text[end] == '.' || m_text[end] == 'e' || m_text[end] == 'E')) return false;
        const char* first = m_text.data() + m_pos;
        const char* last = m_text.data() + end;
        const auto [stop, ec] = std::from_chars(first, last, out);
        if (ec != std::errc{} || stop != last) return false;  // out of range
        m_pos = end;
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace tolvan::runtime::install
