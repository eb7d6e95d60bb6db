/*
 * Puts single library entries and mods in place, or decides to leave what is on disk.
 * install_entry sorts an entry by class, then goes through foreign natives, seeds and edited
 * configuration files before it reaches the ordinary place_file. Its successful exits go through
 * one closure that reports the entry to the progress. install_mod works the other way round: it
 * places the file first, reads it back, and takes it away again when the signature does not hold.
 * The contexts are shared by the tasks of an install.
 */
#include "runtime/preparation/build_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/staging_names.hpp"
#include "core/text.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/refused_file_removal.hpp"

namespace tolvan::runtime::preparation {

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

// An error while looking counts as absent, so callers need no error path of their own.
bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Lays a seed's first delivery so that a power cut leaves it whole or not at
// all: a seed found under its name on the next install is the player's, and
// a copy cut short there would be kept as theirs for good. Its bytes reach
// the disk under a temporary name (swept if a kill leaves it) before they
// take the seed's.
Result<void> lay_seed(FetchContext& ctx, download::FileInFlight& in_flight, std::string_view path,
                      std::string_view sha256, std::uint64_t size, const fs::path& dest) {
    // The temporary file sits in the seed's own directory, so the rename stays on one file system.
    // For options.txt in process 42 the name is ".options.txt", the infix, then "42-0"; it differs
    // between seeds because it contains the file name.
    const fs::path temp =
        dest.parent_path() /
        ("." + dest.filename().string() + std::string(staging::kAtomicWriteInfix) + std::to_string(::getpid()) + "-0");
    TRY(plain_download(ctx, in_flight, path, sha256, size, temp));
    // Syncing needs a descriptor, so the finished download is opened again; O_NOFOLLOW makes the
    // open fail if the name is a symbolic link.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(error::io("open for sync " + temp.string(), errno));
    const int synced = ::fdatasync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (synced != 0) return fail(error::io("sync " + temp.string(), err));
    std::error_code ec;
    // Replaces an existing destination in one step, which the case of an emptied seed relies on.
    fs::rename(temp, dest, ec);
    if (ec) return fail(error::io("rename " + temp.string() + " to " + dest.string(), ec));
    return {};
}

}  // namespace

bool is_user_modified_config(const fs::path& channel_dir, std::string_view path, std::string_view sha256,
                             std::uint64_t size, const runtime::install::FileHashMap& previous_files) {
    if (!runtime::install::normalize_rel_path(path).starts_with("config/")) return false;
    if (previous_files.empty()) return false;
    const auto recorded = previous_files.find(path);
    // Without a recorded digest an edit cannot be told from an older delivery, so the file is
    // treated as unchanged.
    if (recorded == previous_files.end()) return false;
    auto file = safe_join(channel_dir, path);
    if (!file || !exists_quietly(*file)) return false;
    if (runtime::install::is_emptied(*file, size)) {
        log::warn(kTarget, "conffile: fichier vide sur le disque (coupure) — reposé", {{"path", path}});
        return false;
    }
    auto digest = sha256_file_hex(*file);
    if (!digest) return false;
    const std::string on_disk = ascii_lower(*digest);
    // With A recorded and B in the manifest, A on disk is an untouched old file and B is already
    // the new one, so both answer false; only a third content C is the player's edit.
    return on_disk != ascii_lower(trim_ascii(recorded->second.sha256)) && on_disk != ascii_lower(trim_ascii(sha256));
}

Result<void> install_entry(FetchContext& ctx, const EntryContext& entries, const manifest::Library& library) {
    const auto& path = library.path;
    ctx.progress.note_file(path);
    download::FileInFlight in_flight(path);
    const auto klass = runtime::install::classify_entry_path(path, library.natives, entries.seeds, entries.host);
    // Reports the full stated size even when nothing was downloaded, so skipped entries also move
    // the progress on.
    const auto finish = [&]() -> Result<void> {
        ctx.progress.file_done(in_flight, library.size);
        return {};
    };
    if (klass == runtime::install::EntryClass::ForeignPlatform) {
        log::info(kTarget, "install: natif d'une autre plateforme — non téléchargé",
                  {{"path", path}, {"classifier", library.natives.value_or("")}, {"octets", library.size}});
        return finish();
    }
    if (klass == runtime::install::EntryClass::Seed) {
        auto dest = safe_join(entries.channel_dir, path);
        if (!dest) return fail(std::move(dest.error()));
        const bool exists = exists_quietly(*dest);
        const bool seeded_before = entries.previous_files.contains(path);
        // Comes before both lay_seed calls, so a protected path listed as a seed is not written
        // even on a first delivery, and the entry still succeeds.
        if (runtime::install::is_protected_player_state(path)) {
            log::warn(kTarget, "install: entrée manifest sur état joueur protégé — IGNORÉE (jamais écrite)",
                      {{"path", path}});
            return finish();
        }
        // Both conditions are needed: a seed that was recorded but is now missing is not laid
        // again, so a file the player deleted stays deleted.
        if (!exists && !seeded_before) {
            log::info(kTarget, "seed: 1re livraison — pose du défaut du build", {{"path", path}});
            if (auto laid = lay_seed(ctx, in_flight, path, library.sha256, library.size, *dest); !laid) return laid;
            return finish();
        }
        // Empty where the build states bytes, never recorded as laid: what a
        // power cut left of a first delivery laid by an earlier version.
        if (!seeded_before && runtime::install::is_emptied(*dest, library.size)) {
            log::warn(kTarget, "seed: fichier vide sur le disque (coupure) — reposé", {{"path", path}});
            if (auto laid = lay_seed(ctx, in_flight, path, library.sha256, library.size, *dest); !laid) return laid;
            return finish();
        }
        log::info(kTarget, "seed: player-state préservé (pas de pose)",
                  {{"path", path}, {"exists", exists}, {"seeded_before", seeded_before}});
        return finish();
    }
    // Reached only by entries that are neither foreign nor seeds. The new default is not fetched,
    // and the player's version stays in use.
    if (is_user_modified_config(entries.channel_dir, path, library.sha256, library.size, entries.previous_files)) {
        log::info(kTarget, "conffile: config modifié par l'user — préservé (pas de re-download)", {{"path", path}});
        return finish();
    }
    auto dest = safe_join(entries.channel_dir, path);
    if (!dest) return fail(std::move(dest.error()));
    if (auto laid = place_file(ctx, in_flight, path, library.sha256, library.size, library.deltas, *dest); !laid)
        return laid;
    return finish();
}

Result<void> verify_mod_signature(std::string_view message, std::string_view signature,
                                  const manifest::PublicKey& key) {
    return manifest::verify_detached(key, message, signature);
}

Result<void> install_mod(FetchContext& ctx, const ModContext& mods, const manifest::Mod& mod) {
    ctx.progress.note_file(mod.path);
    download::FileInFlight in_flight(mod.path);
    auto dest = safe_join(mods.channel_dir, mod.path);
    if (!dest) return fail(std::move(dest.error()));
    // No expected size is passed for a mod, so the digest is what ties the bytes to the manifest
    // here.
    if (auto placed = place_file(ctx, in_flight, mod.path, mod.sha256, std::nullopt, mod.deltas, *dest); !placed)
        return placed;
    ctx.progress.emit_verifying(mod.path);
    // The file was just placed with its digest checked, so its size is the manifest's.
    auto bytes = TRY(read_whole_file(*dest, std::numeric_limits<std::uint64_t>::max(), Links::Follow));
    const bool valid = verify_mod_signature(bytes, mod.signature, mods.key).has_value();
    // The whole mod was held in memory, and many tasks run at once, so the buffer is given up
    // before the file work below.
    bytes.clear();
    bytes.shrink_to_fit();
    if (valid) {
        std::error_code ec;
        const auto size = fs::file_size(*dest, ec);
        // A size that cannot be read is reported as 0; it does not fail a mod whose signature has
        // already been accepted.
        ctx.progress.file_done(in_flight, ec ? 0 : size);
        return {};
    }
    // The file is already under its final name, so it has to go before the error is returned. If
    // that fails, the path is noted in refused, and the caller still gets InvalidSignature; the
    // removal error is only logged.
    auto removed = runtime::install::retirer_fichier_refuse(*dest, mods.files, mods.clock);
    if (!removed) {
        mods.refused.add(*dest);
        log::error(kTarget, "mod à signature invalide : retrait impossible",
                   {{"path", mod.path}, {"error", removed.error().display()}});
    }
    log::error(kTarget, "mod signature invalid", {{"mod_id", mod.id}, {"path", mod.path}});
    return fail(errors::InvalidSignature{});
}

}  // namespace tolvan::runtime::preparation
