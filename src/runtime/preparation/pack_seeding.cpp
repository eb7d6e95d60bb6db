/*
 * Fills an empty channel folder from one tar.gz archive, so that the per-file pass has less left
 * to download. pack_usable decides whether that applies, pack_plan turns the manifest into the
 * paths, sizes and digests that entries are held against, and seed_from_pack fetches the archive
 * with retries, hands it to extract_pack and removes it. Extraction is one forward pass: a refused
 * entry fails the whole of it, an unwanted file is skipped with a warning, and an accepted file is
 * streamed through an EntryFile to its place. The plan has to exist before the fetch, since its
 * total can bound the download as well as the extracted bytes.
 */
#include "runtime/preparation/pack_seeding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/archive_reader.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/staging_names.hpp"
#include "core/text.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/leftovers.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/preparation/file_fetch.hpp"

namespace tolvan::runtime::preparation {

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";
// The most that one read of an entry asks for, hence also the step at which cancellation, the size
// bounds and the progress are looked at.
constexpr std::size_t kChunk = 65536;

bool is_marker_name(std::string_view name) { return name.starts_with(".tolvan-"); }

// assets/objects/<hh>/<hash> where <hh> is the hash's first two characters.
bool is_asset_object_path(std::string_view path) {
    constexpr std::string_view prefix = "assets/objects/";
    if (!path.starts_with(prefix)) return false;
    const auto rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    // The slash at index 2 also guarantees that substr(3) below stays in range. For "ab/abcd" the
    // folder is "ab" and the hash "abcd"; "a/abcd" and "abc/abcd" are turned away here.
    if (slash != 2) return false;
    const auto hash = rest.substr(3);
    return hash.size() >= 2 && runtime::install::is_hex_hash(hash) && hash.substr(0, 2) == rest.substr(0, 2);
}

// Serves the refusal message alone: hard links and sparse files have messages of their own in
// extract_pack and do not come through here.
const char* type_name(mode_t type) {
    switch (type) {
        case S_IFLNK: return "symlink";
        case S_IFCHR: return "character device";
        case S_IFBLK: return "block device";
        case S_IFIFO: return "fifo";
        case S_IFSOCK: return "socket";
        default: return "unknown";
    }
}

// One pack entry on its way to `dest`: "<dest>.pack-tmp-<pid>-<n>" until
// commit() renames it into place; removed when dropped before that.
class EntryFile {
public:
    explicit EntryFile(fs::path dest) : m_dest(std::move(dest)) {
        // One counter for the whole process keeps the names of two entries apart, even for the
        // same destination, and the pid does so between processes. The temporary sits in the
        // destination's own folder, so the rename in commit() does not cross file systems.
        static std::atomic<std::uint64_t> counter{0};
        m_temp = m_dest;
        m_temp += std::string(staging::kPackEntryInfix) + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1));
    }
    ~EntryFile() {
        if (m_file) std::fclose(m_file);
        // Reached uncommitted on each early return of extract_pack and for a dropped seed. The
        // removal error is swallowed, as a destructor has nobody to report it to.
        if (!m_committed) {
            std::error_code ec;
            fs::remove(m_temp, ec);
        }
    }
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;

    [[nodiscard]] Result<void> open() {
        // The "e" flag opens the file close-on-exec, so a child process started meanwhile does not
        // inherit the descriptor.
        m_file = std::fopen(m_temp.c_str(), "wbe");
        if (!m_file) return fail(error::io("pack: création " + m_temp.string(), errno));
        return {};
    }
    // Needs a successful open(). The bytes go through stdio's buffer, so a full disk may show up
    // only at the flush in commit(); a short write that leaves errno at 0 is reported as EIO.
    [[nodiscard]] Result<void> write(std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size())
            return fail(error::io("pack: écriture " + m_temp.string(), errno ? errno : EIO));
        return {};
    }
    [[nodiscard]] Result<void> commit() {
        const bool flushed = std::fflush(m_file) == 0;
        // Kept now because the fclose below may overwrite errno; the message then carries the
        // error of whichever step failed first.
        const int flush_error = errno;
        const bool closed = std::fclose(m_file) == 0;
        // Cleared even when closing failed: the stream is gone either way, and the destructor must
        // not close it a second time.
        m_file = nullptr;
        if (!flushed || !closed)
            return fail(error::io("pack: écriture " + m_temp.string(), flushed ? errno : flush_error));
        std::error_code ec;
        fs::rename(m_temp, m_dest, ec);
        if (ec) return fail(error::io("pack: placement " + m_dest.string(), ec));
        // Set after the rename and not before, so that a failed flush, close or rename still
        // leaves the temporary to the destructor.
        m_committed = true;
        return {};
    }

private:
    fs::path m_dest;
    fs::path m_temp;
    std::FILE* m_file = nullptr;
    bool m_committed = false;
};

}  // namespace

fs::path pack_archive_path(const fs::path& channel_dir) { return runtime::install::pack_archive_path(channel_dir); }

bool pack_usable(const PackSource& pack, const fs::path& channel_dir) {
    // The format is compared without regard to case. An empty one, from a release that names none,
    // is not "tar.gz" and so leads to the per-file pass.
    if (!iequals_ascii(pack.format, "tar.gz")) {
        log::warn(kTarget, "pack: format non supporté — fallback per-file", {{"format", pack.format}});
        return false;
    }
    if (runtime::install::channel_folder_empty(channel_dir)) return true;
    log::info(kTarget, "pack: slot non-vide (update/delta/retry) — per-file");
    return false;
}

// Paths are stored normalised because extract_pack looks entries up by exact string. A path
// missing from `declared_size` has no bound of its own, which is different from a bound of 0.
PackPlan pack_plan(const manifest::VersionManifest& manifest, const runtime::install::HostPlatform& host) {
    PackPlan out;
    std::uint64_t declared_sum = 0;
    const auto declare_size = [&](const std::string& path, std::uint64_t size) {
        // A path named twice keeps the smaller bound.
        const auto [at, added] = out.declared_size.try_emplace(path, size);
        if (!added) at->second = std::min(at->second, size);
        // The sum sticks at UINT64_MAX instead of wrapping: with a sum of UINT64_MAX - 5 and a
        // size of 10, 10 > 5 picks the maximum. A wrapped sum would give a tiny total and refuse a
        // good pack. A path named twice is added twice, so the sum can exceed the per-path bounds.
        declared_sum = size > UINT64_MAX - declared_sum ? UINT64_MAX : declared_sum + size;
    };
    if (manifest.client_jar) {
        const auto path = runtime::install::normalize_rel_path(manifest.client_jar->path);
        out.declared.insert(path);
        // A client jar without a size is still accepted, but gets no bound and adds nothing to the
        // sum.
        if (manifest.client_jar->size) declare_size(path, *manifest.client_jar->size);
    }
    const auto seeds = runtime::install::normalized_path_set(manifest.seeds);
    for (const auto& library : manifest.libraries) {
        // Left out of the plan altogether, so such a library met in the archive is skipped as
        // undeclared.
        if (runtime::install::is_foreign_native(library.path, library.natives, host)) continue;
        const auto path = runtime::install::normalize_rel_path(library.path);
        out.declared.insert(path);
        declare_size(path, library.size);
        // Only libraries listed among the seeds get a digest here; extract_pack writes other files
        // without hashing them.
        if (seeds.contains(path)) out.seed_sha256.insert_or_assign(path, ascii_lower(library.sha256));
    }
    for (const auto& mod : manifest.mods) out.declared.insert(runtime::install::normalize_rel_path(mod.path));
    if (manifest.assets) out.declared.insert(runtime::install::normalize_rel_path(manifest.assets->index_path));
    // A manifest total of 0 means none was given. The fallback sum knows only the client jar and
    // this host's libraries, not the mods or the assets.
    out.max_total = manifest.size_total != 0 ? manifest.size_total : declared_sum;
    return out;
}

namespace {

// The entry's path below the channel folder, empty for the folder itself,
// or why the entry ends the extraction.
Result<std::string> entry_path(const ArchiveEntry& entry, const fs::path& channel_dir) {
    // These two problems are tested ahead of the general case to give them their own messages.
    if (entry.path.problem == NameProblem::Empty)
        return fail(error::runtime("pack: chemin d'entrée illisible: empty name"));
    if (entry.path.problem == NameProblem::NotUtf8)
        return fail(error::runtime("pack: chemin d'entrée non-UTF8 refusé"));
    if (entry.name.find('\\') != std::string::npos)
        return fail(error::runtime("pack: backslash refusé dans l'entrée " + entry.name));
    if (!entry.path.ok()) {
        // safe_join names the refusal as it does for every path of the build.
        auto refused = safe_join(channel_dir, entry.name);
        return fail(refused ? error::runtime(std::string("pack: chemin d'entrée refusé (") +
                                             name_problem_text(entry.path.problem) + ") pour " + entry.name)
                            : std::move(refused.error()));
    }
    return entry.path.relative();
}

}  // namespace

// Files committed before a failure or a cancellation stay in the channel folder; only the entry in
// progress is undone, by its EntryFile.
Result<PackExtraction> extract_pack(const PackJob& job) {
    auto opened = ArchiveReader::open_file(job.archive, ArchiveFormat::TarGz);
    if (!opened)
        return fail(
            error::io("pack: ouverture " + job.archive.string() + ": " + opened.error().text, opened.error().os_error));
    auto& reader = *opened;
    PackExtraction result;
    std::string buffer(kChunk, '\0');
    // The pack's in-flight slot, kept across chunks: a report then takes no lock.
    std::shared_ptr<download::InFlightSlot> in_flight;
    for (;;) {
        if (job.cancel.stop_requested()) return fail(error::cancelled());
        auto next = reader.next();
        if (!next) return fail(error::runtime("pack: lecture entrée tar: " + next.error().text));
        // An empty result without an error is the regular end of the archive.
        if (!*next) break;
        const ArchiveEntry& entry = **next;
        const std::string path = TRY(entry_path(entry, job.channel_dir));
        if (path.empty()) continue;
        if (entry.type == EntryType::HardLink)
            return fail(error::runtime("pack: type d'entrée refusé (hardlink) pour " + path));
        if (entry.type == EntryType::Folder) {
            auto dir = safe_join(job.channel_dir, path);
            if (!dir) return fail(std::move(dir.error()));
            std::error_code ec;
            fs::create_directories(*dir, ec);
            if (ec) return fail(error::io("pack: dossier " + dir->string(), ec));
            continue;
        }
        if (entry.type != EntryType::File)
            return fail(error::runtime(std::string("pack: type d'entrée refusé (") + type_name(entry.file_type) +
                                       ") pour " + path));
        // A few bytes of map stand for gigabytes of zeros: never a build file.
        if (entry.sparse) return fail(error::runtime("pack: type d'entrée refusé (sparse) pour " + path));
        // Tested before the manifest's paths, so player state is left alone even when the manifest
        // declares it.
        if (runtime::install::is_player_state_path(path)) {
            log::warn(kTarget, "pack: entrée player-state ignorée", {{"path", log::escape_control(path)}});
            continue;
        }
        const auto slash = path.rfind('/');
        // Only the last component is compared, so a marker file is recognised at whatever depth it
        // sits.
        if (is_marker_name(slash == std::string::npos ? path : path.substr(slash + 1))) {
            log::warn(kTarget, "pack: fichier interne launcher ignoré", {{"path", log::escape_control(path)}});
            continue;
        }
        // Refused before the join so that an undeclared path cannot even name a folder.
        if (!job.plan.declared.contains(path) && !is_asset_object_path(path)) {
            // An undeclared path is merely skipped, but one that safe_join refuses still fails the
            // extraction rather than passing as a warning.
            auto unsafe = safe_join(job.channel_dir, path);
            if (!unsafe) return fail(std::move(unsafe.error()));
            log::warn(kTarget, "pack: entrée non déclarée par le manifest ignorée",
                      {{"path", log::escape_control(path)}});
            continue;
        }
        const auto bound = job.plan.declared_size.find(path);
        // No size of its own (mods, the asset index and objects): the whole's bound holds.
        const std::uint64_t entry_max = bound == job.plan.declared_size.end() ? UINT64_MAX : bound->second;
        const auto too_large = [&] {
            return fail(error::runtime("pack: entrée plus grande que déclarée pour " + path));
        };
        // The size in the entry's header, when there is one, allows a refusal before a folder or
        // temporary is created. The loop below counts the real bytes all the same.
        if (entry.size && *entry.size > entry_max) return too_large();
        auto dest = safe_join(job.channel_dir, path);
        if (!dest) return fail(std::move(dest.error()));
        std::error_code ec;
        // The archive need not list a folder before the files in it.
        fs::create_directories(dest->parent_path(), ec);
        if (ec) return fail(error::io("pack: dossier " + dest->parent_path().string(), ec));
        const auto seed = job.plan.seed_sha256.find(path);
        const bool is_seed = seed != job.plan.seed_sha256.end();
        // Written beside its place and renamed over it once complete: a kill
        // leaves a temporary (swept by the next install), never a cut file; a
        // link already at the place is replaced, never written through.
        EntryFile file(*dest);
        TRY(file.open());
        Sha256 digest;
        std::uint64_t entry_bytes = 0;
        for (;;) {
            if (job.cancel.stop_requested()) return fail(error::cancelled());
            const auto n = reader.read(buffer);
            if (!n) {
                if (n.error().cause != ArchiveFailure::Cause::Library) return too_large();
                return fail(error::io("pack: lecture " + n.error().text, n.error().os_error));
            }
            if (*n == 0) break;
            const std::string_view chunk(buffer.data(), *n);
            // Checked before the chunk is written: the first excess stops the seed.
            entry_bytes += chunk.size();
            if (entry_bytes > entry_max) return too_large();
            // Written as a subtraction so that adding the chunk cannot overflow, with min()
            // keeping the subtraction from going below zero. With a total of 100 and 90 bytes
            // extracted, a chunk of 20 exceeds the remaining 10 and is refused before it is
            // written.
            if (chunk.size() > job.plan.max_total - std::min(result.bytes, job.plan.max_total))
                return fail(error::runtime("pack: archive plus grande que la taille totale du manifest"));
            TRY(file.write(chunk));
            if (is_seed) digest.update(chunk);
            // Runs across all entries and is not rolled back when a seed is dropped, so `bytes`
            // may include data that `files` does not count.
            result.bytes += chunk.size();
            // Reports the pack's running sum rather than the entry's, capped at the install's
            // total so that the pack's own figure does not pass it.
            download::progress_tick(job.progress.bytes(), in_flight, download::kPackLabel,
                                    std::min(result.bytes, job.install_total));
            kill_point::reached("pack.chunk", path);
        }
        if (is_seed) {
            if (const auto got = digest.finish_hex(); got != seed->second) {
                log::warn(kTarget, "pack: seed différent du manifest — ignoré, la passe per-file le télécharge",
                          {{"path", log::escape_control(path)}, {"expected", seed->second}, {"got", got}});
                continue;  // the temporary goes with `file`
            }
        }
        TRY(file.commit());
        ++result.files;
    }
    log::info(kTarget, "pack: extraction terminée", {{"files", result.files}, {"bytes", result.bytes}});
    return result;
}

Result<PackExtraction> seed_from_pack(download::Downloader& downloader, const PackSource& pack,
                                      const fs::path& channel_dir, const PackPlan& plan, std::stop_token cancel,
                                      InstallProgressState& progress, std::uint64_t install_total) {
    const fs::path archive = pack_archive_path(channel_dir);
    progress.note_file(download::kPackLabel);
    if (pack.size)
        log::info(kTarget, "pack: install from-scratch — download de l'archive",
                  {{"url", pack.url}, {"size", *pack.size}});
    // The archive is bounded by its announced size, else by the build's
    // total with room for the archive's own headers.
    const std::uint64_t room = plan.max_total / 16 + (std::uint64_t{1} << 20);
    const download::SizeBound bound =
        pack.size ? pack.size
                  : download::SizeBound(plan.max_total > UINT64_MAX - room ? UINT64_MAX : plan.max_total + room);
    for (std::uint32_t attempt = 1;; ++attempt) {
        if (cancel.stop_requested()) return fail(error::cancelled());
        auto fetched =
            downloader.fetch(pack.url, archive, pack.sha256, cancel, progress.ticker(std::string(download::kPackLabel)),
                             download::FetchInto::File, bound);
        if (fetched) break;
        // A cancelled fetch returns without remove_partial_download, unlike the final failure at
        // the end of the loop.
        if (fetched.error().is<errors::Cancelled>()) return fail(std::move(fetched.error()));
        if (download::is_retryable(fetched.error()) && attempt < kFetchAttempts) {
            log::warn(kTarget, "pack: erreur réseau download — retry (reprise Range)",
                      {{"error", fetched.error().display()}, {"attempt", attempt}});
            progress.emit_retry(attempt + 1, kFetchAttempts);
            // Doubles from 500 ms: 500 after the first attempt, 1000 after the second. The shift
            // stops at 4, which caps the wait at 8 s however many attempts are allowed. A
            // cancellation cuts the wait short.
            const auto wait = std::chrono::milliseconds(500LL << std::min<std::uint32_t>(attempt - 1, 4));
            if (!downloader.clock().sleep_for(wait, cancel)) return fail(error::cancelled());
            continue;
        }
        remove_partial_download(archive);
        return fail(std::move(fetched.error()));
    }
    progress.emit_extracting(std::string(download::kPackLabel));
    auto extracted = extract_pack(PackJob{archive, channel_dir, plan, cancel, progress, install_total});
    // Comes before the result is looked at, so the archive goes after a failed extraction too.
    remove_partial_download(archive);
    if (!extracted) return extracted;
    // The pack only saved downloads: its bytes are counted when the pass settles each file.
    progress.file_done(download::kPackLabel, 0);
    progress.note_file(std::nullopt);
    return extracted;
}

}  // namespace tolvan::runtime::preparation
