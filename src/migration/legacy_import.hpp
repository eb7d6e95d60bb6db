#pragma once

// The one-time import of the player's own data from the former launcher's
// folder (`.Vellmoor` beside the launcher's data folder, its game data in
// versions/stable) into the first tenant's stable channel folder, and the
// removal of the former launcher's folder.
//
// Nothing is lost: the import copies eight fixed categories and never
// overwrites what the channel folder holds (options.txt only when asked);
// every file reaches its place through a flushed temporary renamed in, so a
// kill leaves either the whole file or none. The former folder is touched only
// by the removal, and only when every present category was selected and
// copied without error, no copy was set aside because the channel folder held
// a different one, and no other player state (worlds, server list, other
// versions) remains in it.
//
// Nothing from the former folder can lead a write or a removal elsewhere:
// symbolic links and special files inside a category are never followed nor
// copied (they keep the folder instead), names are taken as bytes.
//
// Blocking; no state between calls; no lock of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::migration::legacy {

namespace fs = std::filesystem;

enum class CategoryKind { File, Folder };

struct Category {
    std::string_view key;  // also the entry's name in the source and in the target
    CategoryKind kind;
};

inline constexpr Category kCategories[] = {
    {"options.txt", CategoryKind::File},
    {"screenshots", CategoryKind::Folder},
    {"resourcepacks", CategoryKind::Folder},
    {"shaderpacks", CategoryKind::Folder},
    {"schematics", CategoryKind::Folder},
    {"creative-inventory-settings.txt", CategoryKind::File},
    {"vellpane-applications-cache.json", CategoryKind::File},
    {"vellpane-applications-sidebar.json", CategoryKind::File},
};

struct LegacyPaths {
    fs::path legacy_root;  // the former launcher's folder
    fs::path source;       // <legacy root>/versions/stable
    fs::path target;       // the channel folder vellmoor/stable under the content root
};

// From the application data folder (its resolution may have failed): the
// legacy root is its sibling `.Vellmoor`, unless `root_override` names
// another one (the demo). Fails with an internal error "app_data_dir: <text>"
// or "app_data_dir has no parent".
[[nodiscard]] Result<LegacyPaths> legacy_paths(const Result<fs::path>& app_data, const ContentRoot& content,
                                               const std::optional<fs::path>& root_override = std::nullopt);

struct SizeScan {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
// Regular files below `dir`, links neither followed nor counted; a folder
// that cannot be listed counts nothing.
SizeScan scan_size(const fs::path& dir);

struct MergeStats {
    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    // Skipped files whose copy in the destination differs (or cannot be
    // compared): the source's copy was not taken over.
    std::uint64_t differing = 0;
};
// Copies every regular file of `source` below `destination` that is not
// there yet; links and special files count as errors. Fails when the
// destination cannot be created or the source listed.
[[nodiscard]] Result<void> merge_dir(const fs::path& source, const fs::path& destination, MergeStats& stats,
                                     platform::FileOps& files);

// True when the key's entry exists in `source` and the key is not selected.
bool present_not_selected(const fs::path& source, const std::vector<std::string>& selection, std::string_view key);

// Removes the folder's whole tree (a link is removed, never followed). True
// when the folder is gone, also when it was not there.
bool remove_old_dir(const fs::path& dir);

// The player state of the former folder that no category takes over: worlds,
// server lists and other option files of versions/stable, and every other
// entry of versions/ ("versions/<name>"). Empty folders do not count.
std::vector<std::string> unimported_player_state(const LegacyPaths& paths);

struct CategoryDetection {
    std::string key;
    bool present = false;
    std::uint64_t file_count = 0;
    std::uint64_t bytes = 0;
};
struct Detection {
    std::string source_path;
    std::vector<CategoryDetection> categories;  // all eight, in table order
    bool target_options_exists = false;
};
// None when the source folder is missing or holds no category.
std::optional<Detection> detect(const LegacyPaths& paths);

struct CategoryReport {
    std::string key;
    std::uint64_t copied_files = 0;
    std::uint64_t skipped_files = 0;
    std::uint64_t bytes = 0;
    bool ok = false;
};
struct MigrationReport {
    std::vector<CategoryReport> per_category;
    bool ok = true;
    bool legacy_removed = false;
};
enum class ReplaceOptions { No, Yes };
// Copies the selected categories (unknown keys ignored, each key once), then
// removes the former folder when nothing of it is left behind (see above).
MigrationReport run_migration(const LegacyPaths& paths, const std::vector<std::string>& selection,
                              ReplaceOptions replace_options, platform::FileOps& files);

nlohmann::ordered_json to_json(const Detection& detection);
nlohmann::ordered_json to_json(const MigrationReport& report);

}  // namespace tolvan::migration::legacy
