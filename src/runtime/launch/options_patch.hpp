#pragma once

// The two patches made to the game's own files before every start, both best
// effort (failures are logged, the launch goes on) and both written through a
// temporary file and a rename:
// - `options.txt`: the window opens at the size the player asked for and not in
//   full screen, unless the player already persisted a playable size;
// - `vlcore.cfg`: its `S:environment` line names the build's channel
//   ("beta" or "prod"); the file is never created.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::runtime::launch {

namespace fs = std::filesystem;

// The value of the first line that, without its trailing "\r" and leading
// spaces and tabs, starts with `key` and whose rest, trimmed, is a signed 64-bit
// decimal integer; 0 when no line qualifies.
std::int64_t find_int_setting(const std::vector<std::string_view>& lines, std::string_view key);

// "beta" for a branch that is "beta" once trimmed and lower-cased, else "prod".
std::string environment_for_branch(std::string_view branch);

// The new options.txt content for the requested size, or nothing when the
// persisted size is already playable (both ≥ 320). Pure.
std::optional<std::string> patched_options(std::string_view current, std::uint32_t width, std::uint32_t height);
// The new vlcore.cfg text, or nothing when no line needs a change. Pure.
// `found` tells whether any environment line exists.
std::optional<std::string> patched_environment(std::string_view current, std::string_view target, bool& found);

// Both skip nothing themselves: the launch calls the first only when width and
// height are both non-zero.
void patch_window_size(const fs::path& game_dir, std::uint32_t width, std::uint32_t height);
void patch_environment(const fs::path& game_dir, std::string_view branch);

}  // namespace tolvan::runtime::launch
