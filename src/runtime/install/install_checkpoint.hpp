#pragma once

// The install checkpoint `.tolvan-installed.json` of a channel folder: which
// build the folder holds, the paths it owns and the verified state of its
// files. Readers treat a missing, unreadable or invalid file as no checkpoint.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/result.hpp"
#include "download/download.hpp"
#include "manifest/manifest.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

using download::FileHashEntry;
// Relative path (as the manifest writes it, or the download path) → entry.
using FileHashMap = std::map<std::string, FileHashEntry, std::less<>>;

inline constexpr std::string_view kCheckpointFileName = ".tolvan-installed.json";
inline constexpr std::uint32_t kCheckpointSchema = 4;

// Members in their written order.
struct InstallCheckpoint {
    std::uint32_t schema = kCheckpointSchema;
    std::string game;
    std::string version;
    std::string released_at;
    std::uint64_t size_total = 0;
    std::optional<std::string> channel;
    std::vector<std::string> managed_paths;
    FileHashMap files;

    bool operator==(const InstallCheckpoint&) const = default;
};

fs::path checkpoint_path(const fs::path& channel_dir);

// How much of the per-file members a read builds. CheckedOnly reads and
// checks every entry as Decoded does (a text that fails one fails the other)
// but leaves `files` empty: the re-check's short-cut needs none of them.
// IdentityOnly also leaves `managed_paths` empty, checked the same way: a
// reader that compares the build's identity and the disk (the update
// checker's pass, every minute) holds nothing per file.
enum class CheckpointFiles : std::uint8_t { Decoded, CheckedOnly, IdentityOnly };

// An object (members in any order, unknown ones ignored, a repeat invalid) or
// an array of the values in member order (the first five required). Fails with
// LauncherError::Json.
[[nodiscard]] Result<InstallCheckpoint> parse_install_checkpoint(std::string_view text,
                                                                 CheckpointFiles files = CheckpointFiles::Decoded);
// Two-space pretty JSON, members in order, no trailing line break. Fails with
// LauncherError::Json when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> checkpoint_to_pretty_json(const InstallCheckpoint& checkpoint);

// Writes the checkpoint of `manifest` into the channel folder through a
// temporary file and a rename, so a reader never sees half a file. Fails with
// Json or Io (a missing channel folder included).
[[nodiscard]] Result<void> write_install_checkpoint(const fs::path& channel_dir,
                                                    const manifest::VersionManifest& manifest,
                                                    std::vector<std::string> managed_paths, FileHashMap files);
// The same in two steps: the text, made where it costs nothing (beside a
// flush), then its write. Fail as above.
[[nodiscard]] Result<std::string> install_checkpoint_text(const manifest::VersionManifest& manifest,
                                                          std::vector<std::string> managed_paths, FileHashMap files);
[[nodiscard]] Result<void> store_install_checkpoint(const fs::path& channel_dir, std::string_view text);
// That write in its own two steps: the text flushed under a temporary name
// while what it vouches for is still on its way to the disk, then given the
// checkpoint's name (and its folder flushed) once that is there. Fail as above.
[[nodiscard]] Result<StagedFile> stage_install_checkpoint(const fs::path& channel_dir, std::string_view text);
[[nodiscard]] Result<void> publish_install_checkpoint(StagedFile& staged);

// One file of a checkpoint, viewed where it is held (a hash cache's entry).
struct FileRecord {
    std::string_view path;
    const FileHashEntry* entry = nullptr;
};
// Sorts `records` by the byte order of their paths.
void sort_file_records(std::vector<FileRecord>& records);
// Views of the entries of `table` (relative path -> FileHashEntry, each path
// once) in the order a checkpoint lists its files: the byte order of the
// paths. They live as long as the table's entries stay.
template <typename Table>
std::vector<FileRecord> sorted_file_records(const Table& table) {
    std::vector<FileRecord> records;
    records.reserve(table.size());
    for (const auto& [path, entry] : table) records.push_back({path, &entry});
    sort_file_records(records);
    return records;
}
// The text of the checkpoint of `manifest` with `files` (sorted as above,
// each path once) in place of a map, the same text as for the map that holds
// them: a build's many files are written without a copy of each into a tree.
// Fails as install_checkpoint_text.
[[nodiscard]] Result<std::string> install_checkpoint_text(const manifest::VersionManifest& manifest,
                                                          std::vector<std::string> managed_paths,
                                                          std::span<const FileRecord> files);

// The channel's checkpoint, or none when it is missing or does not read.
std::optional<InstallCheckpoint> read_install_checkpoint(const fs::path& channel_dir,
                                                         CheckpointFiles files = CheckpointFiles::Decoded);
// The previous checkpoint's members, empty without one.
std::vector<std::string> previous_managed_paths(const fs::path& channel_dir);
FileHashMap previous_checkpoint_files(const fs::path& channel_dir);

}  // namespace tolvan::runtime::install
