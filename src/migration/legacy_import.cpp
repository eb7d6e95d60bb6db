/*
 * Copies a player's files from a former launcher folder into the current channel folder, and
 * removes the former folder once its checks find nothing left behind. Detection and planning just
 * read the disk; import_command refuses conflicting or oversized runs, then passes its selection
 * to run_migration, which takes the categories in turn. Files arrive through a temporary renamed
 * into place, so a run after a kill clears the leftovers and skips what had already arrived. Error
 * and difference counts travel up from the folder merge to run_migration, where either kind keeps
 * the former folder.
 */
#include "migration/legacy_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <span>
#include <system_error>

#include "content_root/content_root.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/staging_names.hpp"
#include "migration/file_moves.hpp"

namespace tolvan::migration::legacy {

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::migration::legacy";
// The one category that ReplaceOptions::Yes may overwrite, and the one whose kept copy may differ
// from the source without holding back the removal of the former folder.
constexpr std::string_view kOptionsKey = "options.txt";
constexpr std::string_view kTenant = kImportTenant;
// Serves both sides: the folder read under "versions" in the former launcher, and the channel
// whose folder receives the copies.
constexpr std::string_view kChannel = "stable";
constexpr std::string_view kLegacyFolder = ".Vellmoor";
// Between two disk steps of an import: after a copy is flushed, after it is
// renamed into place, and before the former folder is removed.
constexpr std::string_view kKillPoint = "legacy_import.step";

// File names may hold control characters such as a line break, so paths are escaped before they
// become a log field.
std::string shown(const fs::path& path) { return log::escape_control(path.string()); }
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The entry's own status, links not followed; none when it is not there.
std::optional<fs::file_status> entry_status(const fs::path& path) {
    // The status is that of the link itself. An entry that cannot be examined comes back as none,
    // just like a missing one.
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    return status;
}

// A dangling link counts as existing, so an import does not take its name for a free one.
bool exists_no_follow(const fs::path& path) { return entry_status(path).has_value(); }

// A link to a folder answers false, which keeps the recursive walks from leaving the tree they
// started in.
bool is_real_dir(const fs::path& path) {
    const auto status = entry_status(path);
    return status && fs::is_directory(*status);
}

bool is_regular(const fs::path& path) {
    const auto status = entry_status(path);
    return status && fs::is_regular_file(*status);
}

bool is_selected(const std::vector<std::string>& selection, std::string_view key) {
    return std::find(selection.begin(), selection.end(), key) != selection.end();
}

bool all_digits(std::string_view text) {
    // Empty text must answer false: std::all_of alone would accept it, and a name ending in a bare
    // dash would pass as a temporary.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Must accept exactly the shape temp_beside builds, since a match lets the sweep delete the file.
// After the prefix, "4711-3" matches, while "4711-" and "4711-3-1" do not, because both sides of
// the first dash must be digits.
bool is_import_temp(std::string_view name) {
    const std::string prefix = std::string(staging::kImportTempStem) + std::string(staging::kReplaceInfix);
    if (!name.starts_with(prefix)) return false;
    const auto rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

// Sits in the destination's own folder so that the rename stays within one directory. The process
// id and a counter shared by the whole process keep two copies from using the same name.
fs::path temp_beside(const fs::path& destination) {
    static std::atomic<std::uint64_t> counter{0};
    return destination.parent_path() / (std::string(staging::kImportTempStem) + std::string(staging::kReplaceInfix) +
                                        std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

// What a killed import left in `dir` (and below it, with `deep`).
std::uint64_t sweep_import_temps(const fs::path& dir, bool deep = false) {
    std::uint64_t removed = 0;
    std::error_code ec;
    // A folder that cannot be listed ends the loop quietly: sweeping is best effort and reports no
    // error.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        // The status does not follow links, so a linked folder is not entered even with `deep`.
        if (deep && fs::is_directory(status)) {
            removed += sweep_import_temps(it->path(), true);
        } else if (is_import_temp(it->path().filename().native()) && fs::is_regular_file(status) &&
                   fs::remove(it->path(), type_ec)) {
            ++removed;
        }
    }
    return removed;
}

// Copies the regular file `source` onto `destination` through a flushed
// temporary renamed in, so a kill leaves the whole file or none. Answers the
// bytes copied.
Result<std::uint64_t> place_copy(platform::FileOps& files, const fs::path& source, const fs::path& destination) {
    const fs::path temp = temp_beside(destination);
    // Removes the half-made temporary on either failure. Its own removal error is dropped so that
    // the caller sees the error that stopped the copy.
    auto drop_temp = [&temp](LauncherError error) -> Result<std::uint64_t> {
        std::error_code ec;
        fs::remove(temp, ec);
        return fail(std::move(error));
    };
    if (auto copied = files.copy_file(source, temp); !copied) return drop_temp(std::move(copied.error()));
    std::error_code ec;
    // Read while the file still has its temporary name. A failed size query does not undo the
    // copy; the bytes are then reported as 0.
    const auto bytes = fs::file_size(temp, ec);
    kill_point::reached(kKillPoint, destination.filename().native());
    // Replacing an existing options.txt rests on this rename taking the old file's place; the old
    // one stays whole until then.
    if (auto renamed = files.rename(temp, destination); !renamed) return drop_temp(std::move(renamed.error()));
    kill_point::reached(kKillPoint, destination.filename().native());
    return ec ? 0 : bytes;
}

// Whether the destination holds the same bytes as the source (both regular files).
bool same_copy(const fs::path& source, const fs::path& destination) {
    // Links and special files on either side count as different, so they cannot justify removing
    // the former folder.
    if (!is_regular(source) || !is_regular(destination)) return false;
    const auto same = same_content(source, destination);
    // A comparison that fails also counts as different, which errs towards keeping the former
    // folder.
    return same && *same;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ",";
        out += log::escape_control(item);
    }
    return out;
}

// The channel folder lies inside the former folder (or is its source, through
// a link or a mount): removing the former folder would remove the import.
bool target_inside_legacy_root(const LegacyPaths& paths) {
    std::error_code ec;
    // An error here, as when one of the paths is missing, yields false and falls through to the
    // comparison by path; the next call resets `ec`.
    if (fs::equivalent(paths.source, paths.target, ec)) return true;
    const auto root = fs::weakly_canonical(paths.legacy_root, ec);
    // A path that cannot be resolved counts as inside, because a true answer keeps the former
    // folder.
    if (ec) return true;
    const auto target = fs::weakly_canonical(paths.target, ec);
    if (ec) return true;
    auto r = root.begin();
    auto t = target.begin();
    // Compares whole components, not characters: "/home/a/old2/x" is not inside "/home/a/old",
    // since "old2" and "old" differ, although the text starts the same.
    for (; r != root.end() && t != target.end(); ++r, ++t)
        if (*r != *t) return false;
    // Running out of root components first means the target equals the root or lies below it.
    return r == root.end();
}

// What run_migration learns about one category: the report goes on to its caller, while the two
// counters just steer the result and the removal.
struct CategoryOutcome {
    CategoryReport report;
    std::uint64_t errors = 0;
    // Files whose existing destination was kept although it does not match the source. They leave
    // the report ok but hold back the removal.
    std::uint64_t differing = 0;
};

Result<CategoryOutcome> import_file(const fs::path& source, const fs::path& destination, std::string_view key,
                                    ReplaceOptions replace_options, platform::FileOps& files, const CopiedFn& copied) {
    CategoryOutcome out;
    out.report.key = std::string(key);
    out.report.ok = true;
    // A link or a special file is never read: it could name anything on the machine.
    if (!is_regular(source)) return fail(error::io_other("non-regular entry " + quoted(source)));
    // A request to replace has no effect on another category, whose existing destination is kept.
    const bool replace = replace_options == ReplaceOptions::Yes && key == kOptionsKey;
    if (exists_no_follow(destination) && !replace) {
        out.report.skipped_files = 1;
        // Keeping the current options.txt is the player's answer; any other
        // differing copy was not taken over.
        if (key != kOptionsKey && !same_copy(source, destination)) out.differing = 1;
        return out;
    }
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(error::io("create " + quoted(destination.parent_path()), ec));
    // The parent folder must exist by now, as the temporary is created in it.
    out.report.bytes = TRY(place_copy(files, source, destination));
    out.report.copied_files = 1;
    if (copied) copied(out.report.bytes);
    return out;
}

// Succeeds even when single entries failed; the report's `ok` is then false and `errors` tells how
// many. A failed Result means the category's top folder itself could not be created, listed or
// read.
Result<CategoryOutcome> import_folder(const fs::path& source, const fs::path& destination, std::string_view key,
                                      platform::FileOps& files, const CopiedFn& copied) {
    MergeStats stats;
    TRY(merge_dir(source, destination, stats, files, copied));
    CategoryOutcome out;
    out.report = {std::string(key), stats.copied, stats.skipped, stats.bytes, stats.errors == 0};
    out.errors = stats.errors;
    out.differing = stats.differing;
    return out;
}

}  // namespace

Result<LegacyPaths> legacy_paths(const Result<fs::path>& app_data, const ContentRoot& content,
                                 const std::optional<fs::path>& root_override) {
    // Checked before the override, so a failed app data lookup fails the call even when
    // root_override is given.
    if (!app_data) return fail(error::internal("app_data_dir: " + app_data.error().display()));
    LegacyPaths paths;
    if (root_override) {
        paths.legacy_root = *root_override;
    } else {
        const fs::path parent = app_data->parent_path();
        // The parent of "/" is "/" itself and a bare relative name has an empty parent; neither
        // gives a place to look beside.
        if (parent.empty() || parent == *app_data) return fail(error::internal("app_data_dir has no parent"));
        // With app data in "/home/a/app", the former folder is "/home/a/.Vellmoor" and the source
        // below it is "/home/a/.Vellmoor/versions/stable".
        paths.legacy_root = parent / std::string(kLegacyFolder);
    }
    paths.source = paths.legacy_root / "versions" / std::string(kChannel);
    auto target = game_dir(content, kTenant, kChannel);
    if (!target) return fail(error::internal("game_dir: " + target.error().display()));
    paths.target = std::move(*target);
    return paths;
}

// Adds up regular files through all levels without following links. Entries that cannot be
// examined are left out, so the totals are an estimate for display.
SizeScan scan_size(const fs::path& dir) {
    SizeScan total;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_directory(status)) {
            const auto inner = scan_size(it->path());
            total.files += inner.files;
            total.bytes += inner.bytes;
        } else if (fs::is_regular_file(status)) {
            const auto size = it->file_size(entry_ec);
            // A file whose size cannot be read still counts as a file, with no bytes added.
            total.files += 1;
            if (!entry_ec) total.bytes += size;
        }
    }
    return total;
}

// Copies what the destination lacks and overwrites nothing. Trouble with this folder itself is
// returned as an error; trouble with one entry is logged, counted in `stats` and passed over, so
// its siblings still arrive. The same `stats` runs through the whole recursion.
Result<void> merge_dir(const fs::path& source, const fs::path& destination, MergeStats& stats, platform::FileOps& files,
                       const CopiedFn& copied) {
    // Only a real folder is entered: a link to one could lead anywhere.
    if (!is_real_dir(source))
        return fail(error::io_other("not a folder " + quoted(source), std::errc::not_a_directory));
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(error::io("create " + quoted(destination), ec));
    // One level is enough here, because each subfolder is swept when the recursion enters it. It
    // must come before the copying, so that leftovers do not pile up over repeated runs.
    sweep_import_temps(destination);

    fs::directory_iterator it(source, ec);
    for (const fs::directory_iterator end;; it.increment(ec)) {
        // Tested before the end check: a failed increment also turns the iterator into the end
        // iterator, and a broken listing would otherwise pass for a finished one.
        if (ec) return fail(error::io("list " + quoted(source), ec));
        if (it == end) break;
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        const auto status = it->symlink_status(ec);
        if (ec) return fail(error::io("read " + quoted(from), ec));
        if (fs::is_directory(status)) {
            if (auto merged = merge_dir(from, to, stats, files, copied); !merged) {
                log::warn(kTarget, "legacy migration: subdir merge failed — skipping",
                          {{"path", shown(from)}, {"error", error::detail_text(merged.error())}});
                // A failed subfolder adds one error of its own, on top of those already counted
                // for entries inside it.
                ++stats.errors;
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            log::warn(kTarget, "legacy migration: non-regular entry — not migrated, blocking cleanup",
                      {{"path", shown(from)}});
            ++stats.errors;
            continue;
        }
        // A file named like the import's own temporaries would be taken for
        // a killed import's leftover and swept: it stays, and keeps the folder.
        if (is_import_temp(from.filename().native())) {
            log::warn(kTarget, "legacy migration: file named like a launcher temporary — not migrated",
                      {{"path", shown(from)}});
            // No counter moves, so the report can still be ok. The former folder stays because
            // not_taken_over later finds no matching copy in the target.
            continue;
        }
        // An entry of another kind under this name, such as a folder or a link, also blocks the
        // copy; same_copy then answers false and the file counts as differing.
        if (exists_no_follow(to)) {
            ++stats.skipped;
            if (!same_copy(from, to)) ++stats.differing;
            continue;
        }
        // Nothing stands at `to` at this point, so the rename brings in a new name instead of
        // replacing a file.
        auto bytes = place_copy(files, from, to);
        if (!bytes) {
            log::warn(kTarget, "legacy migration: file copy failed — skipping",
                      {{"path", shown(from)}, {"error", error::detail_text(bytes.error())}});
            ++stats.errors;
            continue;
        }
        ++stats.copied;
        stats.bytes += *bytes;
        if (copied) copied(*bytes);
    }
    return {};
}

std::uint64_t sweep_killed_imports(const LegacyPaths& paths) {
    // The channel folder itself is swept one level deep, and below it just the folder categories
    // are walked, so its other folders are left alone.
    std::uint64_t removed = sweep_import_temps(paths.target);
    for (const auto& category : kCategories)
        if (category.kind == CategoryKind::Folder && is_real_dir(paths.target / std::string(category.key)))
            removed += sweep_import_temps(paths.target / std::string(category.key), true);
    if (removed > 0)
        log::info(kTarget, "legacy migration: temporaries of an interrupted import removed",
                  {{"path", shown(paths.target)}, {"files", removed}});
    return removed;
}

bool present_not_selected(const fs::path& source, const std::vector<std::string>& selection, std::string_view key) {
    return exists_no_follow(source / std::string(key)) && !is_selected(selection, key);
}

// Makes the names of the imported copies durable: every folder of the
// channel folder, and each folder above it (some made by this import). The
// copies' bytes were flushed as they were made; a disk that keeps a name
// only once its own folder is synced (the FUSE NTFS and exFAT drivers)
// would otherwise lose them once the former folder is gone.
bool sync_imported_names(const fs::path& target) {
    // Starts with the target itself, then takes the folders below it and the ones above it.
    std::vector<fs::path> folders{target};
    const auto walked = walk_beneath(target, target, [&](const WalkEntry& entry) {
        if (S_ISDIR(entry.status.st_mode)) folders.push_back(entry.path);
        return WalkStep::Continue;
    });
    // An incomplete list of folders cannot prove that the names are on disk, so the former folder
    // has to stay.
    if (!walked) return false;
    // Stops at the root, which has no relative part and is added after the loop. For "/home/a/g"
    // this adds "/home/a" and "/home", then "/".
    for (fs::path at = target.parent_path(); at.has_relative_path(); at = at.parent_path()) folders.push_back(at);
    folders.push_back(target.root_path());
    for (const auto& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EINVAL means the filesystem does not support syncing a folder, so it is accepted;
        // another error, or a folder that cannot be opened, counts as not synced.
        const bool synced = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
        if (fd >= 0) ::close(fd);
        if (!synced) {
            log::warn(kTarget, "legacy migration: copies not flushed — keeping old launcher dir",
                      {{"path", shown(folder)}});
            return false;
        }
    }
    return true;
}

bool remove_old_dir(const fs::path& dir) {
    // An absent folder is the wanted end state, so it answers true without a log entry.
    if (!exists_no_follow(dir)) return true;
    std::error_code ec;
    // Deletes links themselves and not what they point to. After an error part of the tree may
    // already be gone.
    fs::remove_all(dir, ec);
    if (!ec) {
        log::info(kTarget, "legacy launcher dir removed", {{"path", shown(dir)}});
        return true;
    }
    if (ec == std::errc::no_such_file_or_directory) return true;
    log::error(kTarget, "legacy migration: failed to remove old launcher dir",
               {{"path", shown(dir)}, {"error", ec.message()}});
    return false;
}

namespace {

// The file `rel` (below the former folder) as the import left it: whether
// the target holds it, and when not, why the former folder must stay.
struct Walk {
    const LegacyPaths& paths;
    const std::vector<std::string>& selection;
    std::size_t limit;
    std::vector<std::string> left;

    // The selected category `rel` lies in ("versions/stable/<key>/..."), if any.
    std::optional<std::string_view> category_of(const std::string& rel) const {
        // Paths are relative to the former folder and use forward slashes, as visit builds them.
        const std::string prefix = "versions/" + std::string(kChannel) + "/";
        if (!rel.starts_with(prefix)) return std::nullopt;
        const std::string_view rest = std::string_view(rel).substr(prefix.size());
        // A file category must match the whole rest. A folder key "abc" takes "abc/x" but not
        // "abcd/x", thanks to the slash test; it also matches "abc" alone, when something other
        // than a folder stands there.
        for (const auto& category : kCategories)
            if (is_selected(selection, category.key) &&
                (rest == category.key || (category.kind == CategoryKind::Folder && rest.starts_with(category.key) &&
                                          rest.size() > category.key.size() && rest[category.key.size()] == '/')))
                return category.key;
        return std::nullopt;
    }

    bool taken_over(const fs::path& file, const std::string& rel) const {
        const auto key = category_of(rel);
        // Whatever lies outside the selected categories was not imported, so it counts as left
        // behind.
        if (!key) return false;
        // Keeping the current options.txt is the player's answer.
        if (*key == kOptionsKey) return is_regular(file);
        const std::string prefix = "versions/" + std::string(kChannel) + "/";
        // Compares the bytes now on disk instead of relying on the import's counters, so a file
        // changed since its copy is caught as well.
        return same_copy(file, paths.target / fs::path(rel.substr(prefix.size())));
    }

    void visit(const fs::path& root) {
        const auto rel_of = [&root](const fs::path& path) { return path.lexically_relative(root).generic_string(); };
        auto walked = walk_beneath(
            root, root,
            [&](const WalkEntry& entry) {
                // Once the list is full there is nothing more to learn: one entry is already
                // enough to keep the former folder.
                if (left.size() >= limit) return WalkStep::Skip;
                // Folders are not recorded themselves, so an empty one does not hold back the
                // removal.
                if (S_ISDIR(entry.status.st_mode)) return WalkStep::Continue;
                const std::string rel = rel_of(entry.path);
                if (!taken_over(entry.path, rel)) left.push_back(rel);
                return WalkStep::Continue;
            },
            // What cannot be read may hold anything.
            [&](const fs::path& path, int) {
                if (left.size() < limit) left.push_back(rel_of(path));
            });
        // A walk that failed must not yield an empty list, which would read as "nothing left"; "."
        // stands for the former folder as a whole.
        if (!walked && left.size() < limit) left.push_back(".");
    }
};

}  // namespace

std::vector<std::string> not_taken_over(const LegacyPaths& paths, const std::vector<std::string>& selection,
                                        std::size_t limit) {
    // A limit of 0 would fill the list at once and return it empty, as if all had been taken over,
    // so it is raised to 1.
    Walk walk{paths, selection, limit == 0 ? 1 : limit, {}};
    if (is_real_dir(paths.legacy_root)) walk.visit(paths.legacy_root);
    return walk.left;
}

namespace {

// The folders directly in `dir`, by name; links and other files are left out.
std::vector<std::string> folders_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        if (fs::is_directory(it->symlink_status(status_ec)) && !status_ec)
            names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the result repeatable, also when a limit cuts
    // it. The order is by characters, so "1.10" comes before "1.9".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Looks at the saves of each version folder, not just the imported channel. Worlds come ordered by
// version, then by name, and the list stops at `limit`.
std::vector<LegacyWorld> worlds_in(const fs::path& legacy_root, std::size_t limit) {
    std::vector<LegacyWorld> worlds;
    if (!is_real_dir(legacy_root / "versions")) return worlds;
    for (const auto& version : folders_in(legacy_root / "versions")) {
        const fs::path saves = legacy_root / "versions" / version / "saves";
        if (!is_real_dir(saves)) continue;
        for (auto& name : folders_in(saves)) {
            if (worlds.size() >= limit) return worlds;
            // A folder directly in "saves" counts as a world whatever it contains. The name is
            // moved out of the temporary list; `version` is copied because later worlds need it
            // too.
            worlds.push_back({std::move(name), version});
        }
    }
    return worlds;
}

std::optional<Detection> detect(const LegacyPaths& paths) {
    std::error_code ec;
    (void)fs::status(paths.source, ec);
    if (ec) return std::nullopt;
    Detection detection;
    detection.source_path = paths.source.string();
    bool any = false;
    for (const auto& category : kCategories) {
        const fs::path path = paths.source / std::string(category.key);
        // Absent categories are listed too, with `present` left at its default, so the caller gets
        // an entry for each known category.
        CategoryDetection found{std::string(category.key)};
        if (const auto status = entry_status(path)) {
            found.present = any = true;
            if (category.kind == CategoryKind::File) {
                // A link or special file under a file category's name is reported as present with
                // one file and 0 bytes, although the import will refuse to read it.
                found.file_count = 1;
                std::error_code size_ec;
                const auto size = fs::is_regular_file(*status) ? fs::file_size(path, size_ec) : 0;
                found.bytes = size_ec ? 0 : size;
            } else if (fs::is_directory(*status)) {
                const auto scan = scan_size(path);
                found.file_count = scan.files;
                found.bytes = scan.bytes;
            }
        }
        detection.categories.push_back(std::move(found));
    }
    // Without a category in the source there is nothing to offer, even if other version folders
    // hold worlds.
    if (!any) return std::nullopt;
    // Lets the caller know beforehand whether the choice in ReplaceOptions makes a difference.
    detection.target_options_exists = exists_no_follow(paths.target / std::string(kOptionsKey));
    detection.worlds = worlds_in(paths.legacy_root);
    return detection;
}

namespace {

// Follows merge_dir's rules without writing: links are not entered, and files whose destination
// exists add nothing. Unreadable entries are passed over.
void plan_folder(const fs::path& source, const fs::path& destination, ImportPlan& plan) {
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        const fs::path to = destination / it->path().filename();
        if (fs::is_directory(status)) {
            plan_folder(it->path(), to, plan);
        } else if (fs::is_regular_file(status) && !exists_no_follow(to)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            plan.files += 1;
            plan.bytes += static_cast<std::uint64_t>(st.st_size);
            // st_blocks counts units of 512 bytes whatever the filesystem's block size. A 1-byte
            // file that occupies a 4096-byte block has 8 of them: `bytes` grows by 1, `allocated`
            // by 4096.
            plan.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    }
}

}  // namespace

// Has to choose files as run_migration does, because its result sets the progress totals and
// decides whether the import fits on the disk.
ImportPlan plan_import(const LegacyPaths& paths, const std::vector<std::string>& selection,
                       ReplaceOptions replace_options) {
    ImportPlan plan;
    for (const auto& category : kCategories) {
        if (!is_selected(selection, category.key)) continue;
        const fs::path source = paths.source / std::string(category.key);
        const fs::path destination = paths.target / std::string(category.key);
        if (category.kind == CategoryKind::Folder) {
            // A linked folder adds nothing to the plan, as merge_dir refuses to enter it.
            if (is_real_dir(source)) plan_folder(source, destination, plan);
            continue;
        }
        const bool replace = replace_options == ReplaceOptions::Yes && category.key == kOptionsKey;
        struct stat st {};
        // The lstat comes last and fills `st` for the sums below; a file that was kept, is not
        // regular or has vanished adds nothing.
        if (!is_regular(source) || (exists_no_follow(destination) && !replace) || ::lstat(source.c_str(), &st) != 0)
            continue;
        plan.files += 1;
        plan.bytes += static_cast<std::uint64_t>(st.st_size);
        plan.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return plan;
}

// Imports the selected categories one by one, going on after a failure, then decides whether the
// former folder may go. `ok` reports on the copying; `legacy_removed` is separate and can be false
// after a fully successful import.
MigrationReport run_migration(const LegacyPaths& paths, const std::vector<std::string>& selection,
                              ReplaceOptions replace_options, platform::FileOps& files,
                              const ImportProgressFn& progress) {
    MigrationReport report;
    ImportProgress done;
    if (progress) {
        const auto plan = plan_import(paths, selection, replace_options);
        done.total_files = plan.files;
        done.total_bytes = plan.bytes;
        // A first call with nothing done yet, so that the listener knows the totals before the
        // first file arrives.
        progress(done);
    }
    // Holds references to `done` and `progress`, so it is valid just for the length of this call.
    const CopiedFn copied = [&](std::uint64_t bytes) {
        if (!progress) return;
        done.files += 1;
        done.bytes += bytes;
        // A file that grew since the plan: the totals follow.
        done.total_files = std::max(done.total_files, done.files);
        done.total_bytes = std::max(done.total_bytes, done.bytes);
        progress(done);
    };
    std::error_code ec;
    fs::create_directories(paths.target, ec);
    if (ec) {
        log::error(kTarget, "legacy migration: cannot create target root",
                   {{"path", shown(paths.target)}, {"error", ec.message()}});
        // The categories below are still tried and reported, but the former folder can no longer
        // be removed in this run.
        report.ok = false;
    } else {
        sweep_import_temps(paths.target);
    }

    bool any_present = false;
    std::uint64_t differing = 0;
    for (const auto& category : kCategories) {
        if (!is_selected(selection, category.key)) continue;
        const std::string key(category.key);
        const fs::path source = paths.source / key;
        // A selected category that the source lacks is no failure and gets no entry in the report.
        if (!exists_no_follow(source)) {
            log::info(kTarget, "legacy migration: selected category absent from source — skipping",
                      {{"category", key}});
            continue;
        }
        any_present = true;
        const fs::path destination = paths.target / key;
        auto outcome = category.kind == CategoryKind::File
                           ? import_file(source, destination, key, replace_options, files, copied)
                           : import_folder(source, destination, key, files, copied);
        if (!outcome) {
            log::error(kTarget, "legacy migration: category copy failed",
                       {{"category", key}, {"error", error::detail_text(outcome.error())}});
            // The counts are 0 even if some files arrived before the failure; a later run finds
            // those in place and skips them.
            report.per_category.push_back({key, 0, 0, 0, false});
            report.ok = false;
            continue;
        }
        const auto& entry = outcome->report;
        log::info(kTarget, "legacy migration: category done",
                  {{"category", key},
                   {"copied", entry.copied_files},
                   {"skipped", entry.skipped_files},
                   {"bytes", entry.bytes},
                   {"errors", outcome->errors}});
        report.per_category.push_back(entry);
        if (outcome->errors > 0) report.ok = false;
        // Kept apart from `ok`: a differing copy is no failed import, yet its source would be lost
        // with the former folder.
        differing += outcome->differing;
    }

    std::vector<std::string> left;
    // Presence is tested without following links, so even a link or an empty folder that was not
    // selected keeps the former folder.
    for (const auto& category : kCategories)
        if (present_not_selected(paths.source, selection, category.key)) left.emplace_back(category.key);

    // Each branch is a reason to keep the former folder, and the order matters: the costly walk
    // that compares file contents runs after the cheap checks have passed, and the sync comes
    // last, right before the removal.
    if (!report.ok) {
        log::warn(kTarget, "legacy migration: partial failure — keeping old launcher dir for retry");
    } else if (!any_present) {
        log::warn(kTarget, "legacy migration: nothing was copied — keeping old launcher dir (empty selection?)");
    } else if (!left.empty()) {
        log::warn(kTarget, "legacy migration: some present categories were not selected — keeping old launcher dir",
                  {{"left", joined(left)}});
    } else if (const auto state = not_taken_over(paths, selection); !state.empty() || differing > 0) {
        // Whatever the import did not copy (a mod's settings, another
        // version, a world) stays with the folder.
        log::warn(kTarget, "legacy migration: player state not imported — keeping old launcher dir",
                  {{"left", joined(state)}, {"differing", differing}});
    } else if (target_inside_legacy_root(paths)) {
        log::warn(kTarget, "legacy migration: target lies inside the old launcher dir — keeping it",
                  {{"path", shown(paths.legacy_root)}});
    } else if (sync_imported_names(paths.target)) {
        // At this point the copies and their names are flushed and the former folder is still
        // whole.
        kill_point::reached(kKillPoint, kLegacyFolder);
        report.legacy_removed = remove_old_dir(paths.legacy_root);
    }
    return report;
}

// Runs an import on request: counts itself as running, refuses during a move or while `busy` gives
// a reason, checks the free space and then migrates. A partial failure is still a successful
// Result; it shows as `ok` false in the JSON.
Result<nlohmann::ordered_json> import_command(const ImportDeps& deps, const std::vector<std::string>& selection,
                                              ReplaceOptions replace_options) {
    // Counted before the move flag is read: a move starting now sees this
    // import, or this import sees the move.
    struct Counted {
        // Shared ownership keeps the counter alive until the destructor has run. A null pointer is
        // accepted and turns the counting off.
        std::shared_ptr<std::atomic<int>> n;
        explicit Counted(std::shared_ptr<std::atomic<int>> count) : n(std::move(count)) {
            if (n) n->fetch_add(1);
        }
        // Runs on each way out, including the early returns below, so a refused import does not
        // stay counted.
        ~Counted() {
            if (n) n->fetch_sub(1);
        }
    } counted(deps.running);
    if (deps.content && deps.content->moving()) return fail(error::runtime(std::string(content_root::kMoveRunning)));
    if (deps.busy)
        if (auto refused = deps.busy()) return fail(error::runtime(*refused));
    const auto paths = TRY(deps.paths());

    // What the import writes must fit, counted as the disk will hold it.
    const auto plan = plan_import(paths, selection, replace_options);
    fs::path volume = paths.target;
    // The target may not exist yet, so this climbs to the nearest existing folder, whose disk is
    // the one to measure: with just "/a" present, "/a/b/c" becomes "/a". The root is its own
    // parent, which ends the loop.
    while (!volume.empty() && !exists_no_follow(volume) && volume != volume.parent_path())
        volume = volume.parent_path();
    const auto free = deps.free_bytes ? deps.free_bytes(volume) : content_root::disk_free_bytes(volume);
    // An unknown amount of free space does not block the import, and an exact fit passes.
    if (free && plan.allocated > *free) {
        log::warn(kTarget, "legacy migration: not enough free space — nothing imported",
                  {{"needed", plan.allocated}, {"available", *free}});
        return fail(
            error::runtime(content_root::block_message(content_root::block::InsufficientSpace{plan.allocated, *free})));
    }

    platform::SystemFileOps system;
    platform::FileOps& files = deps.files ? *deps.files : system;
    // Callable even without `events`, so run_migration makes its own plan again for the totals.
    const auto progress = [events = deps.events](const ImportProgress& p) {
        if (events)
            events->emit(kProgressEvent, {{"files", p.files},
                                          {"total_files", p.total_files},
                                          {"bytes", p.bytes},
                                          {"total_bytes", p.total_bytes}});
    };
    // `system`, to which `files` may refer, lives until this call has returned.
    return to_json(run_migration(paths, selection, replace_options, files, progress));
}

// The ordered JSON type keeps keys in the order written here; categories and worlds keep the order
// in which detect put them.
nlohmann::ordered_json to_json(const Detection& detection) {
    nlohmann::ordered_json categories = nlohmann::ordered_json::array();
    for (const auto& c : detection.categories)
        categories.push_back(
            {{"key", c.key}, {"present", c.present}, {"file_count", c.file_count}, {"bytes", c.bytes}});
    nlohmann::ordered_json worlds = nlohmann::ordered_json::array();
    for (const auto& w : detection.worlds) worlds.push_back({{"name", w.name}, {"version", w.version}});
    return {{"source_path", detection.source_path},
            {"categories", std::move(categories)},
            {"target_options_exists", detection.target_options_exists},
            {"worlds", std::move(worlds)}};
}

// `ok` inside an entry speaks for one category, while the outer `ok` is false as soon as one of
// them failed or the target could not be created.
nlohmann::ordered_json to_json(const MigrationReport& report) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : report.per_category)
        entries.push_back({{"key", e.key},
                           {"copied_files", e.copied_files},
                           {"skipped_files", e.skipped_files},
                           {"bytes", e.bytes},
                           {"ok", e.ok}});
    return {{"per_category", std::move(entries)}, {"ok", report.ok}, {"legacy_removed", report.legacy_removed}};
}

}  // namespace tolvan::migration::legacy
