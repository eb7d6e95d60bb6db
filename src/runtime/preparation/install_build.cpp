#include "runtime/preparation/install_build.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/atomic_file.hpp"
#include "core/durable.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "migration/layout_consolidation.hpp"
#include "runtime/install/asset_index.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/disk_reclaim.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/install/leftovers.hpp"
#include "runtime/install/managed_paths.hpp"
#include "runtime/install/natives.hpp"
#include "runtime/install/run_folder_fold.hpp"
#include "runtime/preparation/build_entries.hpp"
#include "runtime/preparation/file_fetch.hpp"

namespace tolvan::runtime::preparation {

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

const char* class_name(runtime::install::EntryClass c) {
    switch (c) {
        case runtime::install::EntryClass::Managed: return "Managed";
        case runtime::install::EntryClass::Seed: return "Seed";
        case runtime::install::EntryClass::ForeignPlatform: return "ForeignPlatform";
    }
    return "Managed";
}

Result<void> cancelled_if(const std::stop_token& cancel) {
    if (cancel.stop_requested()) return fail(error::cancelled());
    return {};
}

struct Pass {
    const InstallEnvironment& env;
    const manifest::VersionManifest& manifest;
    fs::path channel_dir;
    FetchContext& ctx;
    const runtime::install::FileHashMap& previous_files;
    BoundedWorkers& workers;
    // The asset index the pass read, for the sweep after it.
    std::optional<runtime::install::AssetIndex> asset_index = std::nullopt;

    Result<void> client_jar(const runtime::install::PathSet& seeds) {
        if (!manifest.client_jar) return {};
        const auto& jar = *manifest.client_jar;
        const auto klass = runtime::install::classify_entry_path(jar.path, std::nullopt, seeds, env.host);
        if (klass != runtime::install::EntryClass::Managed) {
            log::warn(kTarget, "install: client_jar non géré — entrée du manifest IGNORÉE (jamais écrasée)",
                      {{"path", jar.path}, {"role", class_name(klass)}});
            return {};
        }
        TRY(cancelled_if(ctx.cancel));
        ctx.progress.note_file(jar.path);
        download::FileInFlight in_flight(jar.path);
        auto dest = safe_join(channel_dir, jar.path);
        if (!dest) return fail(std::move(dest.error()));
        TRY(place_file(ctx, in_flight, jar.path, jar.sha256, jar.size, jar.deltas, *dest));
        ctx.progress.file_done(in_flight, jar.size.value_or(0));
        return {};
    }

    Result<void> libraries(const runtime::install::PathSet& seeds) {
        TRY(cancelled_if(ctx.cancel));
        const EntryContext entries{channel_dir, seeds, previous_files, env.host};
        return workers.run(manifest.libraries.size(),
                           [&](std::size_t i) { return install_entry(ctx, entries, manifest.libraries[i]); });
    }

    Result<void> natives() {
        TRY(cancelled_if(ctx.cancel));
        ctx.progress.emit_extracting(std::string("natives"));
        return runtime::install::extract_natives(channel_dir, manifest.libraries, env.host);
    }

    Result<void> mods(const runtime::install::PathSet& seeds) {
        if (manifest.mods.empty()) return {};
        TRY(cancelled_if(ctx.cancel));
        manifest::PublicKey key;
        if (env.mod_key) {
            key = *env.mod_key;
        } else {
            auto pinned = manifest::pinned_mod_signing_key();
            if (!pinned) return fail(std::move(pinned.error()));
            key = *pinned;
        }
        std::vector<const manifest::Mod*> managed;
        for (const auto& mod : manifest.mods)
            if (runtime::install::classify_entry_path(mod.path, std::nullopt, seeds, env.host) ==
                runtime::install::EntryClass::Managed)
                managed.push_back(&mod);
        const ModContext mods{channel_dir, key, env.refused, env.files, env.clock};
        return workers.run(managed.size(), [&](std::size_t i) { return install_mod(ctx, mods, *managed[i]); });
    }

    // Names that share a hash share one file: it is fetched once, by the
    // first name in byte order, and the others are counted with it. The
    // objects view the index's own names and hashes, which the pass keeps.
    struct Object {
        std::string_view name;
        std::string_view hash;
        std::uint64_t size = 0;
        std::uint64_t shared_size = 0;
    };
    struct IndexRead {
        std::uint64_t file_size = 0;
        std::uint64_t sum = 0;  // of every name's size
        std::vector<Object> objects;
    };
    // The index fetched and read while the libraries download, so that the
    // objects start as soon as the natives are out. It reports nothing: the
    // index's events come at their place, after the natives, and a failure
    // leaves the assets step to fetch it, with its retries, as without it.
    rt::Task index_ahead = {};
    std::optional<IndexRead> index_read = std::nullopt;

    void fetch_asset_index_ahead() {
        if (!manifest.assets) return;
        auto dest = safe_join(channel_dir, manifest.assets->index_path);
        if (!dest) return;
        index_ahead = rt::spawn_blocking("asset-index", [this, dest = std::move(*dest)](std::stop_token stop) {
            // Ended by the install's cancel, and by the end of the pass.
            std::stop_source ended;
            const std::stop_callback on_cancel(ctx.cancel, [&ended] { ended.request_stop(); });
            const std::stop_callback on_end(stop, [&ended] { ended.request_stop(); });
            // Where another step writes, the index waits for its own step.
            if (written_by_other_steps(dest)) return;
            const auto& assets = *manifest.assets;
            if (!download::fetch_to_file(ctx.downloader, assets.index_path, dest, assets.index_sha256,
                                         ended.get_token(), 1, {}, {}, download::FetchInto::File, ctx.unsized_bound))
                return;
            std::error_code ec;
            const auto size = fs::file_size(dest, ec);
            if (ec) return;
            auto read = read_index(dest);
            if (!read) return;
            read->file_size = size;
            index_read = std::move(*read);
        });
    }

    // A file of the build at `file`'s place, or the natives' folder around
    // it: a write there while the libraries run would cross the index's.
    bool written_by_other_steps(const fs::path& file) const {
        // A path that lands on `file` holds its last name as it stands: the
        // look for it spares a join for each of a build's many libraries.
        const std::string name = file.filename().native();
        const auto at = [&](std::string_view path) {
            if (path.find(name) == std::string_view::npos) return false;
            const auto joined = safe_join(channel_dir, path);
            return joined && *joined == file;
        };
        const fs::path natives = channel_dir / "natives";
        if (std::mismatch(natives.begin(), natives.end(), file.begin(), file.end()).first == natives.end()) return true;
        if (manifest.client_jar && at(manifest.client_jar->path)) return true;
        return std::ranges::any_of(manifest.libraries, [&](const auto& library) { return at(library.path); }) ||
               std::ranges::any_of(manifest.mods, [&](const auto& mod) { return at(mod.path); });
    }

    // The index at `index_file`, kept for the sweep, and its objects.
    Result<IndexRead> read_index(const fs::path& index_file) {
        const auto text = TRY(read_whole_file(index_file, std::numeric_limits<std::uint64_t>::max(), Links::Follow));
        auto index = runtime::install::parse_asset_index(text);
        if (!index) return fail(std::move(index.error()));
        asset_index = std::move(*index);
        IndexRead read;
        read.objects.reserve(asset_index->objects.size());
        std::unordered_map<std::string_view, std::size_t> by_hash;
        by_hash.reserve(asset_index->objects.size());
        for (const auto& [name, object] : asset_index->objects) {
            read.sum += object.size;
            const auto [found, added] = by_hash.try_emplace(object.hash, read.objects.size());
            if (added) read.objects.push_back({name, object.hash, object.size, 0});
            else read.objects[found->second].shared_size += object.size;
        }
        return read;
    }

    Result<void> assets() {
        if (!manifest.assets) return {};
        const auto& assets = *manifest.assets;
        TRY(cancelled_if(ctx.cancel));
        ctx.progress.note_file(assets.index_path);
        download::FileInFlight in_flight(assets.index_path);
        auto dest = safe_join(channel_dir, assets.index_path);
        if (!dest) return fail(std::move(dest.error()));
        index_ahead.join();
        if (index_read) {
            ctx.progress.file_done(in_flight, index_read->file_size);
        } else {
            TRY(plain_download(ctx, in_flight, assets.index_path, assets.index_sha256, std::nullopt, *dest));
            std::error_code ec;
            const auto index_size = fs::file_size(*dest, ec);
            ctx.progress.file_done(in_flight, ec ? 0 : index_size);
            index_read = TRY(read_index(*dest));
        }
        const auto& objects = index_read->objects;
        ctx.progress.add_total(index_read->sum);
        download::reserve_hash_cache(ctx.downloader.hash_cache(), objects.size());
        std::string base = assets.objects_base_path;
        while (base.ends_with('/')) base.pop_back();
        const fs::path objects_dir = runtime::install::asset_objects_dir(channel_dir);
        return workers.run(objects.size(), [&](std::size_t i) -> Result<void> {
            const auto& object = objects[i];
            TRY(fetch_asset_object(ctx, object.name, object.hash, object.size, base, objects_dir));
            if (object.shared_size > 0) ctx.progress.file_done(object.name, object.shared_size);
            return {};
        });
    }
};

void seed_hash_cache(download::Downloader& downloader, const runtime::install::FileHashMap& previous) {
    if (previous.empty()) return;
    auto& cache = downloader.hash_cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& [path, entry] : previous) cache.entries.insert_or_assign(path, entry);
}

// What the install laid, as the trees its flush covers: their tops only,
// which is all a file system flushed whole needs; list_laid_files adds the
// lists of files and folders for one whose files are flushed each.
std::array<DurableTree, 2> laid_files_tops(const fs::path& channel_dir, const fs::path& store_root) {
    return {DurableTree{channel_dir, {}, {}, {}}, DurableTree{store_root, {}, {}, {}}};
}

bool laid_files_listed(const std::array<DurableTree, 2>& trees) {
    return std::ranges::any_of(trees,
                               [](const DurableTree& tree) { return durable_way(tree.top) == DurableWay::EachFile; });
}

void list_laid_files(std::array<DurableTree, 2>& trees, const runtime::install::PathViews& targets,
                     std::span<const runtime::install::FileRecord> files) {
    auto& [channel, store] = trees;
    if (durable_way(channel.top) == DurableWay::EachFile) {
        channel.whole_folders = {"natives"};
        channel.files.reserve(targets.size());
        for (const auto target : targets) channel.files.emplace_back(target);
    }
    if (durable_way(store.top) == DurableWay::EachFile) {
        // The blobs' content is their installed links' own; their names sit
        // in the folders of the hashes placed.
        std::set<std::string> blob_folders;
        for (const auto& file : files)
            if (file.entry->sha256.size() >= 2) blob_folders.insert("blobs/" + file.entry->sha256.substr(0, 2));
        store.folders.assign(blob_folders.begin(), blob_folders.end());
    }
}

// The checkpoint of another build than `manifest` stops vouching for it,
// durably: an update removes and replaces files that checkpoint lists, and
// after a power cut it must not report that build installed without them.
// Its records stay (the player's changed configuration, the seeds laid):
// without a channel its identity matches no manifest.
Result<void> retire_other_build_checkpoint(const fs::path& channel_dir, const manifest::VersionManifest& manifest) {
    const auto identity =
        runtime::install::read_install_checkpoint(channel_dir, runtime::install::CheckpointFiles::IdentityOnly);
    if (!identity || !identity->channel || runtime::install::checkpoint_identity_matches(*identity, manifest))
        return {};
    auto checkpoint = runtime::install::read_install_checkpoint(channel_dir);
    if (!checkpoint) return {};
    checkpoint->channel.reset();
    const auto text = TRY(runtime::install::checkpoint_to_pretty_json(*checkpoint));
    TRY(runtime::install::store_install_checkpoint(channel_dir, text));
    log::info(kTarget, "mise à jour: le checkpoint de la version installée ne la garantit plus",
              {{"from", checkpoint->version}, {"to", manifest.version}});
    return {};
}

}  // namespace

fs::path content_store_root(const ContentRoot& content) { return content.current_root() / "store"; }

std::uint64_t install_total_bytes(const manifest::VersionManifest& manifest) {
    std::uint64_t total = manifest.client_jar ? manifest.client_jar->size.value_or(0) : 0;
    for (const auto& library : manifest.libraries) total += library.size;
    if (total == 0) total = manifest.size_total;
    return total == 0 ? 1 : total;
}

Result<fs::path> install_build(const InstallEnvironment& env, const ProgressSink& sink,
                               const manifest::VersionManifest& manifest, download::Downloader& downloader,
                               const std::optional<PackSource>& pack, std::stop_token cancel,
                               Verification verification) {
    auto located = game_dir(env.content, manifest.game, manifest.branch);
    if (!located) return fail(std::move(located.error()));
    const fs::path channel_dir = *located;
    const fs::path store_root = content_store_root(env.content);

    // One install at a time per channel folder (install command, launch
    // preparation, reclaim); a cancel while waiting ends this one.
    auto guard = env.locks.lock(channel_dir, cancel);
    if (!guard) return fail(error::cancelled());

    migration::consolidate_layout(env.content, manifest.game, manifest.branch, env.files);
    runtime::install::RunFolderFold(env.content, env.locks, env.files)
        .reverse_migrate_config(manifest.game, manifest.branch, *guard);

    std::error_code ec;
    fs::create_directories(channel_dir, ec);
    if (ec) return fail(error::io("create channel folder " + channel_dir.string(), ec));

    // What an interrupted install left: its temporaries, partial downloads of
    // files this build no longer has, and a pack archive that will never be
    // extracted again (only an empty folder is seeded).
    // The sweep lists every file of the build: the files it found serve the
    // checkpoint's existence tests below, unless a removal since then could
    // have taken one of them.
    const std::optional<runtime::install::AssetIndex> asset_index =
        runtime::install::read_channel_asset_index(manifest, channel_dir);
    // One block of memory for the paths of every file of the build, given back at once.
    std::pmr::monotonic_buffer_resource target_memory;
    std::string target_texts;
    const auto targets = runtime::install::current_target_views(manifest, asset_index ? &*asset_index : nullptr,
                                                                target_texts, &target_memory);
    // No write goes through a link the player put among the build's folders.
    runtime::install::replace_linked_folders(channel_dir, targets);
    runtime::install::PathViews missing(&target_memory);  // all of them on a first install
    missing.reserve(targets.size());
    runtime::install::sweep_channel_leftovers(channel_dir, targets, runtime::install::PartialDownloads::KeepCurrent,
                                              &missing);
    bool present_holds = true;
    const bool started_empty = runtime::install::channel_folder_empty(channel_dir);
    if (!pack || !started_empty) runtime::install::remove_pack_archive(channel_dir);

    // Before the first file of the installed build is removed or replaced.
    if (auto retired = retire_other_build_checkpoint(channel_dir, manifest); !retired)
        return fail(std::move(retired.error()));

    if (!manifest.deletions.empty()) {
        const auto removed = runtime::install::apply_manifest_deletions(channel_dir, manifest.deletions);
        if (!removed.empty()) {
            present_holds = false;
            log::info(kTarget, "install: applied {} manifest deletion(s)", {{"count", removed.size()}});
        }
    }
    // The checkpoint is read once for the obsolete paths and the short-cut,
    // its files checked but not decoded: with many files, building them was
    // most of a re-check, and only a download needs them (read again below).
    constexpr auto kChecked = runtime::install::CheckpointFiles::CheckedOnly;
    auto checkpoint = runtime::install::read_install_checkpoint(channel_dir, kChecked);
    // The same build again (a re-check) compares the lists without building one.
    const bool same_paths =
        checkpoint && runtime::install::are_managed_paths(checkpoint->managed_paths, manifest, env.host);
    std::vector<std::string> current_paths;
    if (!same_paths) {
        current_paths = runtime::install::build_managed_paths(manifest, env.host);
        if (const auto removed = runtime::install::remove_obsolete_managed_paths(
                channel_dir, checkpoint ? checkpoint->managed_paths : std::vector<std::string>{}, current_paths);
            removed > 0) {
            present_holds = false;
            log::info(kTarget,
                      "mise à jour: {} fichier(s) de build obsolète(s) retiré(s) via comparaison du checkpoint",
                      {{"count", removed}});
            checkpoint =
                runtime::install::read_install_checkpoint(channel_dir, kChecked);  // a removed path could have been it
        }
    }

    // The listing's asset index serves the check as its present paths do: read
    // once, unless a removal since could have taken it.
    if (verification == Verification::Checkpoint &&
        runtime::install::checkpoint_matches_manifest(
            channel_dir, checkpoint, manifest, env.refused, env.host,
            present_holds ? runtime::install::ListedFiles{&missing} : runtime::install::ListedFiles{},
            present_holds && asset_index ? &*asset_index : nullptr)) {
        log::info(kTarget, "install: checkpoint matches — skipping download",
                  {{"game", manifest.game}, {"version", manifest.version}});
        InstallProgress done;
        done.stage = "done";
        done.current = done.total = manifest.size_total == 0 ? 1 : manifest.size_total;
        sink(done);
        return channel_dir;
    }

    // The file workers start while the rest is made ready, and serve every
    // group of the pass.
    BoundedWorkers workers(env.files_in_flight);
    const auto previous_files =
        checkpoint ? runtime::install::previous_checkpoint_files(channel_dir) : runtime::install::FileHashMap{};
    seed_hash_cache(downloader, previous_files);
    download::reserve_hash_cache(downloader.hash_cache(), targets.size());
    const auto total = install_total_bytes(manifest);
    InstallProgressState progress(env.clock, sink, total);
    downloader.set_activity_observer(progress.activity_observer());
    // Given back before the install's end, with what else it holds per file.
    std::optional<store::BlobStore> store_held(std::in_place, store_root, env.clock);
    store::BlobStore& store = *store_held;
    store.expect_blobs(targets.size());
    FetchContext ctx{downloader,
                     store,
                     progress,
                     cancel,
                     started_empty,
                     verification,
                     unsized_file_bound(manifest),
                     durable_way(channel_dir) == DurableWay::FileSystem};

    if (pack && pack_usable(*pack, channel_dir)) {
        ctx.channel_started_empty = false;  // even a failed seed may have laid files
        const auto plan = pack_plan(manifest, env.host);
        auto seeded = seed_from_pack(downloader, *pack, channel_dir, plan, cancel, progress, total);
        if (seeded) {
            log::info(kTarget, "pack: archive extraite — la passe per-file va re-vérifier chaque fichier du manifest",
                      {{"files", seeded->files}, {"bytes", seeded->bytes}});
        } else if (seeded.error().is<errors::Cancelled>()) {
            downloader.set_activity_observer(std::nullopt);
            return fail(std::move(seeded.error()));
        } else {
            log::warn(kTarget, "pack: seed échoué — fallback install per-file complet",
                      {{"error", seeded.error().display()}});
        }
    }

    Pass pass{env, manifest, channel_dir, ctx, previous_files, workers};
    const auto seeds = runtime::install::normalized_path_set(manifest.seeds);
    auto passed = [&]() -> Result<void> {
        pass.fetch_asset_index_ahead();
        TRY(pass.client_jar(seeds));
        TRY(pass.libraries(seeds));
        TRY(pass.natives());
        TRY(pass.mods(seeds));
        TRY(pass.assets());
        return {};
    }();
    downloader.set_activity_observer(std::nullopt);
    if (!passed) return fail(std::move(passed.error()));

    // What the checkpoint vouches for reaches the disk before it does: after
    // a power cut, "installed" over empty files or lost names would start
    // the game on them. The flush mostly waits on the disk: the sweeps and
    // the checkpoint are made meanwhile. A file system flushed whole needs
    // no list of what was laid, so its flush starts as the last file is in
    // place; the lists for a flush file by file come first.
    auto durable_trees = laid_files_tops(channel_dir, store_root);
    const bool listed_flush = laid_files_listed(durable_trees);
    Result<void> durable;
    rt::Task flush;
    const auto start_flush = [&] {
        flush = rt::spawn_blocking(
            "install-flush", [&](std::stop_token) { durable = make_durable(durable_trees, env.files_in_flight); });
    };
    if (!listed_flush) start_flush();

    // The checkpoint's files are the hash cache's own entries, viewed in
    // path order: the pass is over, and the cache's lock, held until the
    // checkpoint is made, keeps them as they are.
    auto& cache = downloader.hash_cache();
    std::unique_lock cache_lock(cache.mutex);
    const auto files = runtime::install::sorted_file_records(cache.entries);
    // The checkpoint's text is made beside the sweeps and the flush.
    Result<std::string> checkpoint_text = fail(error::internal("install: checkpoint not made"));
    auto checkpoint_made = rt::spawn_blocking("install-checkpoint", [&](std::stop_token) {
        if (same_paths) current_paths = runtime::install::build_managed_paths(manifest, env.host);
        checkpoint_text = runtime::install::install_checkpoint_text(manifest, std::move(current_paths), files);
    });

    // The build's paths, made when asked: by a flush file by file, or by the
    // sweep where a file looks like a leftover.
    std::pmr::monotonic_buffer_resource end_memory;
    std::string end_texts;
    std::optional<runtime::install::PathViews> end_targets;
    const std::function<const runtime::install::PathViews&()> end_targets_of =
        [&]() -> const runtime::install::PathViews& {
        if (!end_targets)
            end_targets = runtime::install::current_target_views(
                manifest, pass.asset_index ? &*pass.asset_index : nullptr, end_texts, &end_memory);
        return *end_targets;
    };
    if (listed_flush) {
        list_laid_files(durable_trees, end_targets_of(), files);
        start_flush();
    }

    // Every file is in place: no partial download is worth keeping any more.
    // The store's temporaries are swept meanwhile: two folders that share
    // nothing, each a listing of every file the build has.
    {
        auto store_sweep = rt::spawn_blocking("store-sweep", [&store_root, &env](std::stop_token) {
            runtime::install::sweep_store_temporaries(store_root, env.clock);
        });
        runtime::install::sweep_channel_leftovers(channel_dir, end_targets_of,
                                                  runtime::install::PartialDownloads::RemoveAll);
        runtime::install::remove_pack_archive(channel_dir);
        store_sweep.join();
    }

    progress.note_file(std::nullopt);
    progress.emit_done();
    env.refused.remove_under(channel_dir);

    // The checkpoint's bytes go to the disk under a temporary name once the
    // sweep, which would take it, is over; the flush may still run: only
    // the rename waits for it.
    checkpoint_made.join();
    cache_lock.unlock();
    auto staged_checkpoint = [&]() -> Result<StagedFile> {
        const auto text = TRY(std::move(checkpoint_text));
        return runtime::install::stage_install_checkpoint(channel_dir, text);
    }();
    // What was held for each file goes while the flush runs, not after it
    // on the way out: nothing below looks at it again.
    pass.asset_index.reset();
    pass.index_read.reset();
    end_targets.reset();
    end_memory.release();
    store_held.reset();
    flush.join();
    if (!durable) return fail(std::move(durable.error()));
    if (!staged_checkpoint)
        log::warn(kTarget, "install: checkpoint write failed", {{"error", staged_checkpoint.error().display()}});
    else if (auto written = runtime::install::publish_install_checkpoint(*staged_checkpoint); !written)
        log::warn(kTarget, "install: checkpoint write failed", {{"error", written.error().display()}});

    if (env.sweep_tasks) {
        Clock& clock = env.clock;
        env.sweep_tasks->spawn(
            "cas-gc", [store_root, &clock](std::stop_token) { runtime::install::cas_gc_task(store_root, clock); });
    }
    return channel_dir;
}

}  // namespace tolvan::runtime::preparation
