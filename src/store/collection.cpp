/*
 * Sweeps unlinked blobs out of a store and measures the space that folders take. Both jobs rest on
 * hard links: the sweep reads a link count of one as "no installed file uses this", and the
 * measurement uses device and inode to recognise one file under several names. The sweep walks two
 * directory levels below blobs and puts each entry through link count, then age, then removal.
 * Neither function keeps state between calls.
 */
#include <set>

#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "platform/file_links.hpp"
#include "store/store.hpp"

namespace tolvan::store {

namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::store";
constexpr std::int64_t kGraceSeconds = kCollectionGrace.count();

std::string describe(const LauncherError& error) { return error.display(); }
}  // namespace

Result<std::uint64_t> hard_link_count(const fs::path& path) { return platform::hard_link_count(path); }

// An entry that cannot be judged is kept and the sweep goes on, but a listing that breaks off
// midway ends the sweep with an error, and the count so far is not returned.
Result<std::uint64_t> gc_unreferenced(const fs::path& root, Clock& clock) {
    const fs::path blobs = root / "blobs";
    std::error_code ec;
    if (!fs::is_directory(blobs, ec)) return std::uint64_t{0};
    fs::directory_iterator outer(blobs, ec);
    if (ec) return fail(error::io("list " + blobs.string(), ec));
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    std::uint64_t removed = 0;
    for (; outer != fs::directory_iterator(); outer.increment(ec)) {
        if (ec) return fail(error::io("list " + blobs.string(), ec));
        std::error_code type_ec;
        const auto status = outer->symlink_status(type_ec);
        // The status is that of the entry itself, so a symbolic link to a directory is not
        // entered.
        if (type_ec || !fs::is_directory(status)) continue;
        std::error_code inner_ec;
        fs::directory_iterator inner(outer->path(), inner_ec);
        if (inner_ec) continue;
        for (; inner != fs::directory_iterator(); inner.increment(inner_ec)) {
            if (inner_ec) return fail(error::io("list " + outer->path().string(), inner_ec));
            // Every file is judged whatever its name: a stray file or a
            // temporary nothing links to goes once past the grace period (an
            // active download keeps its write time fresh).
            const auto path = inner->path();
            const auto links = store::hard_link_count(path);
            if (!links) {
                log::debug(kTarget, "gc: link_count échec, skip",
                           {{"error", describe(links.error())}, {"path", path.string()}});
                continue;
            }
            if (*links != 1) continue;
            const auto mtime = platform::read_last_write_unix_ms(path);
            if (!mtime) {
                log::debug(kTarget, "gc: mtime illisible, skip par prudence",
                           {{"error", describe(mtime.error())}, {"path", path.string()}});
                continue;
            }
            // A write time in the future gives age 0, so the file is kept. Division drops the
            // fraction: 299,999 ms is 299 s and stays, 300,000 ms is 300 s and may go.
            const std::int64_t age = now_ms > *mtime ? (now_ms - *mtime) / 1000 : 0;
            if (age < kGraceSeconds) {
                log::debug(kTarget, "gc: blob récent (grace period), skip",
                           {{"path", path.string()}, {"age_secs", age}});
                continue;
            }
            // Never through a linked blobs folder: its files are not ours.
            if (const auto gone = remove_beneath(root, path); gone && *gone) ++removed;
        }
        // A failed increment turns the iterator into the end iterator, which leaves the loop at
        // once; without this check a broken listing would pass for a complete one.
        if (inner_ec) return fail(error::io("list " + outer->path().string(), inner_ec));
    }
    if (ec) return fail(error::io("list " + blobs.string(), ec));
    return removed;
}

std::uint64_t disk_usage(const std::vector<fs::path>& folders) {
    // Shared by all the folders, so a file linked from two of them is still counted once.
    std::set<platform::FileIdentity> seen;
    std::uint64_t total = 0;
    for (const auto& folder : folders) {
        // A folder that cannot be listed adds nothing.
        (void)walk_beneath(folder, folder, [&](const WalkEntry& entry) {
            if (!S_ISREG(entry.status.st_mode)) return WalkStep::Continue;
            // A file linked twice (a game sharing the store's copy) counts once.
            const platform::FileIdentity identity{static_cast<std::uint64_t>(entry.status.st_dev),
                                                  static_cast<std::uint64_t>(entry.status.st_ino)};
            // The size is the file's length, not its allocated blocks: a 1,000-byte file met under
            // two names adds 1,000.
            if (seen.insert(identity).second) total += static_cast<std::uint64_t>(entry.status.st_size);
            return WalkStep::Continue;
        });
    }
    return total;
}

}  // namespace tolvan::store
