#pragma once

// What a kill leaves behind on the install road, and the sweeps that remove
// it: the launcher's temporary files in a channel folder, the pack archive
// beside it and the store's temporaries. Names come from core/staging_names.
//
// A channel folder is swept under that channel's install lock (the install at
// its start and end, the start-up sweep), so nothing else is writing there and
// its temporaries go at once. A partial download is kept at an install's start
// while its target is still a file of the build (the install resumes it), and
// removed once the install has laid every file. Player-state folders are never
// entered. The store is shared by every channel: its temporaries go only once
// older than the collection's grace period.
//
// Never fails: a file that cannot be removed stays for the next sweep.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "manifest/manifest.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

enum class LeftoverKind {
    None,       // not one of the launcher's temporaries
    Temporary,  // nothing resumes it
    Partial,    // a partial or staged download of `target`
};

struct Leftover {
    LeftoverKind kind = LeftoverKind::None;
    std::string target;  // for Partial: the relative path the download stands for
};

// What the file at `rel` (relative to a channel folder, "/"-separated) is.
Leftover classify_channel_file(std::string_view rel);
// "<hash>.ingest-tmp-<uuid>" and the like, under the store's blob folders.
bool is_store_temporary(std::string_view name);

// The relative paths whose partial downloads an install resumes: the client
// jar, libraries, mods, the asset index and the objects the index on disk
// names (normalised). With `index`, the index read from disk is kept there
// (none when it could not be read), so a caller need not read it again.
PathSet current_target_paths(const manifest::VersionManifest& manifest, const fs::path& channel_dir,
                             std::optional<AssetIndex>* index = nullptr);
// The same with the index already read (none: the objects are left out).
PathSet current_target_paths(const manifest::VersionManifest& manifest, const AssetIndex* index);
// The same as views: of the manifest's own texts where normalising leaves
// them as they are, else of `texts` (replaced). The manifest, `index` and
// `texts` must outlive the views and stay unchanged; `memory` gives the
// set's nodes and must outlive the set.
PathViews current_target_views(const manifest::VersionManifest& manifest, const AssetIndex* index, std::string& texts,
                               std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// The asset index in the channel folder, as current_target_paths reads it;
// none when the manifest has none or it does not read.
std::optional<AssetIndex> read_channel_asset_index(const manifest::VersionManifest& manifest,
                                                   const fs::path& channel_dir);
// The same for an installed build, from its checkpoint.
PathSet checkpoint_target_paths(const InstallCheckpoint& checkpoint);

enum class PartialDownloads { KeepCurrent, RemoveAll };

// Removes the channel folder's leftovers; a file whose own path is in
// `current` is never one. Answers how many files were removed. With
// `missing`, the paths of `current` not found there as regular files (those
// in the player-state folders, which are not entered, included) are added to
// it, as views of `current`'s own: the listing the sweep made anyway vouches
// for every other path of `current`, for existence tests that would stat each
// file again.
std::uint64_t sweep_channel_leftovers(const fs::path& channel_dir, const PathSet& current, PartialDownloads partials,
                                      PathViews* missing = nullptr);
std::uint64_t sweep_channel_leftovers(const fs::path& channel_dir, const PathViews& current, PartialDownloads partials,
                                      PathViews* missing = nullptr);
// The same without `missing`, the paths made by `current` only when a file
// first looks like a leftover: after an install, which leaves none behind as
// a rule, its many paths are then never gathered.
std::uint64_t sweep_channel_leftovers(const fs::path& channel_dir, const std::function<const PathViews&()>& current,
                                      PartialDownloads partials);

// <parent of channel_dir>/<channel name>.pack.tar.gz
fs::path pack_archive_path(const fs::path& channel_dir);
// Removes the pack archive and its partial download; true when one was there.
bool remove_pack_archive(const fs::path& channel_dir);
// No entry other than the launcher's ".tolvan-" files; a folder that cannot be
// listed counts as empty.
bool channel_folder_empty(const fs::path& channel_dir);

// Removes store temporaries at least the collection's grace period old.
std::uint64_t sweep_store_temporaries(const fs::path& store_root, const Clock& clock);

}  // namespace tolvan::runtime::install
