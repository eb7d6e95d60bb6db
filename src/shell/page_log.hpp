#pragma once

// The page's warnings and errors in the launcher's log. The bridge script
// posts each console.warn / console.error of the launcher's top page as
// {"key", "level": "warn"|"error", "text": its first text, "kinds": the kinds
// of the errors it names}: never message texts or other values, which may
// carry what a player wrote or a person's name. They are written under a
// target of their own, so the Logs tab and crash reports show them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tolvan::shell {

inline constexpr std::string_view kPageLogTarget = "tolvan_launcher_lib::shell::page";
// Longest text kept of one line, in bytes (cut on a UTF-8 boundary).
inline constexpr std::size_t kPageLogTextLimit = 300;
inline constexpr std::size_t kPageLogKindLimit = 4;

struct PageLogLine {
    log::Level level = log::Level::Warn;
    std::string text;                // control characters escaped, capped
    std::vector<std::string> kinds;  // short identifiers only
};

// Nothing when the message is not one line from the page holding `key` (a
// frame or another page posting to the handler), or not JSON of that form.
std::optional<PageLogLine> read_page_log(std::string_view message, std::string_view key);

void write_page_log(const PageLogLine& line);

}  // namespace tolvan::shell
