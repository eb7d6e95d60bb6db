// The path guard and the name checks on any bytes. A path the guard lets
// through stays under its base: it names no "..", no NUL, no root or drive,
// whatever the bytes. A name that passes the component check is one plain
// name; a strip prefix that passes is relative and plain; an encoded segment
// holds unreserved characters and escapes only.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "fuzz/driver/fuzz_check.hpp"
#include "runtime/java/runtime_archive.hpp"

namespace {

using namespace tolvan;

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void joined(std::string_view relative) {
    const fs::path base = "/scratch/channel";
    auto path = safe_join(base, relative);
    if (!path) return;
    const std::string text = path->string();
    FUZZ_CHECK(text.find('\0') == std::string::npos, "a joined path holds a NUL");
    FUZZ_CHECK(text.starts_with(base.string() + "/") && text.size() > base.string().size() + 1,
               "a joined path does not lie under its base");
    const fs::path rest = fs::path(text.substr(base.string().size() + 1));
    FUZZ_CHECK(!rest.has_root_path(), "a joined path is rooted");
    for (const auto& part : rest) FUZZ_CHECK(part != "..", "a joined path climbs with \"..\"");
    const std::string norm = normalize_lexically(*path).string();
    FUZZ_CHECK(norm == base.string() || norm.starts_with(base.string() + "/"), "a joined path leaves its base");
}

void component(std::string_view value) {
    if (!check_component("nom", value)) return;
    FUZZ_CHECK(!value.empty() && value != "." && value != "..", "an empty or dot name passed");
    for (const unsigned char c : bytes_of(value))
        FUZZ_CHECK(c != '/' && c != '\\' && c != ':' && c >= 0x20 && c != 0x7f, "a separator or control passed");
}

void strip_prefix(std::string_view prefix) {
    auto path = runtime::java::validate_strip_prefix(prefix);
    if (!path) return;
    FUZZ_CHECK(!path->has_root_path(), "a strip prefix is rooted");
    for (const auto& part : *path) FUZZ_CHECK(part != ".." && part != "/", "a strip prefix climbs");
    FUZZ_CHECK(path->string().find('\0') == std::string::npos, "a strip prefix holds a NUL");
}

void segment(std::string_view value) {
    const std::string encoded = encode_path_segment(value);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            FUZZ_CHECK(i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(encoded[i + 2])),
                       "a cut escape");
            i += 2;
            continue;
        }
        FUZZ_CHECK(unreserved(encoded[i]), "an encoded segment holds a reserved character");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    joined(text);
    component(text);
    strip_prefix(text);
    segment(text);
    return 0;
}
