// The strict JSON reader on any bytes, with nlohmann's parser as the oracle:
// both accept or both refuse a document, and an accepted one reads the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/driver/fuzz_check.hpp"

namespace {

using tolvan::json::Value;

bool has_duplicate_keys(const Value& v) {
    for (std::size_t i = 0; i < v.members.size(); ++i)
        for (std::size_t j = i + 1; j < v.members.size(); ++j)
            if (v.members[i].key == v.members[j].key) return true;
    for (const auto& item : v.items)
        if (has_duplicate_keys(item)) return true;
    for (const auto& m : v.members)
        if (has_duplicate_keys(m.value)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = tolvan::json::parse(text);
    auto document = tolvan::json::parse_document(text);
    FUZZ_CHECK(document.has_value() || !ours.has_value(), "parse accepts what parse_document refuses");

    if (!ours && ours.error().display().find("recursion limit") != std::string::npos) return 0;
    // nlohmann skips a byte-order mark and reads a NUL byte as the end of the
    // input; the strict reader refuses both.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;

    const bool oracle = nlohmann::json::accept(text);
    FUZZ_CHECK(oracle == ours.has_value(), ours ? "accepted what nlohmann refuses" : "refused what nlohmann accepts");
    if (!ours) return 0;

    // The tree converts without throwing, and an accepted document without
    // repeated keys reads as nlohmann reads it.
    const auto converted = ours->to_nlohmann();
    if (!has_duplicate_keys(*ours))
        FUZZ_CHECK(converted == nlohmann::ordered_json::parse(text), "read differently from nlohmann");
    return 0;
}
