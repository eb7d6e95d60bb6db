/*
 * Turns a message posted by the page into a checked log line and writes such lines to the log.
 * Reading compares the key before any other field, then takes level, text and kinds. Length,
 * control characters and identifiers are dealt with while reading, so writing passes the values on
 * as they are.
 */
#include "shell/page_log.hpp"

#include <nlohmann/json.hpp>

#include "shell/page_guard.hpp"

namespace tolvan::shell {
namespace {

// The length of the longest prefix of `text` no longer than `limit` that ends
// on a character boundary.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[end] is the first byte left out. If it continues a character, the cut moves back to
    // that character's start: with a two-byte character at 299 and 300 and a limit of 300, the
    // result is 299.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// An error kind or an Error's name: letters, digits, '_' and '-', short.
bool plain_identifier(std::string_view text) {
    // Commas are not accepted, which keeps the comma-joined list in write_page_log unambiguous.
    if (text.empty() || text.size() > 40) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

std::optional<PageLogLine> read_page_log(std::string_view message, std::string_view key) {
    // With exceptions off, malformed JSON gives a discarded value, which fails the object test
    // below.
    const auto value = nlohmann::json::parse(message, nullptr, false);
    if (!value.is_object() || key.empty()) return std::nullopt;
    const auto sent_key = value.find("key");
    if (sent_key == value.end() || !sent_key->is_string() || !same_key(sent_key->get_ref<const std::string&>(), key))
        return std::nullopt;
    const auto level = value.find("level");
    if (level == value.end() || !level->is_string()) return std::nullopt;
    PageLogLine line;
    if (*level == "warn") line.level = log::Level::Warn;
    else if (*level == "error") line.level = log::Level::Error;
    else return std::nullopt;
    const auto text = value.find("text");
    if (text == value.end() || !text->is_string()) return std::nullopt;
    const std::string_view raw = text->get_ref<const std::string&>();
    // Cut before escaping, so the limit counts the page's own bytes and no escape sequence is
    // split.
    line.text = log::escape_control(raw.substr(0, utf8_prefix(raw, kPageLogTextLimit)));
    // Kinds are optional: unfit items are skipped without using up the limit or losing the line.
    // ["TypeError", 5, "a b", "io"] keeps "TypeError" and "io".
    if (const auto kinds = value.find("kinds"); kinds != value.end() && kinds->is_array())
        for (const auto& kind : *kinds)
            if (line.kinds.size() < kPageLogKindLimit && kind.is_string() &&
                plain_identifier(kind.get_ref<const std::string&>()))
                line.kinds.push_back(kind.get<std::string>());
    return line;
}

void write_page_log(const PageLogLine& line) {
    std::string kinds;
    for (const auto& kind : line.kinds) kinds += (kinds.empty() ? "" : ",") + kind;
    const bool error = line.level == log::Level::Error;
    if (kinds.empty()) {
        if (error) log::error(kPageLogTarget, line.text);
        else log::warn(kPageLogTarget, line.text);
    } else {
        if (error) log::error(kPageLogTarget, line.text, {{"kinds", kinds}});
        else log::warn(kPageLogTarget, line.text, {{"kinds", kinds}});
    }
}

}  // namespace tolvan::shell
