#pragma once

// Is the installed build the one a manifest describes, and is it still whole
// on disk? The identity test compares the checkpoint with the manifest; the
// validation compares the disk with the manifest (existence and stated
// sizes, plus the SHA-256 of each mod that declares one). Blocking (file reads, hashing);
// callable from any thread. Never fails: every doubt answers false with a
// warning naming the reason.

#include <filesystem>
#include <optional>

#include "manifest/manifest.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/install/refused_files.hpp"

namespace tolvan::runtime::install {

// True when `file` is there, empty, and the manifest states `stated_size`
// bytes for it: what a power cut leaves of a file whose content never
// reached the disk. Such a file is laid again, never kept as the player's.
bool is_emptied(const fs::path& file, std::uint64_t stated_size);

// schema 4, and game, version, released_at, channel equal to the manifest's
// game, version, released_at, branch (byte for byte).
bool checkpoint_identity_matches(const InstallCheckpoint& checkpoint, const manifest::VersionManifest& manifest);

// What a listing of the channel folder made just before found, for the
// build's paths (as current_target_paths has them, the objects of `index`
// included): each was found as a regular file, except those in `missing`.
// None: the listing vouches for nothing.
struct ListedFiles {
    const PathViews* missing = nullptr;
};

// True when the disk holds what the manifest needs. Logs the first failed
// check at WARN. Paths the listing found need no lookup of their own (any
// other path is looked up); the checks of each path's form still run.
// `index`: the asset index the same listing read from disk (otherwise it is
// read here, and the listing vouches for none of its objects).
bool validate_checkpoint(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                         const RefusedFiles& refused, const HostPlatform& host = host_platform(),
                         ListedFiles listed = {}, const AssetIndex* index = nullptr);

// The checkpoint reads, its identity matches and the validation passes.
// Logs nothing of its own (the validation logs its reason).
bool checkpoint_is_current(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                           const RefusedFiles& refused, const HostPlatform& host = host_platform());

// The same answer, for the install's short-cut, with one INFO line comparing
// the identities once the checkpoint has read.
bool checkpoint_matches_manifest(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                                 const RefusedFiles& refused, const HostPlatform& host = host_platform());
// The same for a checkpoint the caller has read already (none: false).
bool checkpoint_matches_manifest(const fs::path& channel_dir, const std::optional<InstallCheckpoint>& checkpoint,
                                 const manifest::VersionManifest& manifest, const RefusedFiles& refused,
                                 const HostPlatform& host = host_platform(), ListedFiles listed = {},
                                 const AssetIndex* index = nullptr);

}  // namespace tolvan::runtime::install
