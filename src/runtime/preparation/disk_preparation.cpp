/*
 * Prepares a channel's files on disk, from the branch data to the installed build.
 * prepare_with_downloader fetches the branch, derives the download parameters and an optional
 * pack, and runs install_build. preparer_disque wraps it and gives connections and memory back
 * afterwards. An install goes through preparer_pour_installation, which may reread the manifest
 * and run a second time; a launch goes through prepare_for_launch, which makes one pass.
 */
#include "runtime/preparation/disk_preparation.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/memory.hpp"

namespace tolvan::runtime::preparation {

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::preparation";

}  // namespace

std::optional<PackSource> pack_source_from_branch(const manifest::BranchLatest& latest) {
    // A pack needs both an address and a digest; without either, the result is empty and the
    // install goes on with no pack source.
    if (!latest.pack_url || !latest.pack_sha256) return std::nullopt;
    PackSource pack;
    pack.url = trim_ascii(*latest.pack_url);
    pack.sha256 = ascii_lower(trim_ascii(*latest.pack_sha256));
    // Tested again after trimming, because a value made of blanks only has become empty by now.
    if (pack.url.empty() || pack.sha256.empty()) return std::nullopt;
    pack.size = latest.pack_size;
    // A missing format is kept as an empty string and does not rule the pack out.
    pack.format = latest.pack_format ? ascii_lower(trim_ascii(*latest.pack_format)) : std::string();
    return pack;
}

DownloadParameters download_parameters(const manifest::BranchLatest& latest, const DownloadSettings& settings,
                                       std::string_view tenant, std::string_view channel) {
    const std::string t = encode_path_segment(tenant);
    const std::string c = encode_path_segment(channel);
    DownloadParameters out;
    // A base address from the branch is used as it is. Otherwise origin, tenant "a" and channel
    // "b" give origin + "/a/b/", so an origin that ended in a slash would double it.
    out.base_url =
        latest.download_base_url ? *latest.download_base_url : settings.download_origin + "/" + t + "/" + c + "/";
    out.token = latest.download_token.value_or("");
    // A missing expiry becomes the Unix epoch, a moment long past, so the token is not taken to be
    // valid without limit.
    out.expires_at = latest.expires_at.value_or("1970-01-01T00:00:00Z");
    out.renew_url = latest.download_token_renew_url
                        ? *latest.download_token_renew_url
                        : settings.service_origin + "/api/v1/games/" + t + "/branches/" + c + "/download-token";
    return out;
}

namespace {

Result<fs::path> prepare_with_downloader(const PreparationDeps& deps, const ProgressSink& sink,
                                         const std::string& tenant, const std::string& channel,
                                         const manifest::VersionManifest& manifest, std::stop_token cancel,
                                         Verification verification) {
    log::info(kTarget, "preparer_disque: fetching branch latest", {{"tenant", tenant}, {"channel", channel}});
    // Asked on every pass, so a second pass after a reread manifest also gets the current token,
    // addresses and pack.
    auto latest = manifest::fetch_branch_latest(*deps.backend, tenant, channel);
    if (!latest) return fail(std::move(latest.error()));
    const auto params = download_parameters(*latest, deps.downloads, tenant, channel);
    log::info(kTarget, "preparer_disque: download auth", {{"has_secret", false}});
    download::DownloaderSettings settings;
    settings.token_hosts = deps.downloads.token_hosts;
    download::Downloader downloader(deps.http, deps.renew, params.base_url, params.token, params.expires_at,
                                    params.renew_url, deps.env.clock, settings);
    const auto pack = pack_source_from_branch(*latest);
    // The result is held, not returned at once, so that the tokens below are remembered after a
    // failed install as well.
    auto built = install_build(deps.env, sink, manifest, downloader, pack, cancel, verification);
    if (deps.recent_tokens) {
        deps.recent_tokens->remember(params.token);
        deps.recent_tokens->remember(downloader.token_snapshot());  // a renewal may have replaced it
    }
    return built;
}

}  // namespace

Result<fs::path> preparer_disque(const PreparationDeps& deps, const ProgressSink& sink, const std::string& tenant,
                                 const std::string& channel, const manifest::VersionManifest& manifest,
                                 std::stop_token cancel, Verification verification) {
    // The downloader is local to this call and gone when it returns. The clean-up below then runs
    // for success and failure alike, and memory is released last so that what the closed
    // connections held can go with it.
    auto prepared = prepare_with_downloader(deps, sink, tenant, channel, manifest, cancel, verification);
    // The connections of two dozen download threads stay open for later
    // requests, each with its receive buffer and TLS state in the memory of
    // the thread that made it; they would keep that memory from going back.
    if (deps.http) deps.http->close_idle_connections();
    // The pass's file lists, buffers and the download threads' arenas are
    // freed by now, but the allocator keeps them: 100 MiB after 50,000 files.
    platform::release_free_memory();
    return prepared;
}

Result<fs::path> preparer_pour_installation(const PreparationDeps& deps, const ProgressSink& sink,
                                            const std::string& tenant, const std::string& channel,
                                            const manifest::VersionManifest& manifest, std::stop_token cancel,
                                            Verification verification) {
    auto first = preparer_disque(deps, sink, tenant, channel, manifest, cancel, verification);
    // A file past its size may be one a new build made larger, like content out of sync.
    if (first || !(first.error().is<errors::ContentOutOfSync>() || download::is_file_too_large(first.error())))
        return first;
    // Copied because the calls below can fail in their own way, and the caller should then see why
    // the install failed, not why the reread did.
    const LauncherError original = first.error();
    auto reread = manifest::fetch_latest_manifest(*deps.backend, tenant, channel);
    // A manifest for another kind of runtime is turned into a failed reread, so it takes the same
    // path: the new error is logged and the original one returned.
    if (reread && reread->runtime.kind != manifest::kJvmClassic)
        reread = fail(error::runtime("unsupported runtime: " + reread->runtime.kind));
    if (!reread) {
        log::warn(kTarget, "contenu désynchronisé : relecture du manifeste échouée, erreur d'origine rendue",
                  {{"error", reread.error().display()}});
        return fail(original);
    }
    // Compares the whole content, not the version: a manifest published again under the same
    // version with one changed digest counts as new. An identical one would lead to the same
    // files, so nothing is repeated.
    if (manifest::values_equal(manifest.to_json_value(), reread->to_json_value())) {
        log::warn(kTarget, "contenu désynchronisé : manifeste inchangé, pas de relance",
                  {{"erreur", original.display()}, {"version", manifest.version}});
        return fail(original);
    }
    log::warn(kTarget, "contenu désynchronisé : manifeste republié pendant l'installation, UNE relance",
              {{"erreur", original.display()}, {"avant", manifest.version}, {"apres", reread->version}});
    // Calls preparer_disque, not this function, so whatever the second pass returns is final and
    // there can be no loop of retries.
    return preparer_disque(deps, sink, tenant, channel, *reread, cancel, verification);
}

// Goes straight to preparer_disque: content out of sync is not answered with a reread here, and
// the error goes to the caller. The prepared path is dropped, since only success or failure is
// reported.
Result<void> prepare_for_launch(const PreparationDeps& deps, EventSink& events, const std::string& tenant,
                                const std::string& channel, const manifest::VersionManifest& manifest,
                                std::stop_token cancel) {
    auto prepared =
        preparer_disque(deps, launch_progress_sink(events, tenant, channel), tenant, channel, manifest, cancel);
    if (!prepared) return fail(std::move(prepared.error()));
    return {};
}

}  // namespace tolvan::runtime::preparation
