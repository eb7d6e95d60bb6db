#pragma once

// How one file of a build reaches its destination:
// - the plain download: the digest-checked retry loop straight to the
//   destination (3 attempts, "retrying" events);
// - the store procedure, under the blob's claim: the blob store first, then
//   a delta patch whose base the store holds (ingested into the store), then
//   the full download into the blob's own place in the store; the blob is
//   then linked into place.
// After a file is placed from the store, rebuilt from a delta or downloaded,
// the hash cache records its new content under the download path, so the
// checkpoint and the next install see what is really there.
//
// Blocking; called from the per-file tasks of one install at once. Two calls
// for the same destination must not run at the same time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "download/download.hpp"
#include "manifest/manifest.hpp"
#include "runtime/preparation/install_progress.hpp"
#include "store/store.hpp"

namespace tolvan::runtime::preparation {

namespace fs = std::filesystem;

// What an install trusts of the files already there. `Checkpoint`: a
// matching checkpoint ends the install, and a file linked to its blob is
// taken as the blob's content. `Content`: no short-cut, and every blob a file
// is taken from is read and compared with its hash first (a blob that
// contradicts its name, written in place through a game file's link, is
// evicted and fetched again), which the install command's repair asks for.
enum class Verification { Checkpoint, Content };

// What every file procedure of one install shares.
struct FetchContext {
    download::Downloader& downloader;
    store::BlobStore& store;
    InstallProgressState& progress;
    std::stop_token cancel;
    // The channel folder held none of the build's files when the pass began
    // and no pack was laid in it: a destination exists only once this pass
    // has placed it, so the store procedure adopts no local file and does not
    // look for one.
    bool channel_started_empty = false;
    Verification verification = Verification::Checkpoint;
    // The bound of a file the manifest gives without a size: the build's
    // total (see `unsized_file_bound`).
    download::SizeBound unsized_bound = std::nullopt;
    // The folders are on one of the kernel's own file systems, whose file
    // times are the kernel's: a file's size and time, as the download's
    // descriptor saw them, are what a later look at it finds. A FUSE driver
    // may keep times of its own (rounded, set when the file closes), so
    // there each placed file is looked at.
    bool kernel_file_times = false;
};

// The manifest's total, else the sum of the sizes it gives; none when it
// gives neither.
download::SizeBound unsized_file_bound(const manifest::VersionManifest& manifest);

inline constexpr std::uint32_t kFetchAttempts = 3;

// Each procedure below reports the bytes of its transfers into `in_flight`,
// held by the file's task, whose label is the file's download path.

// The retry loop straight to `dest`, with "retrying" events; `size` bounds
// the transfer (the context's bound for a file without one).
[[nodiscard]] Result<void> plain_download(FetchContext& ctx, download::FileInFlight& in_flight,
                                          std::string_view download_path, std::string_view sha256,
                                          std::optional<std::uint64_t> size, const fs::path& dest);

// Store first, delta, full download, ingest, link (see above).
// `bound` limits the full download (a patch is bounded by its own size).
[[nodiscard]] Result<void> store_procedure(FetchContext& ctx, download::FileInFlight& in_flight,
                                           std::string_view download_path, std::string_view sha256,
                                           std::optional<std::uint64_t> size,
                                           const std::vector<manifest::FileDelta>& deltas, const fs::path& dest,
                                           download::SizeBound bound);

// The store procedure for a managed build path, else the plain download.
[[nodiscard]] Result<void> place_file(FetchContext& ctx, download::FileInFlight& in_flight, std::string_view rel_path,
                                      std::string_view sha256, std::optional<std::uint64_t> size,
                                      const std::vector<manifest::FileDelta>& deltas, const fs::path& dest);

// One asset object (all the names sharing its hash are fetched once): checks
// the hash, places assets/objects/<hh>/<hash> and reports `size` bytes done.
[[nodiscard]] Result<void> fetch_asset_object(FetchContext& ctx, std::string_view label, std::string_view hash,
                                              std::uint64_t size, std::string_view objects_base_path,
                                              const fs::path& objects_dir);

// Removes `path`, "<name>.part" and "<name>.part.expected_sha256"; best effort.
void remove_partial_download(const fs::path& path);

}  // namespace tolvan::runtime::preparation
