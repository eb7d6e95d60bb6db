#pragma once

// The strict clean-up of the `mods` folder before a start: jar and zip files
// the manifest does not declare are removed, and so are foreign "exploded"
// mods (folders of loose compiled classes that a mod loader would pick up).
// Files in version folders the scope cannot pin down are only reported.
// Never fails; every file-system failure is logged and skipped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.hpp"
#include "runtime/launch/launch_notice.hpp"

namespace tolvan::runtime::launch {

namespace fs = std::filesystem;

// Returns the removals, in removal order, as launch notices.
std::vector<LaunchNotice> strict_mods_cleanup(const manifest::VersionManifest& manifest, const fs::path& game_dir);

// The argument after the first "--version"; none when absent or last.
std::optional<std::string> find_version_arg(const std::vector<std::string>& game_args);

// Sub-folders that are not symbolic links (WARN and what was listed on failure).
std::vector<fs::path> list_subdirs(const fs::path& dir);

struct ClassNames {
    std::string name;
    std::string super_name;  // empty for a class without a superclass
};
// The class and superclass names of a class file; none when it is not a class
// file, is truncated or holds an unknown constant tag.
std::optional<ClassNames> class_names(std::string_view bytes);

// A ModLoader mod class: a simple name "mod_X" without "$" or white space, or
// a class extending BaseMod.
bool is_modloader_class(std::string_view name, std::string_view super_name);

}  // namespace tolvan::runtime::launch
