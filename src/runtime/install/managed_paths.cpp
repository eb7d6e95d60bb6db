#include "runtime/install/managed_paths.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/paths.hpp"

namespace tolvan::runtime::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

// True when `path` lies strictly inside `root` (whole components).
bool strictly_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end() && !p->empty();
}

void remove_empty_parent(const fs::path& file, const fs::path& canonical_root) {
    if (!file.has_parent_path()) return;
    const fs::path parent = file.parent_path();
    const fs::path canonical = canonicalize_or_keep(parent);
    if (!strictly_inside(canonical, canonical_root)) return;
    std::error_code ec;
    fs::remove(parent, ec);  // succeeds only on an empty folder; anything else is left alone
}

enum class Probe { Missing, File, NotFile, LinkedParent };

// What `relative` names below the channel folder, never through a link: a
// player's linked shaderpacks folder holds files of other games or folders.
Probe probe(const fs::path& channel_dir, const std::string& relative) {
    const auto found = stat_beneath(channel_dir, relative);
    if (!found) return Probe::LinkedParent;
    if (!*found) return Probe::Missing;
    if (S_ISLNK((*found)->st_mode)) {
        // A link in the last place counts as what it names (a link to a folder
        // is no file), and is removed as a link, what it names untouched.
        struct stat target {};
        if (::stat((channel_dir / relative).c_str(), &target) != 0) return Probe::Missing;
        return S_ISREG(target.st_mode) ? Probe::File : Probe::NotFile;
    }
    return S_ISREG((*found)->st_mode) ? Probe::File : Probe::NotFile;
}

// Removes the file `relative` names below the channel folder; the error text
// when it could not.
std::optional<std::string> remove_file_beneath(const fs::path& channel_dir, const std::string& relative) {
    const auto removed = remove_beneath(channel_dir, relative);
    if (!removed) return removed.error().display();
    if (!*removed) return std::string("not removed");
    return std::nullopt;
}

// What one list of removals logs, in its own words, for each outcome.
struct RemovalTexts {
    const char* unsafe;
    const char* linked;
    const char* not_file;
    const char* failed;
    const char* removed;
};

constexpr RemovalTexts kObsoleteTexts{
    "managed_paths: chemin invalide rejeté par safe_join — skip",
    "managed_paths: chemin passant par un lien — skip",
    "managed_paths: la cible n'est pas un fichier — skip",
    "managed_paths: remove_file échoué (best-effort) — skip",
    "managed_paths: fichier de build obsolète retiré",
};
constexpr RemovalTexts kDeletionTexts{
    "manifest.deletions: unsafe path rejected — skipping",
    "manifest.deletions: path goes through a link — skipping",
    "manifest.deletions: target exists but is not a file — skipping",
    "manifest.deletions: remove_file failed (best-effort) — continuing",
    "manifest.deletions: removed file",
};

// Removes the file a list names below the channel folder, never through a
// link, and then its folder when that is left empty; the removed file's path,
// or nothing when the entry is unsafe, missing, not a file or not removed.
std::optional<fs::path> remove_listed_file(const fs::path& channel_dir, const fs::path& canonical_root,
                                           const std::string& entry, const RemovalTexts& texts) {
    auto joined = safe_join(channel_dir, entry);
    if (!joined) {
        log::warn(kTarget, texts.unsafe, {{"path", entry}, {"error", joined.error().display()}});
        return std::nullopt;
    }
    const std::string relative = *safe_relative(entry);
    const auto kind = probe(channel_dir, relative);
    if (kind == Probe::Missing) return std::nullopt;
    if (kind == Probe::LinkedParent) {
        log::warn(kTarget, texts.linked, {{"path", joined->string()}});
        return std::nullopt;
    }
    if (kind == Probe::NotFile) {
        log::warn(kTarget, texts.not_file, {{"path", joined->string()}});
        return std::nullopt;
    }
    if (const auto failed = remove_file_beneath(channel_dir, relative)) {
        log::warn(kTarget, texts.failed, {{"path", joined->string()}, {"error", *failed}});
        return std::nullopt;
    }
    log::info(kTarget, texts.removed, {{"path", joined->string()}});
    remove_empty_parent(*joined, canonical_root);
    return std::move(*joined);
}

}  // namespace

namespace {

template <typename Take>
void for_each_managed_path(const manifest::VersionManifest& manifest, const HostPlatform& host, Take&& take) {
    if (manifest.client_jar) take(manifest.client_jar->path);
    for (const auto& lib : manifest.libraries)
        if (!is_foreign_native(lib.path, lib.natives, host)) take(lib.path);
    for (const auto& mod : manifest.mods) take(mod.path);
}

}  // namespace

std::vector<std::string> build_managed_paths(const manifest::VersionManifest& manifest, const HostPlatform& host) {
    std::vector<std::string> paths;
    paths.reserve(1 + manifest.libraries.size() + manifest.mods.size());
    for_each_managed_path(manifest, host, [&](const std::string& path) { paths.push_back(path); });
    return paths;
}

bool are_managed_paths(const std::vector<std::string>& paths, const manifest::VersionManifest& manifest,
                       const HostPlatform& host) {
    std::size_t next = 0;
    bool same = true;
    for_each_managed_path(manifest, host, [&](const std::string& path) {
        same = same && next < paths.size() && paths[next] == path;
        ++next;
    });
    return same && next == paths.size();
}

std::uint64_t remove_obsolete_managed_paths(const fs::path& channel_dir, const std::vector<std::string>& previous,
                                            const std::vector<std::string>& current) {
    // The same build again (a re-check): nothing to compare path by path.
    if (previous.empty() || previous == current) return 0;
    const std::unordered_set<std::string> keep(current.begin(), current.end());
    const fs::path root = canonicalize_or_keep(channel_dir);
    std::uint64_t count = 0;
    for (const auto& entry : previous) {
        if (keep.contains(entry)) continue;
        if (is_protected_player_state(entry)) {
            log::info(kTarget, "managed_paths: player-state path — preserved (never removed)", {{"path", entry}});
            continue;
        }
        if (remove_listed_file(channel_dir, root, entry, kObsoleteTexts)) ++count;
    }
    return count;
}

std::vector<fs::path> apply_manifest_deletions(const fs::path& channel_dir, const std::vector<std::string>& deletions) {
    const fs::path root = canonicalize_or_keep(channel_dir);
    std::vector<fs::path> removed;
    for (const auto& entry : deletions)
        if (auto gone = remove_listed_file(channel_dir, root, entry, kDeletionTexts))
            removed.push_back(std::move(*gone));
    log::info(kTarget, "manifest.deletions applied: " + std::to_string(removed.size()) + " file(s)",
              {{"count", removed.size()}});
    return removed;
}

std::vector<std::string> replace_linked_folders(const fs::path& channel_dir, const PathViews& targets) {
    // Every folder on the way, shallow ones first (then in byte order): a
    // replaced folder is empty, so nothing below it is looked at again. The
    // folders are views of the targets' own texts, each kept once: most
    // files share their folder with many others.
    std::unordered_set<std::string_view> folders{"natives"};
    folders.reserve(targets.size() / 8 + 16);
    for (const auto target : targets)
        for (auto slash = target.find('/'); slash != std::string_view::npos; slash = target.find('/', slash + 1))
            folders.insert(target.substr(0, slash));
    std::vector<std::pair<std::ptrdiff_t, std::string_view>> by_depth;
    by_depth.reserve(folders.size());
    for (const auto folder : folders) by_depth.emplace_back(std::count(folder.begin(), folder.end(), '/'), folder);
    std::sort(by_depth.begin(), by_depth.end());
    std::vector<std::string> ordered;
    ordered.reserve(by_depth.size());
    for (const auto& [depth, folder] : by_depth) ordered.emplace_back(folder);
    std::vector<std::string> replaced;
    for (const auto& folder : ordered) {
        const bool below_replaced = std::any_of(replaced.begin(), replaced.end(), [&](const std::string& done) {
            return folder.size() > done.size() && folder.starts_with(done) && folder[done.size()] == '/';
        });
        if (below_replaced) continue;
        const fs::path path = channel_dir / folder;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) continue;
        const auto target = fs::read_symlink(path, ec);
        const std::string pointed = ec ? std::string() : target.string();
        if (!fs::remove(path, ec) || ec || !fs::create_directory(path, ec) || ec) {
            log::warn(kTarget, "install: dossier lié non remplacé — les écritures en dessous échoueront",
                      {{"path", log::escape_control(path.string())}, {"error", ec.message()}});
            continue;
        }
        log::warn(kTarget,
                  "install: dossier du jeu lié ailleurs remplacé par un vrai dossier — rien n'est écrit à travers "
                  "le lien, les fichiers de sa cible restent où ils sont",
                  {{"path", log::escape_control(path.string())}, {"cible", log::escape_control(pointed)}});
        replaced.push_back(folder);
    }
    return replaced;
}

}  // namespace tolvan::runtime::install
