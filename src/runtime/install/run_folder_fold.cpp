/*
 * Moves the regular files of a run folder into the matching channel folder one by one, and deletes
 * the run folder once nothing is left unresolved. Both public entry points work out the folder
 * pair and end in the same routine; one takes the channel lock itself, the other checks the guard
 * it was given. That routine lists the files, lets a resolver decide each one and counts the
 * outcomes. The failed count alone decides whether the run folder goes, so a step that leaves a
 * file behind has to report failure.
 */
#include "runtime/install/run_folder_fold.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "migration/file_moves.hpp"
#include "runtime/install/path_rules.hpp"

namespace tolvan::runtime::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

enum class Resolution { Moved, Failed };

// Follows links, so a link whose target is missing counts as absent, and so does a path whose
// status cannot be read.
bool exists_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

bool is_regular_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

// Device and inode together identify a file. A failed stat counts as "different", which sends the
// pair on to the content comparison instead of deleting a name.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A comparison that fails counts as "different": the copy is then set aside rather than deleted.
bool identical(const fs::path& a, const fs::path& b) {
    auto same = migration::same_content(a, b);
    return same && *same;
}

class FileResolver {
public:
    FileResolver(platform::FileOps& files) : m_files(files) {}

    // Settles one file of the run folder. Moved means that the source name needs no more work,
    // whether it was moved, deleted as a duplicate, set aside or already gone; Failed makes the
    // caller keep the run folder.
    Resolution resolve(const fs::path& src, const fs::path& dst, const std::string& rel) {
        std::error_code ec;
        fs::create_directories(dst.parent_path(), ec);
        if (ec) {
            log::warn(kTarget, "reverse-migration: create parent échoué",
                      {{"dst", dst.string()}, {"error", ec.message()}});
            return Resolution::Failed;
        }
        if (!exists_follow(dst)) return move(src, dst);
        // The list was made before the moves began, so a source may have vanished since; nothing
        // is left to do for it.
        if (!exists_follow(src)) return Resolution::Moved;
        if (same_file(src, dst)) return remove_source(src);

        const std::string n = normalize_rel_path(rel);
        // A folder or a link in the channel folder is never displaced by a file.
        if (is_player_state_path(rel) || n.starts_with("config/") || !is_regular_no_follow(dst)) {
            // The channel folder's copy wins; a different run-folder copy is kept aside.
            if (identical(src, dst)) return remove_source(src);
            // Here the source is the losing copy, so it goes to the aside name and the channel
            // folder's file is not touched.
            const fs::path aside = migration::conflict_aside_path(dst);
            if (move(src, aside) == Resolution::Failed) return Resolution::Failed;
            log::warn(kTarget, "reverse-migration: copie en conflit mise de côté (copie du dossier canal conservée)",
                      {{"kept", dst.string()}, {"aside", aside.string()}});
            return Resolution::Moved;
        }
        // The run folder's copy wins; a different channel copy is kept aside first.
        if (!identical(src, dst)) {
            // The channel copy must leave its name before the source takes it. If that fails, the
            // method returns before touching the source. Identical copies skip this step, since
            // there is nothing to preserve.
            const fs::path aside = migration::conflict_aside_path(dst);
            const auto set_aside = migration::move_file(m_files, dst, aside);
            if (set_aside.status != migration::MoveStatus::Moved) {
                log::warn(kTarget, "reverse-migration: move fichier échoué (source conservée côté run-dir)",
                          {{"src", dst.string()}, {"dst", aside.string()}, {"error", describe(set_aside)}});
                return Resolution::Failed;
            }
            log::warn(kTarget, "reverse-migration: copie en conflit mise de côté (copie du run-dir retenue)",
                      {{"kept", src.string()}, {"aside", aside.string()}});
        }
        return move(src, dst);
    }

private:
    static std::string describe(const migration::MoveReport& report) {
        return report.error ? report.error->display() : std::string("unknown");
    }

    // A failed deletion is reported as Failed although the content is already in the channel
    // folder: the run folder then stays and the next fold meets the same pair again.
    Resolution remove_source(const fs::path& src) {
        return m_files.remove_file(src) ? Resolution::Moved : Resolution::Failed;
    }

    Resolution move(const fs::path& src, const fs::path& dst) {
        const auto moved = migration::move_file(m_files, src, dst);
        switch (moved.status) {
            case migration::MoveStatus::Moved: return Resolution::Moved;
            // Counts as a failure without a warning from here; the caller's summary still includes
            // it.
            case migration::MoveStatus::SourceLeft: return Resolution::Failed;
            case migration::MoveStatus::NotPlaced: break;
        }
        log::warn(kTarget, "reverse-migration: move fichier échoué (source conservée côté run-dir)",
                  {{"src", src.string()}, {"dst", dst.string()}, {"error", describe(moved)}});
        return Resolution::Failed;
    }

    platform::FileOps& m_files;
};

}  // namespace

Result<CollectedFiles> collect_files(const fs::path& dir) {
    CollectedFiles out;
    // Shared by the walk, for each place it cannot read, and by the code below, for a walk that
    // fails as a whole.
    const auto unlisted = [&out](const fs::path& path, int error) {
        log::warn(kTarget, "strict cleanup: read_dir failed",
                  {{"dir", path.string()}, {"error", std::generic_category().message(error)}});
        ++out.unlisted_dirs;
    };
    auto walked = walk_beneath(
        dir, dir,
        [&out](const WalkEntry& entry) {
            if (S_ISREG(entry.status.st_mode)) out.files.push_back(entry.path);
            return WalkStep::Continue;
        },
        unlisted);
    // A walk that fails outright becomes one more unlisted folder, not an error, so the caller
    // sees a count above zero and keeps the folder. EIO fills in when the error carries no system
    // number.
    if (!walked) {
        const auto* io = walked.error().as<errors::Io>();
        unlisted(dir, io && io->failure.os_error ? *io->failure.os_error : EIO);
    }
    return out;
}

fs::path RunFolderFold::run_folder(std::string_view slug, std::string_view channel) const {
    return m_content.default_root() / "runs" / std::string(slug) / std::string(channel);
}

std::optional<RunFolderFold::Folders> RunFolderFold::folders_to_fold(std::string_view slug,
                                                                     std::string_view channel) const {
    // Both names become path components below, so they are checked before any path is built from
    // them.
    if (!check_component("slug", slug) || !check_component("channel", channel)) return std::nullopt;
    fs::path run = run_folder(slug, channel);
    std::error_code ec;
    if (!fs::exists(run, ec) || ec) return std::nullopt;
    auto channel_dir = game_dir(m_content, slug, channel);
    if (!channel_dir) return std::nullopt;
    return Folders{std::move(run), std::move(*channel_dir)};
}

void RunFolderFold::reverse_migrate_config(std::string_view slug, std::string_view channel) {
    const auto folders = folders_to_fold(slug, channel);
    if (!folders) return;
    // The folder pair was computed before this lock was taken, which may have meant waiting for
    // another holder; fold_locked therefore looks for the run folder again. The guard lives until
    // the fold has returned.
    auto guard = m_locks.lock(folders->channel_dir);
    if (!guard) return;
    fold_locked(slug, channel, folders->run, folders->channel_dir);
}

void RunFolderFold::reverse_migrate_config(std::string_view slug, std::string_view channel, const ChannelGuard& held) {
    const auto folders = folders_to_fold(slug, channel);
    if (!folders) return;
    if (!held.covers(folders->channel_dir)) {
        // Working without the channel's lock could race an install: leave the run folder for a later caller.
        log::error(kTarget, "reverse-migration: verrou du canal non détenu — repli reporté",
                   {{"channel_dir", folders->channel_dir.string()}});
        return;
    }
    fold_locked(slug, channel, folders->run, folders->channel_dir);
}

void RunFolderFold::fold_locked(std::string_view slug, std::string_view channel, const fs::path& run,
                                const fs::path& channel_dir) {
    std::error_code ec;
    if (!fs::exists(run, ec) || ec) return;  // another caller folded it meanwhile
    fs::create_directories(channel_dir, ec);
    if (ec) {
        log::warn(kTarget, "reverse-migration: create dossier canal échoué (abort, retry prochain install)",
                  {{"error", ec.message()}, {"channel_dir", channel_dir.string()}});
        return;
    }
    // The whole list is collected before the first move, so moving files cannot disturb the walk.
    auto walk = collect_files(run);
    if (!walk) {
        log::warn(kTarget, "reverse-migration: walk run-dir échoué (abort)",
                  {{"error", walk.error().display()}, {"run", run.string()}});
        return;
    }
    // Starts from the unreadable places: with 10 files moved and 1 folder unlisted, failed is 1
    // and the run folder stays.
    std::uint64_t failed = walk->unlisted_dirs;
    std::uint64_t moved = 0;
    FileResolver resolver(m_files);
    for (const auto& src : walk->files) {
        // The path below the run folder is kept: "<run>/config/a.txt" gives "config/a.txt", which
        // lands at "<channel_dir>/config/a.txt".
        const fs::path rel = src.lexically_relative(run);
        const auto outcome = resolver.resolve(src, channel_dir / rel, rel.generic_string());
        (outcome == Resolution::Moved ? moved : failed) += 1;
    }
    const std::string slug_text(slug);
    const std::string channel_text(channel);
    if (failed != 0) {
        log::warn(kTarget,
                  "reverse-migration: " + std::to_string(failed) +
                      " fichier(s) non déplacé(s) — run-dir CONSERVÉ (data-safe, retry)",
                  {{"slug", slug_text}, {"channel", channel_text}, {"moved", moved}, {"failed", failed}});
        return;
    }
    // Reached only with failed at 0, so each collected file has been resolved. An error here is
    // logged but does not undo the fold.
    fs::remove_all(run, ec);
    if (ec)
        log::warn(kTarget, "reverse-migration: suppression run-dir vidé échouée (dossiers vides résiduels, inoffensif)",
                  {{"error", ec.message()}, {"run", run.string()}});
    std::error_code ignored;
    fs::remove(run.parent_path(), ignored);  // runs/<slug>, only when empty
    log::info(kTarget, "reverse-migration: run-dir thin résorbé dans le dossier canal (retour CAS-only)",
              {{"slug", slug_text}, {"channel", channel_text}, {"moved", moved}});
}

}  // namespace tolvan::runtime::install
