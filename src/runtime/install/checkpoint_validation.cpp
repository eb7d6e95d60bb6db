#include "runtime/install/checkpoint_validation.hpp"

#include <map>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/entry_class.hpp"

namespace tolvan::runtime::install {

namespace {

constexpr const char* kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

// Existence tests of many files in few folders: each folder is opened once
// and its files are looked up by name in it, which spares the walk down the
// whole path for every file. A file exists as `fs::exists` has it (links
// followed); any doubt answers false.
class ExistenceProbe {
public:
    ExistenceProbe(const fs::path& channel_dir, ListedFiles listed)
        : m_base(channel_dir.native() + "/"), m_listed(listed) {}
    ExistenceProbe(const ExistenceProbe&) = delete;
    ExistenceProbe& operator=(const ExistenceProbe&) = delete;
    ~ExistenceProbe() { close_all(); }
    // `target`: the file's path as the listing's targets have it; `rel`: the
    // same path as checked, relative to the channel folder. A target found
    // as a regular file is the file `rel` names (its text only adds "."
    // steps and separators).
    // With `size`, the file must also hold that many bytes: a power cut
    // leaves a name whose content never reached the disk empty or short,
    // and the listing cannot tell.
    bool exists(std::string_view target, std::string_view rel, std::optional<std::uint64_t> size = std::nullopt) {
        if (!size && m_listed.missing && (m_listed.missing->empty() || !m_listed.missing->contains(target)))
            return true;
        m_text.assign(m_base);
        m_text += rel;
        const std::string& text = m_text;
        const auto slash = text.rfind('/');
        if (slash == std::string::npos || slash + 1 == text.size()) return exists_by_path(text, size);
        const std::string_view folder(text.data(), slash == 0 ? 1 : slash);
        auto it = m_folders.find(folder);
        if (it == m_folders.end()) {
            // Bounded, so a build of very many folders never holds the
            // descriptors that downloads running meanwhile need.
            if (m_folders.size() >= kMaxFolders) close_all();
            const std::string name(folder);
            const int fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            it = m_folders.emplace(name, fd).first;
        }
        if (it->second < 0) return exists_by_path(text, size);
        struct stat st {};
        if (::fstatat(it->second, text.c_str() + slash + 1, &st, 0) != 0) return false;
        return !size || static_cast<std::uint64_t>(st.st_size) == *size;
    }

private:
    // The 256 folders of the asset objects fit.
    static constexpr std::size_t kMaxFolders = 320;

    void close_all() {
        for (const auto& [folder, fd] : m_folders)
            if (fd >= 0) ::close(fd);
        m_folders.clear();
    }
    static bool exists_by_path(const std::string& path, std::optional<std::uint64_t> size) {
        std::error_code ec;
        if (!fs::exists(path, ec) || ec) return false;
        return !size || (fs::file_size(path, ec) == *size && !ec);
    }
    std::string m_base;
    std::string m_text;  // the path looked up, one buffer for every file
    ListedFiles m_listed;
    std::map<std::string, int, std::less<>> m_folders;
};

bool is_on_disk(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// A size the manifest states; none for an unstated one (0 included, which
// older manifests write for "unknown").
std::optional<std::uint64_t> stated_size(std::uint64_t size) {
    return size > 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
}

bool has_size(const fs::path& path, std::optional<std::uint64_t> size) {
    if (!size) return true;
    std::error_code ec;
    const auto on_disk = fs::file_size(path, ec);
    return !ec && on_disk == *size;
}

bool check_client_jar(const fs::path& dir, const manifest::VersionManifest& m, const PathSet& seeds,
                      const HostPlatform& host) {
    if (!m.client_jar || classify_entry_path(m.client_jar->path, std::nullopt, seeds, host) != EntryClass::Managed)
        return true;
    const auto& path = m.client_jar->path;
    auto joined = safe_join(dir, path);
    if (!joined) {
        log::warn(kTarget, "checkpoint: client_jar path unsafe — invalidating", {{"path", path}});
        return false;
    }
    if (!is_on_disk(*joined)) {
        log::warn(kTarget, "checkpoint: client_jar missing on disk — invalidating", {{"path", path}});
        return false;
    }
    if (!has_size(*joined, stated_size(m.client_jar->size.value_or(0)))) {
        log::warn(kTarget, "checkpoint: client_jar size differs from the manifest — invalidating", {{"path", path}});
        return false;
    }
    return true;
}

bool check_libraries(const fs::path& dir, const manifest::VersionManifest& m, const PathSet& seeds,
                     const HostPlatform& host, ListedFiles listed) {
    // The channel folder is a checked base: each path is checked and looked
    // up as text, without building and normalising a path object per file.
    ExistenceProbe probe(dir, listed);
    std::string joined;  // one buffer for every library
    for (const auto& lib : m.libraries) {
        if (classify_entry_path(lib.path, lib.natives, seeds, host) != EntryClass::Managed) continue;
        if (!safe_relative(lib.path, joined)) {
            log::warn(kTarget, "checkpoint: library path unsafe — invalidating", {{"path", lib.path}});
            return false;
        }
        if (is_config_path(lib.path)) {
            // The player may edit or remove a configuration file; an empty
            // one where the build's has bytes is what a power cut leaves.
            if (is_emptied(dir / joined, lib.size)) {
                log::warn(kTarget, "checkpoint: config file emptied on disk — invalidating", {{"path", lib.path}});
                return false;
            }
            continue;
        }
        if (!probe.exists(NormalizedPath(lib.path).view(), joined, stated_size(lib.size))) {
            log::warn(kTarget, "checkpoint: expected library missing on disk — invalidating", {{"path", lib.path}});
            return false;
        }
    }
    return true;
}

bool check_mods(const fs::path& dir, const manifest::VersionManifest& m, const PathSet& seeds,
                const HostPlatform& host) {
    for (const auto& mod : m.mods) {
        if (classify_entry_path(mod.path, std::nullopt, seeds, host) != EntryClass::Managed) continue;
        auto joined = safe_join(dir, mod.path);
        if (!joined) {
            log::warn(kTarget, "checkpoint: mod path unsafe — invalidating", {{"path", mod.path}, {"mod_id", mod.id}});
            return false;
        }
        if (!is_on_disk(*joined)) {
            log::warn(kTarget, "checkpoint: expected mod missing on disk — invalidating",
                      {{"path", mod.path}, {"mod_id", mod.id}});
            return false;
        }
        const std::string expected(trim_ascii(mod.sha256));
        if (expected.empty()) continue;
        auto digest = sha256_file_hex(*joined);
        if (!digest) {
            log::warn(kTarget, "checkpoint: lecture impossible pour vérifier un mod — on ne conclut pas",
                      {{"path", mod.path}, {"mod_id", mod.id}, {"error", digest.error().display()}});
            continue;
        }
        if (!iequals_ascii(*digest, expected)) {
            log::warn(kTarget,
                      "checkpoint: mod au contenu divergent du manifeste signé — invalidation (le nom d'un mod "
                      "déclaré n'est pas un laissez-passer)",
                      {{"path", mod.path}, {"mod_id", mod.id}, {"attendu", mod.sha256}, {"disque", *digest}});
            return false;
        }
    }
    return true;
}

bool check_assets(const fs::path& dir, const manifest::VersionManifest& m, ListedFiles listed,
                  const AssetIndex* read_index) {
    if (!m.assets) return true;
    const auto& index_path = m.assets->index_path;
    auto joined = safe_join(dir, index_path);
    if (!joined) {
        log::warn(kTarget, "checkpoint: assets index path unsafe — invalidating", {{"path", index_path}});
        return false;
    }
    std::optional<AssetIndex> parsed;
    if (!read_index) {
        auto text = read_whole_file(*joined, kMaxRecordBytes, Links::Follow);
        if (!text) {
            log::warn(kTarget, "checkpoint: assets index missing/unreadable on disk — invalidating",
                      {{"path", index_path}});
            return false;
        }
        auto index = parse_asset_index(*text);
        if (!index) {
            log::warn(kTarget, "checkpoint: assets index parse failed — invalidating",
                      {{"error", index.error().display()}, {"path", index_path}});
            return false;
        }
        parsed = std::move(*index);
        read_index = &*parsed;
    }
    // The listing's targets hold the objects of the index it was given only.
    ExistenceProbe probe(dir, parsed ? ListedFiles{} : listed);
    std::string object_path;  // one buffer for every object
    for (const auto& [name, object] : read_index->objects) {
        if (!is_hex_hash(object.hash)) {
            log::warn(kTarget, "checkpoint: asset hash not hex — invalidating",
                      {{"asset", name}, {"hash", object.hash}});
            return false;
        }
        if (object.hash.size() == 1) {
            log::warn(kTarget, "checkpoint: asset hash too short — invalidating",
                      {{"asset", name}, {"hash", object.hash}});
            return false;
        }
        // A hex name of two characters or more: "<first two>/<hash>" needs no further check.
        object_path.clear();
        append_asset_object_channel_path(object_path, object.hash);
        if (!probe.exists(object_path, object_path, object.size)) {
            log::warn(kTarget, "checkpoint: asset object missing on disk — invalidating",
                      {{"asset", name}, {"path", (dir / object_path).string()}});
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_emptied(const fs::path& file, std::uint64_t stated_size) {
    if (stated_size == 0) return false;
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    return !ec && fs::is_regular_file(status) && fs::file_size(file, ec) == 0 && !ec;
}

bool checkpoint_identity_matches(const InstallCheckpoint& c, const manifest::VersionManifest& m) {
    return c.schema == kCheckpointSchema && c.game == m.game && c.version == m.version &&
           c.released_at == m.released_at && c.channel && *c.channel == m.branch;
}

bool validate_checkpoint(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                         const RefusedFiles& refused, const HostPlatform& host, ListedFiles listed,
                         const AssetIndex* index) {
    if (refused.any_under(channel_dir)) {
        log::warn(kTarget, "checkpoint: fichier refusé au lancement à reposer — invalidation",
                  {{"root", channel_dir.string()}});
        return false;
    }
    const PathSet seeds = normalized_path_set(manifest.seeds);
    return check_client_jar(channel_dir, manifest, seeds, host) &&
           check_libraries(channel_dir, manifest, seeds, host, listed) &&
           check_mods(channel_dir, manifest, seeds, host) && check_assets(channel_dir, manifest, listed, index);
}

bool checkpoint_is_current(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                           const RefusedFiles& refused, const HostPlatform& host) {
    auto checkpoint = read_install_checkpoint(channel_dir, CheckpointFiles::IdentityOnly);
    if (!checkpoint || !checkpoint_identity_matches(*checkpoint, manifest)) return false;
    return validate_checkpoint(channel_dir, manifest, refused, host);
}

bool checkpoint_matches_manifest(const fs::path& channel_dir, const manifest::VersionManifest& manifest,
                                 const RefusedFiles& refused, const HostPlatform& host) {
    return checkpoint_matches_manifest(channel_dir, read_install_checkpoint(channel_dir), manifest, refused, host);
}

bool checkpoint_matches_manifest(const fs::path& channel_dir, const std::optional<InstallCheckpoint>& checkpoint,
                                 const manifest::VersionManifest& manifest, const RefusedFiles& refused,
                                 const HostPlatform& host, ListedFiles listed, const AssetIndex* index) {
    if (!checkpoint) return false;
    const bool pinned = checkpoint_identity_matches(*checkpoint, manifest);
    log::info(kTarget, "install: identité du checkpoint comparée à celle du manifeste servi",
              {{"checkpoint_version", checkpoint->version},
               {"checkpoint_released_at", checkpoint->released_at},
               {"manifest_version", manifest.version},
               {"manifest_released_at", manifest.released_at},
               {"pinned", pinned}});
    if (!pinned) return false;
    return validate_checkpoint(channel_dir, manifest, refused, host, listed, index);
}

}  // namespace tolvan::runtime::install
