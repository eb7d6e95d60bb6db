#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvan::install {

// The whole content of a regular file, or none when it cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace tolvan::install
