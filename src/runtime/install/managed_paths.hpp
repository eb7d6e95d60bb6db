#pragma once

// What a build owns in its channel folder, and the removals an install makes
// before its per-file pass: the manifest's explicit deletions, and the files
// the previous build owned that the new one no longer does. Both removals are
// best-effort (every problem is logged and skipped), remove regular files only,
// and then remove the file's immediate parent folder when it is empty and lies
// strictly inside the channel folder. Blocking; run them under the channel lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/path_rules.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

// Client jar, libraries that are not foreign natives, mods: texts exactly as
// the manifest writes them, in manifest order, duplicates kept.
std::vector<std::string> build_managed_paths(const manifest::VersionManifest& manifest,
                                             const HostPlatform& host = host_platform());
// `paths` is what build_managed_paths answers, compared without building it.
bool are_managed_paths(const std::vector<std::string>& paths, const manifest::VersionManifest& manifest,
                       const HostPlatform& host = host_platform());

// Removes every previous path the new list lacks (exact texts compared),
// except protected player state. Returns how many files were removed.
std::uint64_t remove_obsolete_managed_paths(const fs::path& channel_dir, const std::vector<std::string>& previous,
                                            const std::vector<std::string>& current);

// Removes the files the manifest lists for deletion (player state included:
// the signed manifest decides). Returns the removed files' absolute paths.
std::vector<fs::path> apply_manifest_deletions(const fs::path& channel_dir, const std::vector<std::string>& deletions);

// Makes every folder on the way to `targets` (paths relative to the channel
// folder, as current_target_views has them) and to "natives" a real folder:
// a symbolic link among them (a player's `mods/` or `libs/` linked to a
// shared folder) is removed as a link and an empty folder made in its place,
// so that no write of the install goes through it; the folder it pointed at
// and the player's files there are left as they are. The channel folder
// itself may be a link. Answers the folders replaced, relative; a folder that
// cannot be replaced is logged and left (the writes below it then fail).
std::vector<std::string> replace_linked_folders(const fs::path& channel_dir, const PathViews& targets);

}  // namespace tolvan::runtime::install
