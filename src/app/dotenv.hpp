#pragma once

#include <filesystem>

namespace tolvan::app {

// Applies a developer `.env` file to the environment: one NAME=value per line,
// blank lines and # comments skipped, an optional "export " prefix, values in
// single or double quotes (which may span lines). A variable already set keeps
// its value. A file that cannot be read, or a line that cannot be parsed, ends
// the reading silently; entries before it stay applied.
void apply_dotenv(const std::filesystem::path& file);

}  // namespace tolvan::app
