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
// Blocking; no state between calls; no lock of its own. The import command
// (`import_command`) refuses to run beside a move of the games folder, the
// game or an install of its tenant, checks the free space first, and reports
// its progress as it copies.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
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
// Called after each file copied with its bytes.
using CopiedFn = std::function<void(std::uint64_t bytes)>;

// Copies every regular file of `source` below `destination` that is not
// there yet; links and special files count as errors. Fails when the
// destination cannot be created or the source listed.
[[nodiscard]] Result<void> merge_dir(const fs::path& source, const fs::path& destination, MergeStats& stats,
                                     platform::FileOps& files, const CopiedFn& copied = {});

// True when the key's entry exists in `source` and the key is not selected.
bool present_not_selected(const fs::path& source, const std::vector<std::string>& selection, std::string_view key);

// What killed imports left in the channel folder the import writes to and in
// its category folders: the import's temporaries ("<stem>.tmp-<pid>-<n>",
// core/staging_names.hpp), regular files only, links never followed. Run at
// start-up, when no import runs; answers how many were removed.
std::uint64_t sweep_killed_imports(const LegacyPaths& paths);

// Removes the folder's whole tree (a link is removed, never followed). True
// when the folder is gone, also when it was not there.
bool remove_old_dir(const fs::path& dir);

// What the former folder holds that the import did not take over: every
// file (or link, or special file) outside the selected categories, and every
// file of them whose copy in the target differs (options.txt excepted when the
// player kept the current one). Paths relative to the former folder, at most
// `limit` of them; empty folders do not count.
std::vector<std::string> not_taken_over(const LegacyPaths& paths, const std::vector<std::string>& selection,
                                        std::size_t limit = 8);

// What an import of `selection` has to write: files not at their
// destination yet, their bytes, and the bytes the disk will really hold for
// them (a sparse file's holes are not written).
struct ImportPlan {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allocated = 0;
};

struct CategoryDetection {
    std::string key;
    bool present = false;
    std::uint64_t file_count = 0;
    std::uint64_t bytes = 0;
};
// A world of the former launcher: a folder in versions/<version>/saves.
struct LegacyWorld {
    std::string name;
    std::string version;
};
struct Detection {
    std::string source_path;
    std::vector<CategoryDetection> categories;  // all eight, in table order
    bool target_options_exists = false;
    // The worlds the former folder holds (the import never takes them; a
    // deletion without import loses them), by version then name.
    std::vector<LegacyWorld> worlds;
};
// None when the source folder is missing or holds no category.
std::optional<Detection> detect(const LegacyPaths& paths);
// The worlds below `legacy_root`, links neither followed nor counted; at
// most `limit` of them.
std::vector<LegacyWorld> worlds_in(const fs::path& legacy_root, std::size_t limit = 50);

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
ImportPlan plan_import(const LegacyPaths& paths, const std::vector<std::string>& selection,
                       ReplaceOptions replace_options);

struct ImportProgress {
    std::uint64_t files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
};
using ImportProgressFn = std::function<void(const ImportProgress&)>;

// Copies the selected categories (unknown keys ignored, each key once), then
// removes the former folder when nothing of it is left behind (see above).
MigrationReport run_migration(const LegacyPaths& paths, const std::vector<std::string>& selection,
                              ReplaceOptions replace_options, platform::FileOps& files,
                              const ImportProgressFn& progress = {});

// The tenant and channel the former launcher's data goes to.
inline constexpr std::string_view kImportTenant = "vellmoor";

// The event the import's progress goes out as.
inline constexpr std::string_view kProgressEvent = "legacy-migration-progress";

struct ImportDeps {
    std::function<Result<LegacyPaths>()> paths;
    std::shared_ptr<ContentRoot> content;
    // Why the game's folder is in use (the game runs, an install, a repair or a
    // launch of its tenant is under way), as the player reads it.
    std::function<std::optional<std::string>()> busy;
    // Imports under way; a move of the games folder reads it.
    std::shared_ptr<std::atomic<int>> running;
    // Free bytes of the volume holding a folder; none when unknown.
    std::function<std::optional<std::uint64_t>(const fs::path&)> free_bytes;
    EventSink* events = nullptr;
    platform::FileOps* files = nullptr;
};

// The `run_legacy_migration` command: refused while the games folder moves or
// the game's folder is in use, and when the volume cannot hold what the import
// writes; otherwise `run_migration`, its progress sent as `kProgressEvent`.
[[nodiscard]] Result<nlohmann::ordered_json> import_command(const ImportDeps& deps,
                                                            const std::vector<std::string>& selection,
                                                            ReplaceOptions replace_options);

nlohmann::ordered_json to_json(const Detection& detection);
nlohmann::ordered_json to_json(const MigrationReport& report);

}  // namespace tolvan::migration::legacy
