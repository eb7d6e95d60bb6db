#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::app {

struct DotenvEntry {
    std::string name;
    std::string value;
};

// The entries of a developer `.env` text: one NAME=value per line, blank
// lines and # comments skipped, an optional "export " prefix, values in single
// or double quotes (which may span lines). A line that cannot be parsed (a
// value holding a NUL among them: the environment would cut it there) ends the
// reading; the entries before it are kept.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// Applies a developer `.env` file to the environment (parse_dotenv); a
// variable already set keeps its value, unless it is not valid UTF-8. A file that cannot be read is
// silently skipped.
void apply_dotenv(const std::filesystem::path& file);

}  // namespace tolvan::app
