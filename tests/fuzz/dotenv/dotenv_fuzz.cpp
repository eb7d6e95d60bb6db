// The developer `.env` reader on any bytes. Every entry it keeps has a plain
// name and a value the environment can hold as read (no NUL, which setenv
// would cut the value at); the entries written back in their plain quoted
// form read back the same; a text cut after an entry keeps the entries before.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/dotenv.hpp"
#include "fuzz/driver/fuzz_check.hpp"

namespace {

using namespace tolvan;

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::string written(const std::vector<app::DotenvEntry>& entries) {
    std::string out;
    for (const auto& [name, value] : entries) {
        out += name + "=\"";
        for (const char c : value) {
            if (c == '\\' || c == '"') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        out += "\"\n";
    }
    return out;
}

bool same(const std::vector<app::DotenvEntry>& a, const std::vector<app::DotenvEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].name != b[k].name || a[k].value != b[k].value) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = app::parse_dotenv(text);
    for (const auto& [name, value] : entries) {
        FUZZ_CHECK(!name.empty(), "an entry without a name");
        for (const char c : name) FUZZ_CHECK(name_char(c), "a name holds a character outside [A-Za-z0-9_.]");
        FUZZ_CHECK(value.find('\0') == std::string::npos, "a value holds a NUL the environment would cut it at");
    }
    const std::string plain = written(entries);
    FUZZ_CHECK(same(app::parse_dotenv(plain), entries), "entries written back do not read back the same");
    // The plain form of the first entries, then the rest of the input: those entries come first, unchanged.
    if (!entries.empty()) {
        const std::vector<app::DotenvEntry> first(entries.begin(), entries.begin() + 1);
        const auto again = app::parse_dotenv(written(first) + std::string(text));
        FUZZ_CHECK(!again.empty() && again[0].name == first[0].name && again[0].value == first[0].value,
                   "an entry before other text is lost");
    }
    return 0;
}
