#include "runtime/install/leftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/folder_entries.hpp"
#include "core/log.hpp"
#include "core/no_follow.hpp"
#include "core/paths.hpp"
#include "core/staging_names.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/path_rules.hpp"
#include "store/store.hpp"

namespace tolvan::runtime::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "<digits>-<digits>", the pid and counter the writers append.
bool is_pid_counter(std::string_view text) {
    const auto dash = text.find('-');
    return dash != std::string_view::npos && all_digits(text.substr(0, dash)) && all_digits(text.substr(dash + 1));
}

// The text after the last occurrence of `infix`, when `name` has it after a non-empty stem.
std::optional<std::string_view> after_infix(std::string_view name, std::string_view infix) {
    const auto at = name.rfind(infix);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return name.substr(at + infix.size());
}

bool strip_suffix(std::string& text, std::string_view suffix) {
    if (text.size() <= suffix.size() || !text.ends_with(suffix)) return false;
    text.resize(text.size() - suffix.size());
    return true;
}

void remove_file_quietly(const fs::path& path, std::uint64_t& removed) {
    std::error_code ec;
    if (fs::remove(path, ec)) {
        ++removed;
        log::debug(kTarget, "leftovers: fichier temporaire retiré", {{"path", path.string()}});
    } else if (ec) {
        log::debug(kTarget, "leftovers: retrait impossible (prochain passage)",
                   {{"path", path.string()}, {"error", ec.message()}});
    }
}

// Whether `name` holds one of the names the writers stage under, each of
// which starts with a dot: a name without any, most of a build's, is none of
// them, without the rules below.
bool has_staging_name(std::string_view name) {
    constexpr std::string_view kStaged[] = {
        staging::kPartSuffix,    staging::kStoreDownloadSuffix, staging::kPatchSuffix,
        staging::kLinkCopyInfix, staging::kAdoptionExtension,   staging::kAtomicWriteInfix,
        staging::kReplaceInfix,  staging::kMoveInfix,           staging::kPackEntryInfix};
    static_assert(std::ranges::all_of(kStaged, [](std::string_view staged) { return staged.starts_with('.'); }));
    for (auto at = name.find('.'); at != std::string_view::npos; at = name.find('.', at + 1))
        if (std::ranges::any_of(kStaged, [&](std::string_view staged) { return name.substr(at).starts_with(staged); }))
            return true;
    return false;
}

}  // namespace

Leftover classify_channel_file(std::string_view rel) {
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (!has_staging_name(name)) return {};
    const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash + 1);
    if (after_infix(name, staging::kLinkCopyInfix)) return {LeftoverKind::Temporary, {}};
    if (name.size() > staging::kAdoptionExtension.size() && name.ends_with(staging::kAdoptionExtension))
        return {LeftoverKind::Temporary, {}};
    for (const auto infix : {staging::kMoveInfix, staging::kPackEntryInfix})
        if (const auto rest = after_infix(name, infix); rest && is_pid_counter(*rest))
            return {LeftoverKind::Temporary, {}};
    // A whole-file write's temporary; in the form earlier versions wrote, only
    // for the launcher's own files, as a player's "x.tmp-1-2" is no temporary of ours.
    if (atomic_temporary_writer(name) && (name.find(staging::kAtomicWriteInfix) != std::string_view::npos ||
                                          name.starts_with(staging::kLauncherFilePrefix)))
        return {LeftoverKind::Temporary, {}};
    std::string target(name);
    if (!strip_suffix(target, staging::kPartMarkerSuffix) && !strip_suffix(target, staging::kPartSuffix) &&
        !(target.ends_with(staging::kStoreDownloadSuffix) || target.ends_with(staging::kPatchSuffix)))
        return {};
    // "<name>.dl.part" and "<name>.dl" both stand for <name>.
    if (!strip_suffix(target, staging::kStoreDownloadSuffix)) strip_suffix(target, staging::kPatchSuffix);
    return {LeftoverKind::Partial, normalize_rel_path(std::string(folder) + target)};
}

bool is_store_temporary(std::string_view name) {
    if (const auto rest = after_infix(name, staging::kIngestInfix); rest && !rest->empty()) return true;
    // A download into the store: "<hash>.part" and its marker; "<hash>.dl",
    // its ".part" and marker, as earlier versions staged it.
    std::string target(name);
    const bool partial = strip_suffix(target, staging::kPartMarkerSuffix) || strip_suffix(target, staging::kPartSuffix);
    const bool staged = strip_suffix(target, staging::kStoreDownloadSuffix);
    return (partial || staged) && store::is_blob_name(target);
}

namespace {

// Calls `path` with each path of the build the manifest lists, as it writes
// it, and `object` with the hash of each object of `index` that has a path.
template <typename Path, typename Object>
void for_each_target(const manifest::VersionManifest& manifest, const AssetIndex* index, Path&& path, Object&& object) {
    if (manifest.client_jar) path(manifest.client_jar->path);
    for (const auto& library : manifest.libraries) path(library.path);
    for (const auto& mod : manifest.mods) path(mod.path);
    if (!manifest.assets) return;
    path(manifest.assets->index_path);
    if (index)
        for (const auto& [name, entry] : index->objects)
            if (is_hex_hash(entry.hash) && entry.hash.size() >= 2) object(entry.hash);
}

}  // namespace

std::optional<AssetIndex> read_channel_asset_index(const manifest::VersionManifest& manifest,
                                                   const fs::path& channel_dir) {
    if (!manifest.assets) return std::nullopt;
    auto index_file = safe_join(channel_dir, normalize_rel_path(manifest.assets->index_path));
    if (!index_file) return std::nullopt;
    auto text = read_whole_file(*index_file, kMaxRecordBytes, Links::Follow);
    if (!text) return std::nullopt;
    auto index = parse_asset_index(*text);
    if (!index) return std::nullopt;
    return std::move(*index);
}

PathViews current_target_views(const manifest::VersionManifest& manifest, const AssetIndex* index, std::string& texts,
                               std::pmr::memory_resource* memory) {
    // The texts are made first and viewed once complete, as growing moves them.
    texts.clear();
    std::vector<std::pair<std::size_t, std::size_t>> made;  // offset and size in `texts`
    const auto make = [&](const auto& append) {
        const std::size_t at = texts.size();
        append();
        made.emplace_back(at, texts.size() - at);
    };
    PathViews out(memory);
    out.reserve(3 + manifest.libraries.size() + manifest.mods.size() + (index ? index->objects.size() : 0));
    for_each_target(
        manifest, index,
        [&](std::string_view path) {
            if (is_normalized_rel_path(path)) out.insert(path);
            else make([&] { texts += normalize_rel_path(path); });
        },
        [&](std::string_view hash) { make([&] { append_asset_object_channel_path(texts, hash); }); });
    for (const auto& [at, size] : made) out.emplace(texts.data() + at, size);
    return out;
}

PathSet current_target_paths(const manifest::VersionManifest& manifest, const fs::path& channel_dir,
                             std::optional<AssetIndex>* index_out) {
    auto index = read_channel_asset_index(manifest, channel_dir);
    PathSet out = current_target_paths(manifest, index ? &*index : nullptr);
    if (index_out) *index_out = std::move(index);
    return out;
}

PathSet current_target_paths(const manifest::VersionManifest& manifest, const AssetIndex* index) {
    std::pmr::monotonic_buffer_resource memory;
    std::string texts;
    PathSet out;
    for (const auto path : current_target_views(manifest, index, texts, &memory)) out.emplace(path);
    return out;
}

PathSet checkpoint_target_paths(const InstallCheckpoint& checkpoint) {
    PathSet out;
    for (const auto& path : checkpoint.managed_paths) out.insert(normalize_rel_path(path));
    for (const auto& [path, entry] : checkpoint.files) out.insert(normalize_rel_path(path));
    return out;
}

namespace {

// `current_of` answers the build's paths (a set of texts or of views); the
// sweep asks for them only where it needs them: for every file when it lists
// `missing`, else for a file that looks like a leftover.
template <typename CurrentOf>
std::uint64_t sweep_channel(const fs::path& channel_dir, const CurrentOf& current_of, PartialDownloads partials,
                            PathViews* missing) {
    using Paths = std::remove_cvref_t<decltype(current_of())>;
    // Read with the listing's entry types and lookups relative to each folder:
    // a re-check sweeps every file of the build, and a full-path lstat of
    // each one cost more than the walk that lists them.
    std::uint64_t removed = 0;
    // The paths found, by address: each is found once, and few are missing,
    // so marking them costs less than a set of the found ones.
    std::vector<const typename Paths::value_type*> found;
    if (missing) found.reserve(current_of().size());
    std::vector<std::pair<fs::path, std::string>> stack{{channel_dir, std::string()}};
    std::string rel;  // one buffer for every file's path
    FolderEntries entries;
    while (!stack.empty()) {
        const auto [folder, prefix] = std::move(stack.back());
        stack.pop_back();
        // The channel folder itself may be reached through a link; a folder
        // inside it is entered only as the folder it was listed as.
        if (!entries.open_at(AT_FDCWD, folder.c_str(), !prefix.empty())) continue;
        const int fd = entries.fd();
        for (FolderEntries::Entry entry; entries.next(entry);) {
            const std::string_view name = entry.name;
            // Player-state names are top-level ones: below them nothing is entered.
            if (prefix.empty() && is_player_state_path(name)) continue;
            const unsigned char type = listed_type(fd, entry);
            if (type == DT_DIR) {
                stack.emplace_back(folder / name, prefix + std::string(name) + "/");
                continue;
            }
            if (type != DT_REG) continue;
            rel.assign(prefix);
            rel += name;
            if (missing) {
                const Paths& current = current_of();
                if (const auto it = current.find(rel); it != current.end()) {
                    found.push_back(&*it);
                    continue;
                }
            }
            // A file of the build is never a leftover, whatever its name; a
            // name without a staging mark, most of them, is none either.
            if (!has_staging_name(name)) continue;
            const auto leftover = classify_channel_file(rel);
            if (leftover.kind == LeftoverKind::None) continue;
            const Paths& current = current_of();
            if (!missing && current.contains(rel)) continue;
            const bool remove = leftover.kind == LeftoverKind::Temporary ||
                                (leftover.kind == LeftoverKind::Partial &&
                                 (partials == PartialDownloads::RemoveAll || !current.contains(leftover.target)));
            if (remove) remove_file_quietly(folder / name, removed);
        }
        entries.close();
    }
    if (missing) {
        const std::less<const typename Paths::value_type*> before;
        std::sort(found.begin(), found.end(), before);
        for (const auto& path : current_of())
            if (!std::binary_search(found.begin(), found.end(), &path, before)) missing->insert(path);
    }
    if (removed > 0)
        log::info(kTarget, "leftovers: fichiers temporaires d'une install interrompue retirés",
                  {{"channel", channel_dir.string()}, {"files", removed}});
    return removed;
}

}  // namespace

std::uint64_t sweep_channel_leftovers(const fs::path& channel_dir, const PathSet& current, PartialDownloads partials,
                                      PathViews* missing) {
    return sweep_channel(
        channel_dir, [&current]() -> const PathSet& { return current; }, partials, missing);
}

std::uint64_t sweep_channel_leftovers(const fs::path& channel_dir, const PathViews& current, PartialDownloads partials,
                                      PathViews* missing) {
    return sweep_channel(
        channel_dir, [&current]() -> const PathViews& { return current; }, partials, missing);
}

std::uint64_t sweep_channel_leftovers(const fs::path& channel_dir, const std::function<const PathViews&()>& current,
                                      PartialDownloads partials) {
    return sweep_channel(channel_dir, current, partials, nullptr);
}

fs::path pack_archive_path(const fs::path& channel_dir) {
    fs::path dir = channel_dir;
    if (!dir.has_filename()) dir = dir.parent_path();
    std::string name = dir.filename().string();
    if (name.empty()) name = "game";
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    return parent / (name + std::string(staging::kPackArchiveSuffix));
}

bool remove_pack_archive(const fs::path& channel_dir) {
    const fs::path archive = pack_archive_path(channel_dir);
    const std::string name = archive.filename().string();
    std::uint64_t removed = 0;
    for (const auto& path : {archive, archive.parent_path() / (name + std::string(staging::kPartSuffix)),
                             archive.parent_path() / (name + std::string(staging::kPartMarkerSuffix))}) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        // Only the launcher's own regular files: a folder of that name is not ours to remove.
        if (!ec && fs::is_regular_file(status)) remove_file_quietly(path, removed);
    }
    if (removed > 0) log::info(kTarget, "leftovers: archive pack orpheline retirée", {{"archive", archive.string()}});
    return removed > 0;
}

bool channel_folder_empty(const fs::path& channel_dir) {
    std::error_code ec;
    fs::directory_iterator it(channel_dir, ec);
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return true;
        if (!it->path().filename().string().starts_with(staging::kLauncherFilePrefix)) return false;
    }
    return true;
}

namespace {

// The temporaries of one blob folder, open in `entries`. Read with the
// listing and lookups relative to the folder: the folders hold every blob
// of the store, and a path and its parts built for each of them cost more
// than the listing.
void sweep_blob_folder(FolderEntries& entries, const fs::path& folder, std::int64_t now_ms, std::uint64_t& removed) {
    const int fd = entries.fd();
    std::string part;
    for (FolderEntries::Entry entry; entries.next(entry);) {
        const std::string_view name = entry.name;
        // A blob, most of what the folder holds, is the collection's to judge.
        // Every temporary's name has a dot, which no blob's has: a look for
        // it settles most names before a test of their every digit.
        if (name.find('.') == std::string_view::npos || store::is_blob_name(name) || !is_store_temporary(name))
            continue;
        // A marker whose part is gone guards nothing: a download writes its
        // marker before its first byte, and losing it only costs a resume.
        struct stat st {};
        if (name.ends_with(staging::kPartMarkerSuffix)) {
            part.assign(name.substr(0, name.size() - staging::kPartMarkerSuffix.size()));
            part += staging::kPartSuffix;
            if (::fstatat(fd, part.c_str(), &st, 0) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
                remove_file_quietly(folder / name, removed);
                continue;
            }
        }
        // An unreadable time may be a file being written right now: kept.
        if (::fstatat(fd, entry.c_name, &st, 0) != 0 || st.st_mtim.tv_sec < 0) continue;
        const std::int64_t mtime_ms =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        if (now_ms - mtime_ms < store::kCollectionGrace.count() * 1000) continue;
        remove_file_quietly(folder / name, removed);
    }
}

}  // namespace

std::uint64_t sweep_store_temporaries(const fs::path& store_root, const Clock& clock) {
    const fs::path blobs = store_root / "blobs";
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    std::uint64_t removed = 0;
    FolderEntries outer;
    if (!outer.open_at(AT_FDCWD, blobs.c_str(), false)) return 0;
    FolderEntries inner;
    for (FolderEntries::Entry entry; outer.next(entry);) {
        // A folder is entered only as the folder it was listed as, never through a link.
        if (listed_type(outer.fd(), entry) != DT_DIR) continue;
        if (!inner.open_at(outer.fd(), entry.c_name, true)) continue;
        sweep_blob_folder(inner, blobs / entry.name, now_ms, removed);
        inner.close();
    }
    if (removed > 0) log::info(kTarget, "leftovers: temporaires du store retirés", {{"files", removed}});
    return removed;
}

}  // namespace tolvan::runtime::install
