#pragma once

// Once per launcher version, at start-up, full copies of managed build files
// in installed channel folders become hard links to their store blobs, the
// store is swept of blobs nothing uses, and the space given back is logged.
// The marker `.tolvan-reclaim-done` in the application data folder records the
// version whose pass finished. Also the store sweep each install starts when
// it ends. Both run as detached background tasks; they never fail.
//
// The pass works in one channel folder at a time under that channel's install
// lock, so it never converts files while an install or a launch preparation
// lays them.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "runtime/install/channel_lock.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

inline constexpr std::string_view kReclaimMarker = ".tolvan-reclaim-done";

struct ReclaimStats {
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::uint64_t bytes_reclaimed = 0;
    std::uint64_t files_converted = 0;
    std::uint64_t blobs_gc = 0;
    std::uint64_t channels_scanned = 0;
};

// Channel folders <games>/<tenant>/<channel> (real folders, not links) holding
// an install checkpoint, in listing order. Never fails.
std::vector<fs::path> list_installed_channels(const fs::path& games_dir);

class DiskReclaim {
public:
    // `content` gives the store and games folders; its default root (the
    // application data folder) holds the marker.
    DiskReclaim(const ContentRoot& content, ChannelLocks& locks, Clock& clock, std::string launcher_version);

    // Skips when the marker names this version; otherwise runs a pass and
    // writes the marker. A stop request ends the pass early without a marker.
    // Before that, at every start, the leftovers of interrupted installs are
    // swept from every installed channel folder and from the store.
    void eager_reclaim(std::stop_token stop = {});
    void sweep_leftovers(std::stop_token stop = {});
    ReclaimStats reclaim_pass(std::stop_token stop = {});

private:
    void reclaim_channel(const fs::path& channel_dir, const fs::path& store_root, ReclaimStats& stats);

    const ContentRoot& m_content;
    ChannelLocks& m_locks;
    Clock& m_clock;
    std::string m_version;
};

// The sweep after an install: removes unreferenced blobs and logs how many.
void cas_gc_task(const fs::path& store_root, Clock& clock);

}  // namespace tolvan::runtime::install
