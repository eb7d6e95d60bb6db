#pragma once

// The install of one build into its channel folder
// (<content root>/games/<game>/<branch>, from the manifest, not the request):
// under the channel's lock, the layout consolidation and run-folder fold, the
// manifest's deletions and the removal of obsolete build files, the checkpoint
// short-cut (one "done" and nothing else; not taken when `verification` asks
// for the content), the pack seeding of a first
// install, the per-file pass (client jar, libraries, natives, mods, asset
// index and objects, at most 24 files at once per group), "done", the
// checkpoint and the store sweep, run in the environment's task group.
//
// Blocking; one call per install. Cancellation is cooperative through
// `cancel`: the install ends with Cancelled at its test points and nothing
// already laid is undone; the previous checkpoint stays.

#include <filesystem>
#include <optional>
#include <stop_token>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "download/download.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "platform/file_ops.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/preparation/bounded_pass.hpp"
#include "runtime/preparation/file_fetch.hpp"
#include "runtime/preparation/install_progress.hpp"
#include "runtime/preparation/pack_seeding.hpp"

namespace tolvan::runtime::preparation {

// The process-wide services an install works with; created once at set-up
// and outliving every install.
struct InstallEnvironment {
    const ContentRoot& content;
    runtime::install::ChannelLocks& locks;
    runtime::install::RefusedFiles& refused;
    platform::FileOps& files;
    Clock& clock;
    const runtime::install::HostPlatform& host = runtime::install::host_platform();
    // The key mods are verified with; none means the compiled-in mod-signing key.
    std::optional<manifest::PublicKey> mod_key;
    std::size_t files_in_flight = kFilesInFlight;
    // Runs the store sweep started after a successful install; none: no
    // sweep. Whatever owns the group joins it before the clock goes.
    rt::TaskGroup* sweep_tasks = nullptr;
};

// <content root>/store
fs::path content_store_root(const ContentRoot& content);

// Bytes the progress starts from: the client jar's size and every library's,
// else the manifest's size_total; at least 1.
std::uint64_t install_total_bytes(const manifest::VersionManifest& manifest);

// Answers the channel folder, or the error that ended the install.
[[nodiscard]] Result<fs::path> install_build(const InstallEnvironment& env, const ProgressSink& sink,
                                             const manifest::VersionManifest& manifest,
                                             download::Downloader& downloader, const std::optional<PackSource>& pack,
                                             std::stop_token cancel,
                                             Verification verification = Verification::Checkpoint);

}  // namespace tolvan::runtime::preparation
