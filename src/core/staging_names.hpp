#pragma once

// The names the launcher gives its temporary files, in one place: the writers
// build their names from these, and the sweeps that remove what a kill left
// behind (runtime/install/leftovers) recognise them by the same rules. A
// writer that stages somewhere new adds its name here and teaches the sweep.

#include <string_view>

namespace tolvan::staging {

// A partial download of <name>: "<name>.part", the SHA-256 it must reach in
// "<name>.part.expected_sha256". Resumed by the next download of <name>.
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kPartMarkerSuffix = ".part.expected_sha256";
// A file rebuilt from a patch before it moves into the store, and the patch:
// "<name>.dl", "<name>.delta" (the patch downloaded through its own ".part").
// A fresh download for the store goes to the blob's own name through
// "<hash>.part" and its marker in the blob's folder; "<hash>.dl" there is what
// earlier versions staged, still swept.
inline constexpr std::string_view kStoreDownloadSuffix = ".dl";
inline constexpr std::string_view kPatchSuffix = ".delta";
// A blob copied beside its destination where links fail: "<name>.cas-copy-<uuid>".
inline constexpr std::string_view kLinkCopyInfix = ".cas-copy-";
// A local file copied before the store adopts it: "<stem>.cas-migrate".
inline constexpr std::string_view kAdoptionExtension = ".cas-migrate";
// A blob copied into the store across volumes: "<hash>.ingest-tmp-<uuid>",
// beside the blob. Another channel's install may be writing it.
inline constexpr std::string_view kIngestInfix = ".ingest-tmp-";
// A file written whole then renamed over its name (core/atomic_file.hpp):
// ".<name>.tolvan-tmp-<pid>-<n>". Earlier versions wrote "<name>.tmp-<pid>-<n>",
// still swept.
inline constexpr std::string_view kAtomicWriteInfix = ".tolvan-tmp-";
inline constexpr std::string_view kReplaceInfix = ".tmp-";
// A player's file moved across volumes: "<name>.tmp-move-<pid>-<n>".
inline constexpr std::string_view kMoveInfix = ".tmp-move-";
// A pack entry being extracted: "<name>.pack-tmp-<pid>-<n>".
inline constexpr std::string_view kPackEntryInfix = ".pack-tmp-";
// A file imported from the former launcher, before its rename into place:
// "<stem><replace infix><pid>-<n>" in the destination folder; the next import
// into that folder removes what a kill left, and so does the start-up sweep
// (migration::legacy::sweep_killed_imports), also when no import follows.
inline constexpr std::string_view kImportTempStem = ".tolvan-import";
// The pack archive beside the channel folder: "<channel>.pack.tar.gz".
inline constexpr std::string_view kPackArchiveSuffix = ".pack.tar.gz";
// The launcher's own files in a channel folder start with this.
inline constexpr std::string_view kLauncherFilePrefix = ".tolvan-";

}  // namespace tolvan::staging
