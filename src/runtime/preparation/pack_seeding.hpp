#pragma once

// Seeding a first install from the release's pack archive (tar.gz of the whole
// build): downloaded beside the channel folder, extracted into it, removed.
// Only an empty channel folder is seeded (the launcher's own ".tolvan-" marker
// files do not count), and only directories and regular files whose paths the
// manifest declares are written: links, devices, "..", absolute names, player
// state, marker files and undeclared paths never reach the disk. The per-file
// pass checks every file afterwards, so the pack only saves downloads.
//
// Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/result.hpp"
#include "download/download.hpp"
#include "manifest/manifest.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/preparation/install_progress.hpp"

namespace tolvan::runtime::preparation {

namespace fs = std::filesystem;

// The first-install pack of a release.
struct PackSource {
    std::optional<std::uint64_t> size;
    std::string url;
    std::string sha256;  // lower case
    std::string format;  // lower case; empty when the release names none
};

struct PackExtraction {
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
};

// <parent of channel_dir>/<channel name>.pack.tar.gz
fs::path pack_archive_path(const fs::path& channel_dir);

// Format "tar.gz" and a channel folder without entries other than ".tolvan-"
// markers (a folder that cannot be listed counts as empty).
bool pack_usable(const PackSource& pack, const fs::path& channel_dir);

// What a pack may write, from the signed manifest: the normalised paths of
// the client jar, the libraries this host installs (never another platform's
// natives), the mods and the asset index (asset objects are accepted by their
// shape, assets/objects/<hh>/<hash>, since the index names them); and the
// digest each seed must have, since the per-file pass keeps a seed it finds.
// The pack's address and digest come from the unsigned latest record, so the
// sizes bound it too: an entry never grows past the size the manifest gives
// it (client jar, libraries), and the whole never past the manifest's
// `size_total` (the sum of the declared sizes when the manifest gives none).
struct PackPlan {
    std::unordered_set<std::string> declared;
    std::unordered_map<std::string, std::uint64_t> declared_size;
    std::unordered_map<std::string, std::string> seed_sha256;  // lower case
    std::uint64_t max_total = 0;
};
PackPlan pack_plan(const manifest::VersionManifest& manifest,
                   const runtime::install::HostPlatform& host = runtime::install::host_platform());

struct PackJob {
    fs::path archive;
    fs::path channel_dir;
    const PackPlan& plan;
    std::stop_token cancel;
    InstallProgressState& progress;
    std::uint64_t install_total = 1;
};

// Streams the archive into the channel folder (see above). Each file is
// written under a temporary name beside its place and renamed into it once
// complete, so a kill never leaves a cut file at a build path; a seed whose
// bytes differ from the manifest's digest is dropped (the per-file pass then
// downloads it). Fails with Io,
// Runtime (a refused entry: "pack: type d'entrée refusé (...) pour ...", a
// sparse entry among them, "pack: entrée plus grande que déclarée pour ...",
// "pack: archive plus grande que la taille totale du manifest",
// "pack: backslash refusé dans l'entrée ...", a safe_join refusal) or Cancelled.
[[nodiscard]] Result<PackExtraction> extract_pack(const PackJob& job);

// Downloads (3 attempts) and extracts the pack; the archive is removed
// afterwards, also after a failed extraction.
[[nodiscard]] Result<PackExtraction> seed_from_pack(download::Downloader& downloader, const PackSource& pack,
                                                    const fs::path& channel_dir, const PackPlan& plan,
                                                    std::stop_token cancel, InstallProgressState& progress,
                                                    std::uint64_t install_total);

}  // namespace tolvan::runtime::preparation
