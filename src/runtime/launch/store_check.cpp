/*
 * Walks the manifest's declared files before a start, hashes each one on disk and puts absent or
 * altered content back from the blob store. The manifest is first flattened into one list, and
 * each managed entry then goes through the same steps: presence, hash, repair, second hash, and
 * finally removal and refusal. A file still wrong after repair is marked refused, its blob is
 * evicted and its refusal counted, in that order, before the player's message is chosen. The
 * refusal counts and refused marks come from the caller and outlive one check, so a later launch
 * can tell a repeated refusal from a first one.
 */
#include "runtime/launch/store_check.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "download/download.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/install/refused_file_removal.hpp"
#include "store/store.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

// One file to check, whichever manifest list it came from. `label` is the mod's id, or the path
// again for the client jar and libraries, and only feeds the log. `natives` is filled for
// libraries alone and is needed to classify the entry.
struct DeclaredEntry {
    std::string path;
    std::string sha256;
    std::string label;
    std::optional<std::string> natives;
};

// Mods come first, then the client jar, then the libraries, and the check stops at the first
// refusal, so this order decides which bad file the player hears about.
std::vector<DeclaredEntry> declared_entries(const manifest::VersionManifest& manifest) {
    const auto seeds = runtime::install::normalized_path_set(manifest.seeds);
    std::vector<DeclaredEntry> entries;
    auto add = [&](DeclaredEntry entry) {
        // Both sides are normalized, so a seed spelled differently from the entry's path is still
        // recognized and left out.
        if (seeds.contains(runtime::install::normalize_rel_path(entry.path))) return;
        entries.push_back(std::move(entry));
    };
    for (const auto& mod : manifest.mods) add({mod.path, mod.sha256, mod.id, std::nullopt});
    if (manifest.client_jar)
        add({manifest.client_jar->path, manifest.client_jar->sha256, manifest.client_jar->path, {}});
    for (const auto& lib : manifest.libraries) {
        const auto p = runtime::install::normalize_rel_path(lib.path);
        // The test uses the normalized path, but the entry keeps the manifest's own spelling,
        // which later serves as the refusal count's key and appears in messages. A library at
        // "libs/a.jar" is kept; one at "other/a.jar" is not checked here.
        if (p.starts_with("mods/") || p.starts_with("libs/") || p == "minecraft.jar")
            add({lib.path, lib.sha256, lib.path, lib.natives});
    }
    return entries;
}

// Puts the content `sha` back at `dest` from the store. A failure keeps its
// cause: a blob the store lacks, or the disk refusing the write.
Result<void> repair_from_store(const std::optional<fs::path>& store_root, const std::string& sha, const fs::path& dest,
                               Clock& clock) {
    // Having no store is reported as a missing file, which is_disk_failure does not take for a
    // disk fault, so the player is told to download again.
    if (!store_root) return fail(error::io_other("pas de magasin pour " + sha, std::errc::no_such_file_or_directory));
    store::BlobStore store(*store_root, clock);
    // The key is lower-cased here and again at eviction, so both address the same blob even when
    // the manifest writes its hash in capitals.
    TRY(store.ensure_from_store(ascii_lower(sha), dest));
    std::error_code ec;
    if (!fs::exists(dest, ec) || ec)
        return fail(error::io_other("absent après la repose: " + dest.string(), std::errc::no_such_file_or_directory));
    return {};
}

// The disk refused a write (full, read-only, failing): the player is told
// that, with the file named, rather than that the file is wrong. A blob the
// store lacks carries no system error and is no disk fault.
bool is_disk_failure(const LauncherError& e) {
    // Three conditions must hold: an Io error, a system code, and a code other than ENOENT. A full
    // disk (ENOSPC) passes; an error of another kind does not.
    const auto* io = e.as<errors::Io>();
    return io && io->failure.os_error && *io->failure.os_error != ENOENT;
}

std::string error_text(const LauncherError& e) { return e.display(); }

}  // namespace

std::uint32_t RefusalCounts::increment(const std::string& declared_path) {
    std::lock_guard lock(m_mutex);
    // A path not seen before starts at 0, so its first refusal returns 1.
    return ++m_counts[declared_path];
}

void RefusalCounts::reset(const std::string& declared_path) {
    std::lock_guard lock(m_mutex);
    m_counts.erase(declared_path);
}

std::uint32_t RefusalCounts::count(const std::string& declared_path) const {
    std::lock_guard lock(m_mutex);
    // Looks up with find rather than operator[], so asking about an unknown path adds no entry.
    const auto it = m_counts.find(declared_path);
    return it == m_counts.end() ? 0 : it->second;
}

std::string refused_file_message(std::string_view file_name, const LauncherError& failure) {
    const std::string access =
        "le système lui en refuse l'accès (antivirus, protection des dossiers ou droits du dossier)";
    const std::string busy = "il est ouvert par un autre programme (une partie encore lancée, ou un antivirus)";
    const std::string other = "le système a refusé de le retirer";
    std::string reason = other;
    std::string code;
    if (const auto* io = failure.as<errors::Io>()) {
        // Without a system code the error's kind stands in for it, since std::errc values equal
        // the errno constants. The kind can then choose the reason, but only a real system code is
        // shown: EACCES as a code gives the access text plus its number, as a kind the text alone.
        const int err = io->failure.os_error.value_or(static_cast<int>(io->failure.kind));
        if (err == EBUSY || err == ETXTBSY) reason = busy;
        else if (err == EACCES || err == EPERM || err == EROFS) reason = access;
        if (io->failure.os_error) code = fmt::format(" (code système {})", *io->failure.os_error);
    }
    return fmt::format(
        "Le fichier de jeu « {} » ne correspond pas à la version signée, et le launcher n'a pas pu le retirer : {}{}. "
        "Ferme le jeu s'il est encore ouvert, puis clique de nouveau sur « Jouer ». Si ça recommence, supprime ce "
        "fichier à la main : le launcher le retéléchargera.",
        file_name, reason, code);
}

Result<void> verify_declared_files(const manifest::VersionManifest& manifest, const fs::path& game_dir,
                                   StoreCheckServices services) {
    const auto store_root = runtime::install::store_root_for(game_dir);
    const auto seeds = runtime::install::normalized_path_set(manifest.seeds);
    for (const auto& entry : declared_entries(manifest)) {
        if (runtime::install::classify_entry_path(entry.path, entry.natives, seeds) !=
            runtime::install::EntryClass::Managed)
            continue;
        const std::string expected(trim_ascii(entry.sha256));
        if (expected.empty()) continue;
        auto joined = safe_join(game_dir, entry.path);
        if (!joined) continue;
        const fs::path& file = *joined;
        // For the log only: control characters in a manifest path must not disturb the log's
        // lines. The player's messages use the path as declared.
        const auto shown = log::escape_control(entry.path);
        std::error_code ec;
        const bool exists = fs::exists(file, ec);
        if (ec) continue;

        if (!exists) {
            auto repaired = repair_from_store(store_root, expected, file, services.clock);
            if (repaired) {
                log::warn(kTarget, "launch: mod declare ABSENT — repose depuis le magasin avant le demarrage",
                          {{"path", shown}});
                continue;
            }
            if (is_disk_failure(repaired.error())) {
                log::error(kTarget, "launch: mod declare ABSENT — repose impossible, le disque refuse l'ecriture",
                           {{"path", shown}, {"error", error_text(repaired.error())}});
                // The error is moved from here, so the log call above has to read it first.
                return fail(error::naming_file(std::move(repaired.error()), entry.path));
            }
            log::error(kTarget, "launch: mod declare ABSENT et irreparable — refus de lancer",
                       {{"path", shown}, {"mod_id", log::escape_control(entry.label)}});
            return fail(
                error::runtime(fmt::format("Le fichier de jeu « {} » est manquant. Clique de nouveau sur « Jouer "
                                           "» : le launcher va le retélécharger.",
                                           entry.path)));
        }

        // An unreadable file refuses at once, without repair, removal or counting: its content is
        // unknown, so nothing shows that it is wrong.
        auto hash = sha256_file_hex(file);
        if (!hash) {
            log::error(kTarget,
                       "launch: mod declare ILLISIBLE — refus (un fichier qu'on ne peut pas lire est un fichier qu'on "
                       "ne peut pas verifier)",
                       {{"path", shown}, {"error", error_text(hash.error())}});
            return fail(error::runtime(fmt::format(
                "Le fichier de jeu « {} » n'a pas pu être lu (antivirus, ou fichier encore ouvert par une partie "
                "précédente ?). Ferme le jeu, puis relance le launcher.",
                entry.path)));
        }
        if (iequals_ascii(*hash, expected)) {
            // A match ends the run of refusals: a file refused once, found right, then refused
            // again counts 1, not 2.
            services.refusal_counts.reset(entry.path);
            services.refused_files.remove(file);
            continue;
        }

        log::error(
            kTarget, "launch: mod declare au contenu divergent — reparation depuis le magasin",
            {{"path", shown}, {"mod_id", log::escape_control(entry.label)}, {"attendu", expected}, {"disque", *hash}});
        auto repaired = repair_from_store(store_root, expected, file, services.clock);
        if (repaired) {
            // A successful repair only says that a file was laid down. The second hash catches a
            // blob whose own content is wrong; in that case `repaired` still holds success, so the
            // disk-failure branch is passed over and the blob is evicted.
            auto again = sha256_file_hex(file);
            if (again && iequals_ascii(*again, expected)) {
                log::warn(kTarget, "launch: mod divergent REPARE depuis le magasin avant le demarrage",
                          {{"path", shown}});
                continue;
            }
        }

        // The result is kept rather than returned at once, so a file that could not be removed is
        // still marked refused, and its blob evicted and counted, before the launch is refused.
        auto removal = runtime::install::retirer_fichier_refuse(file, services.file_ops, services.clock);
        services.refused_files.add(file);
        if (!repaired && is_disk_failure(repaired.error())) {
            // The blob is sound and this launch is no new refusal of the file:
            // neither is evicted nor counted, and the disk is what the player
            // must see to.
            log::error(kTarget, "launch: mod divergent — reparation impossible, le disque refuse l'ecriture",
                       {{"path", shown}, {"error", error_text(repaired.error())}});
            return fail(error::naming_file(std::move(repaired.error()), entry.path));
        }
        if (store_root) {
            store::BlobStore store(*store_root, services.clock);
            // Without the eviction, the next launch's repair would take the same wrong content
            // from the store again.
            if (store.evict_blob(ascii_lower(expected))) {
                log::warn(
                    kTarget,
                    "launch: blob du magasin EVINCE — son contenu ne correspond pas a sa cle, il sera retelecharge",
                    {{"path", shown}, {"sha", expected}});
            }
        }
        const auto count = services.refusal_counts.increment(entry.path);
        // Comes before the count test: while the file is stuck in place, telling the player how to
        // free it matters more than how often it was refused.
        if (!removal) {
            log::error(kTarget, "launch: mod refuse RESTE en place — retrait impossible",
                       {{"path", shown}, {"error", error_text(removal.error())}});
            return fail(error::runtime(refused_file_message(entry.path, removal.error())));
        }
        // The first refusal returns 1 and falls through to the plain retry message; the second
        // returns 2 and gets this one, since a fresh attempt has already failed.
        if (count >= 2) {
            return fail(error::runtime(fmt::format(
                "Le fichier de jeu « {} » ne correspond toujours pas après {} tentatives. Le launcher a purgé sa copie "
                "en cache et l'a retéléchargé sans succès. Si le problème persiste au prochain essai, c'est "
                "probablement qu'un autre programme écrit dans le dossier du jeu (antivirus, sauvegarde, "
                "synchronisation) : signale-le nous avec cette erreur.",
                entry.path, count)));
        }
        return fail(error::runtime(fmt::format(
            "Le fichier de jeu « {} » ne correspond pas à la version signée ; il vient d'être retiré. Clique de "
            "nouveau sur « Jouer » pour le retélécharger.",
            entry.path)));
    }
    return {};
}

}  // namespace tolvan::runtime::launch
