/*
 * Walks the installed channel folders of the current content root, clears what interrupted
 * installs left, then turns separate copies of build files into links to store blobs.
 * eager_reclaim is the entry: it sweeps leftovers at every start and goes on to reclaim_pass only
 * when the marker does not hold the running version. Both walks take their channels from
 * list_installed_channels and hold one channel's lock at a time, released before the next is
 * taken. Failures are logged or passed over, never returned to the caller.
 */
#include "runtime/install/disk_reclaim.hpp"

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/install/leftovers.hpp"
#include "runtime/install/path_rules.hpp"
#include "store/store.hpp"

namespace tolvan::runtime::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

// symlink_status does not follow links, so a link to a folder answers false; following one could
// lead the walk out of the games folder or to the same channel twice.
bool is_real_dir(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto st = entry.symlink_status(ec);
    return !ec && fs::is_directory(st);
}

}  // namespace

std::vector<fs::path> list_installed_channels(const fs::path& games_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator tenants(games_dir, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; tenants != end; tenants.increment(ec)) {
        if (ec) break;
        if (!is_real_dir(*tenants)) continue;
        // An error code of its own for each tenant: a folder that cannot be opened is skipped and
        // the outer walk goes on.
        std::error_code tenant_ec;
        fs::directory_iterator channels(tenants->path(), tenant_ec);
        if (tenant_ec) continue;
        for (; channels != end; channels.increment(tenant_ec)) {
            if (tenant_ec) break;
            if (!is_real_dir(*channels)) continue;
            std::error_code exists_ec;
            if (fs::exists(checkpoint_path(channels->path()), exists_ec) && !exists_ec) out.push_back(channels->path());
        }
    }
    return out;
}

// Only the version is held by value: the content root, locks and clock are kept by reference and
// must outlive this object and its running tasks.
DiskReclaim::DiskReclaim(const ContentRoot& content, ChannelLocks& locks, Clock& clock, std::string launcher_version)
    : m_content(content), m_locks(locks), m_clock(clock), m_version(std::move(launcher_version)) {}

void DiskReclaim::eager_reclaim(std::stop_token stop) {
    sweep_leftovers(stop);
    if (stop.stop_requested()) return;
    const fs::path marker = m_content.default_root() / kReclaimMarker;
    // A marker that gives no text counts as another version, so the pass runs.
    if (auto text = read_stored_record(marker); text && trim_ascii(*text) == m_version) {
        log::debug(kTarget, "eager reclaim: déjà effectué pour cette version — skip", {{"version", m_version}});
        return;
    }
    log::info(kTarget, "eager reclaim: passage CAS au boot (conversion copies-full → hardlinks)",
              {{"version", m_version}});
    const auto stats = reclaim_pass(stop);
    if (stop.stop_requested()) return;  // an unfinished pass runs again at the next start
    log::info(kTarget, "eager reclaim: passage au boot terminé",
              {{"bytes_reclaimed", stats.bytes_reclaimed},
               {"files_converted", stats.files_converted},
               {"blobs_gc", stats.blobs_gc},
               {"channels_scanned", stats.channels_scanned}});
    if (auto written = write_file_atomically(marker, m_version, FileAccess::KeepExisting, Durability::ContentAndName);
        !written)
        log::warn(kTarget, "eager reclaim: écriture du marker échouée — re-rescan au prochain boot",
                  {{"error", written.error().display()}});
}

void DiskReclaim::sweep_leftovers(std::stop_token stop) {
    const fs::path root = m_content.current_root();
    for (const auto& channel_dir : list_installed_channels(root / "games")) {
        auto guard = m_locks.lock(channel_dir, stop);
        if (!guard) return;
        const auto checkpoint = read_install_checkpoint(channel_dir);
        // Without a checkpoint the build's target paths are unknown, so nothing here can be told
        // apart as a leftover.
        if (!checkpoint) continue;
        sweep_channel_leftovers(channel_dir, checkpoint_target_paths(*checkpoint), PartialDownloads::KeepCurrent);
        // An installed folder is never seeded again: its archive is a leftover.
        remove_pack_archive(channel_dir);
    }
    sweep_store_temporaries(root / "store", m_clock);
}

ReclaimStats DiskReclaim::reclaim_pass(std::stop_token stop) {
    const fs::path root = m_content.current_root();
    const fs::path store_root = root / "store";
    const fs::path games = root / "games";
    ReclaimStats stats;
    stats.bytes_before = store::disk_usage({store_root, games});
    for (const auto& channel_dir : list_installed_channels(games)) {
        if (stop.stop_requested()) return stats;
        // Counted before the lock and the checkpoint read, so a channel passed over by either
        // still counts.
        ++stats.channels_scanned;
        auto guard = m_locks.lock(channel_dir, stop);
        if (!guard) return stats;
        reclaim_channel(channel_dir, store_root, stats);
    }
    // Reached only after the loop has gone through every channel; a stop inside it returns with
    // bytes_after and bytes_reclaimed still 0.
    if (auto swept = store::gc_unreferenced(store_root, m_clock)) {
        stats.blobs_gc = *swept;
    } else {
        log::debug(kTarget, "reclaim: gc_unreferenced échoué (best-effort, ignoré)",
                   {{"error", swept.error().display()}});
    }
    stats.bytes_after = store::disk_usage({store_root, games});
    // The sizes are unsigned, so growth must give 0 instead of wrapping: 500 before and 450 after
    // give 50, 450 before and 500 after give 0.
    stats.bytes_reclaimed = stats.bytes_before > stats.bytes_after ? stats.bytes_before - stats.bytes_after : 0;
    log::info(kTarget, "reclaim: passage terminé",
              {{"bytes_before", stats.bytes_before},
               {"bytes_after", stats.bytes_after},
               {"bytes_reclaimed", stats.bytes_reclaimed},
               {"files_converted", stats.files_converted},
               {"blobs_gc", stats.blobs_gc},
               {"channels_scanned", stats.channels_scanned}});
    return stats;
}

void DiskReclaim::reclaim_channel(const fs::path& channel_dir, const fs::path& store_root, ReclaimStats& stats) {
    const fs::path file = checkpoint_path(channel_dir);
    // Read and parsed in two steps, so that a file giving no text is passed over quietly while
    // invalid text is logged.
    auto text = read_stored_record(file);
    if (!text) return;
    auto checkpoint = parse_install_checkpoint(*text);
    if (!checkpoint) {
        log::warn(kTarget, "reclaim: checkpoint illisible — canal sauté", {{"path", file.string()}});
        return;
    }
    store::BlobStore blobs(store_root, m_clock);
    for (const auto& rel : checkpoint->managed_paths) {
        if (!is_managed_build_path(rel)) continue;
        auto entry = checkpoint->files.find(rel);
        if (entry == checkpoint->files.end()) continue;
        auto path = safe_join(channel_dir, rel);
        if (!path) continue;
        std::error_code ec;
        if (!fs::exists(*path, ec) || ec) continue;
        // Taken before the placement, which may itself change the count. A file with 1 link counts
        // as converted once placed; one with 2 is still placed, as the count does not say whether
        // the other name is the store's, but adds nothing to files_converted.
        auto links = store::hard_link_count(*path);
        const bool single_copy = links && *links == 1;
        if (auto placed = blobs.ensure_from_store(entry->second.sha256, *path); !placed) {
            log::debug(kTarget, "reclaim: ensure_from_store échoué (best-effort, ignoré)",
                       {{"error", placed.error().display()}, {"path", path->string()}});
            continue;
        }
        if (single_copy) ++stats.files_converted;
    }
}

void cas_gc_task(const fs::path& store_root, Clock& clock) {
    auto swept = store::gc_unreferenced(store_root, clock);
    if (!swept) {
        log::debug(kTarget, "cas gc: sweep échoué (best-effort, ignoré)", {{"error", swept.error().display()}});
        return;
    }
    // A sweep that removed nothing stays out of the log.
    if (*swept > 0) log::info(kTarget, "cas gc: blobs non-référencés évincés", {{"evicted", *swept}});
}

}  // namespace tolvan::runtime::install
