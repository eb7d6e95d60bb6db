#include "core/text.hpp"

namespace tolvan {

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t k = 0;
    while (k < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[k]);
        std::size_t n = 0;
        unsigned cp = 0;
        if (b0 < 0x80) n = 1, cp = b0;
        else if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F;
        else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F;
        else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07;
        bool ok = n > 0 && k + n <= s.size();
        for (std::size_t j = 1; ok && j < n; ++j) {
            const auto b = static_cast<unsigned char>(s[k + j]);
            if ((b & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (b & 0x3F);
        }
        if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(k, n));
            k += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++k;
        }
    }
    return out;
}

}  // namespace tolvan
