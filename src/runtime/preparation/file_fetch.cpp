#include "runtime/preparation/file_fetch.hpp"

#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/staging_names.hpp"
#include "download/delta.hpp"
#include "platform/file_links.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/path_rules.hpp"
#include "store/store.hpp"

namespace tolvan::runtime::preparation {

namespace {

constexpr std::string_view kDeltaTarget = "tolvan_launcher_lib::download::delta";

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.string() + std::string(suffix));
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The new content of `dest` under its download path, whatever way it came;
// `hash` is lower-case already.
void record_placed(FetchContext& ctx, std::string_view download_path, const fs::path& dest, std::string_view hash) {
    download::record_hash_cache(ctx.downloader.hash_cache(), download_path, dest, hash);
}

}  // namespace

void remove_partial_download(const fs::path& path) {
    remove_quietly(path);
    std::string name = path.filename().string();
    if (name.empty()) name = "download";
    remove_quietly(path.parent_path() / (name + std::string(staging::kPartSuffix)));
    remove_quietly(path.parent_path() / (name + std::string(staging::kPartMarkerSuffix)));
}

download::SizeBound unsized_file_bound(const manifest::VersionManifest& manifest) {
    std::uint64_t sum = manifest.client_jar ? manifest.client_jar->size.value_or(0) : 0;
    for (const auto& library : manifest.libraries)
        sum = library.size > UINT64_MAX - sum ? UINT64_MAX : sum + library.size;
    const std::uint64_t total = std::max(manifest.size_total, sum);
    if (total == 0) return std::nullopt;
    return total;
}

Result<void> plain_download(FetchContext& ctx, download::FileInFlight& in_flight, std::string_view download_path,
                            std::string_view sha256, std::optional<std::uint64_t> size, const fs::path& dest) {
    auto& progress = ctx.progress;
    auto fetched = download::fetch_to_file(
        ctx.downloader, download_path, dest, sha256, ctx.cancel, kFetchAttempts, progress.ticker(in_flight),
        [&progress](std::uint32_t attempt, std::uint32_t max) { progress.emit_retry(attempt, max); },
        download::FetchInto::File, size ? size : ctx.unsized_bound);
    if (!fetched) return fail(error::naming_file(std::move(fetched.error()), download_path));
    return {};
}

namespace {

// Rebuilds the file beside `dest` from a patch against a blob of the store
// and ingests it, the patch's bytes ticking into `in_flight`. Answers false
// (after its warning) when no usable offer exists or any step fails; the
// caller then downloads the whole file.
bool try_delta(FetchContext& ctx, download::FileInFlight& in_flight, std::string_view sha256,
               std::optional<std::uint64_t> size, const std::vector<manifest::FileDelta>& deltas,
               const fs::path& dest) {
    const auto offer = download::delta::pick_delta(deltas, ctx.store.root());
    if (!offer) return false;
    const fs::path temp = with_suffix(dest, staging::kStoreDownloadSuffix);
    remove_quietly(temp);
    const fs::path patch = with_suffix(dest, staging::kPatchSuffix);
    remove_quietly(patch);
    auto attempt = [&]() -> Result<void> {
        const download::SizeBound patch_bound = offer->size > 0 ? offer->size : ctx.unsized_bound;
        auto fetched =
            download::fetch_to_file(ctx.downloader, offer->url, patch, offer->sha256, ctx.cancel, kFetchAttempts,
                                    ctx.progress.ticker(in_flight), {}, download::FetchInto::File, patch_bound);
        if (!fetched) {
            remove_quietly(patch);
            return fail(std::move(fetched.error()));
        }
        if (ctx.cancel.stop_requested()) {
            remove_quietly(patch);
            return fail(error::cancelled());
        }
        const std::optional<std::uint64_t> expected_size = size && *size != 0 ? size : std::optional<std::uint64_t>{};
        auto job =
            download::delta::spawn_apply(ctx.store.blob_path(ascii_lower(offer->from)), patch, temp, expected_size);
        auto applied = job.wait();
        kill_point::reached_file("delta.applied", dest);
        remove_quietly(patch);
        if (!applied) {
            if (applied.error().is<errors::Internal>())
                return fail(error::runtime("delta: tâche interrompue: " + applied.error().display()));
            if (applied.error().is<errors::Io>()) return fail(std::move(applied.error()));
            return fail(error::io_other(applied.error().display()));
        }
        if (auto ingested = ctx.store.ingest(sha256, temp); !ingested) {
            if (ingested.error().is<errors::Io>()) return fail(std::move(ingested.error()));
            return fail(error::io_other(ingested.error().display()));
        }
        return {};
    };
    if (auto done = attempt(); !done) {
        log::warn(kDeltaTarget, "delta: échec, repli sur le téléchargement entier",
                  {{"url", offer->url},
                   {"from", offer->from},
                   {"to", std::string(sha256)},
                   {"error", done.error().display()}});
        remove_quietly(temp);
        return false;
    }
    log::info(kDeltaTarget, "delta: fichier reconstruit depuis le store",
              {{"url", offer->url}, {"from", offer->from}, {"to", std::string(sha256)}});
    return true;
}

LauncherError as_io(LauncherError error) {
    if (error.is<errors::Io>()) return error;
    return error::io_other(error.display());
}

}  // namespace

Result<void> store_procedure(FetchContext& ctx, download::FileInFlight& in_flight, std::string_view download_path,
                             std::string_view sha256, std::optional<std::uint64_t> size,
                             const std::vector<manifest::FileDelta>& deltas, const fs::path& dest,
                             download::SizeBound bound) {
    const std::string hash = ascii_lower(sha256);
    // The blob's claim comes before the one look at the store: a blob that
    // another install brought meanwhile is seen by that look, and a missing
    // blob is not looked for twice.
    auto claim = store::StagingClaim::acquire(hash, ctx.cancel);
    if (!claim) return fail(error::cancelled());
    // A blob that contradicts its name is evicted here, and the file linked
    // to it is then laid again like a missing one.
    // A blob that a power cut emptied is caught by its size where the
    // manifest states one, by its content where it does not.
    const auto check_blob = [&] {
        if (ctx.verification == Verification::Content || !size || *size == 0) (void)ctx.store.verify_blob(hash);
        else ctx.store.evict_if_other_size(hash, *size);
    };
    // In a folder that started empty, a look at the destination finds
    // nothing, and waits for the folder's lock behind the other workers'
    // links into it; the store's listing of the blob's folder tells whether
    // the blob or a partial download of it is there, so only a blob it
    // lists is checked (a first install checks none: one look less a file).
    auto into = download::FetchInto::AbsentBlob;
    bool from_store = false;
    if (ctx.channel_started_empty) {
        auto found = ctx.store.presence(hash);
        if (found.blob) {
            check_blob();
            found = ctx.store.presence(hash);  // an evicted blob leaves the listing
        }
        from_store = found.blob && ctx.store.link(hash, dest).has_value();
        if (!found.blob && !found.part) into = download::FetchInto::NewBlob;
    } else {
        check_blob();
        from_store = ctx.store.ensure_from_store(hash, dest).has_value();
    }
    if (from_store) {
        record_placed(ctx, download_path, dest, hash);
        return {};
    }
    // The size and time of a blob the download wrote: its hard link at
    // `dest` is recorded with them, without a look at the disk.
    std::optional<platform::FileStamp> written;
    if (!try_delta(ctx, in_flight, hash, size, deltas, dest)) {
        // Downloaded into the store under the blob's own name: the download's
        // digest, taken as the bytes arrived and checked against the manifest,
        // names the blob, and the partial file's rename publishes it whole.
        if (auto fetched =
                download::fetch_to_file(ctx.downloader, download_path, ctx.store.blob_path(hash), sha256, ctx.cancel,
                                        kFetchAttempts, ctx.progress.ticker(in_flight), {}, into, bound, &written);
            !fetched)
            return fail(std::move(fetched.error()));
        ctx.store.note_arrived(hash);
        kill_point::reached_file("store.staged", dest);
    }
    kill_point::reached_file("store.before-link", dest);
    bool hard_linked = false;
    if (auto linked = ctx.store.link(hash, dest, &hard_linked); !linked) return fail(as_io(std::move(linked.error())));
    if (written && hard_linked && ctx.kernel_file_times)
        download::record_hash_cache(ctx.downloader.hash_cache(), download_path, hash, *written);
    else record_placed(ctx, download_path, dest, hash);
    return {};
}

Result<void> place_file(FetchContext& ctx, download::FileInFlight& in_flight, std::string_view rel_path,
                        std::string_view sha256, std::optional<std::uint64_t> size,
                        const std::vector<manifest::FileDelta>& deltas, const fs::path& dest) {
    const download::SizeBound bound = size ? size : ctx.unsized_bound;
    auto placed = runtime::install::is_managed_build_path(rel_path)
                      ? store_procedure(ctx, in_flight, rel_path, sha256, size, deltas, dest, bound)
                      : plain_download(ctx, in_flight, rel_path, sha256, bound, dest);
    if (!placed) return fail(error::naming_file(std::move(placed.error()), rel_path));
    kill_point::reached_file("install.file-placed", dest);
    return {};
}

Result<void> fetch_asset_object(FetchContext& ctx, std::string_view label, std::string_view hash, std::uint64_t size,
                                std::string_view objects_base_path, const fs::path& objects_dir) {
    if (!runtime::install::is_hex_hash(hash))
        return fail(error::runtime("asset hash not hex (rejected): " + std::string(hash)));
    if (hash.size() == 1) return fail(error::runtime("asset hash too short: " + std::string(hash)));
    const std::string download_path = runtime::install::asset_object_download_path(objects_base_path, hash);
    // "<hh>/<hash>" of hexadecimal digits only: two plain names below the
    // objects folder, all that joining them safely would check.
    std::string dest_text;
    dest_text.reserve(objects_dir.native().size() + hash.size() + 4);
    dest_text = objects_dir.native();
    if (!dest_text.empty() && dest_text.back() != '/') dest_text += '/';
    dest_text += hash.substr(0, 2);
    dest_text += '/';
    dest_text += hash;
    const fs::path dest(std::move(dest_text));
    ctx.progress.note_file(label);
    download::FileInFlight in_flight(download_path);
    const std::vector<manifest::FileDelta> none;
    auto placed = runtime::install::is_managed_build_path(download_path)
                      ? store_procedure(ctx, in_flight, download_path, hash, size, none, dest, size)
                      : plain_download(ctx, in_flight, download_path, hash, size, dest);
    if (!placed) return fail(error::naming_file(std::move(placed.error()), label));
    kill_point::reached_file("install.file-placed", dest);
    ctx.progress.file_done(in_flight, size);
    return {};
}

}  // namespace tolvan::runtime::preparation
