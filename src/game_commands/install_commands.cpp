/*
 * Runs the install commands: installing a game build, cancelling it, reporting its status and
 * answering a probe. An install is started by a command that answers null at once, while a
 * background task fetches the manifest, gets Java ready and prepares the disk. Its progress and
 * its end then travel as events. The install control links the two sides: the command registers
 * the tenant before spawning the task, and a cancel for that tenant raises the token the disk
 * preparation watches. The status command works on its own, from the backend and from what the
 * channel folder holds.
 */
#include "game_commands/install_commands.hpp"

#include <functional>
#include <optional>
#include <stop_token>

#include "core/error_json.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/rt.hpp"
#include "manifest/fetch_command.hpp"
#include "migration/layout_consolidation.hpp"
#include "platform/memory.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "runtime/install/run_folder_fold.hpp"

namespace tolvan::game_commands {

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::ipc";
// Shown on two paths: as the direct answer when the asked game is running, and inside an error
// event when the manifest turns out to name another game that is running.
constexpr std::string_view kGameRunningText =
    "Le jeu est en cours d'exécution. Ferme-le pour installer la mise à jour.";

// Stops at the first name refused, tenant before channel. It runs on the names a caller sends and
// again on those a manifest carries, before either pair is used for a folder.
Result<void> check_names(const std::string& tenant, const std::string& channel) {
    TRY(check_component("tenant", tenant));
    TRY(check_component("channel", channel));
    return {};
}

// A fetch error goes back unchanged; a manifest of any other runtime kind becomes a runtime error
// naming that kind. The status command fetches without this test, so only an install is refused
// for it.
Result<manifest::VersionManifest> fetch_jvm_classic(manifest::Backend& backend, const std::string& tenant,
                                                    const std::string& channel) {
    auto fetched = manifest::fetch_latest_manifest(backend, tenant, channel);
    if (!fetched) return fetched;
    if (fetched->runtime.kind != manifest::kJvmClassic)
        return fail(error::runtime("unsupported runtime: " + fetched->runtime.kind));
    return fetched;
}

// Does the whole install and returns the manifest whose size the closing event reports. It emits
// no terminal event itself: each failure is returned, and the calling task turns it into one. Java
// comes before the disk preparation, so a failed download ends the install before that preparation
// starts.
Result<manifest::VersionManifest> install_body(
    const InstallCommandDeps& deps, const std::string& tenant, const std::string& channel, std::stop_token stop,
    const std::shared_ptr<runtime::preparation::InstallRegistration>& registered) {
    log::info(kTarget, "game_install_real: entered", {{"tenant", tenant}, {"channel", channel}});
    if (!deps.install_control) {
        log::error(kTarget, "game_install: InstallControl not managed — abort");
        return fail(error::internal("install_control state not initialized"));
    }
    // Takes over the registration made by the command, or makes one when called without. Being
    // moved into a local, it ends with this body, before the task sends its terminal event. The
    // stop callback below comes after it because a callback built on an already stopped token runs
    // at once, and the cancel must find the install registered.
    auto registration = registered ? std::move(*registered) : deps.install_control->register_install(tenant);
    // The owner of the task stopping (the launcher closing) cancels the install.
    std::stop_callback leaving(stop, [&] { deps.install_control->request_cancel(tenant); });
    log::info(kTarget, "game_install: verifying manifest");
    // From here two pairs of names are in play: the asked one, used for progress events and
    // cancelling, and the manifest's own, used for the guards.
    auto manifest = TRY(fetch_jvm_classic(*deps.preparation->backend, tenant, channel));
    // The install writes the folder of the game and branch the manifest names,
    // which may differ from the pair asked: the guards follow that folder.
    TRY(check_names(manifest.game, manifest.branch));
    // Both stay empty when the manifest names the asked game. The callback is declared after the
    // registration it listens to, so it is destroyed first and cannot fire on a registration
    // already gone.
    std::optional<runtime::preparation::InstallRegistration> named;
    std::optional<std::stop_callback<std::function<void()>>> cancel_named;
    if (manifest.game != tenant || manifest.branch != channel)
        log::warn(kTarget, "game_install: le manifest nomme un autre jeu ou une autre branche que ceux demandés",
                  {{"tenant", tenant}, {"channel", channel}, {"game", manifest.game}, {"branch", manifest.branch}});
    // Only the game matters here, since running sessions and registrations are looked up by game
    // without the branch. Asked for a/stable, a manifest naming a/beta just logs the warning
    // above; one naming b/stable also needs b not to be running and registers b. The command could
    // only test a, as b was unknown until the manifest arrived.
    if (manifest.game != tenant) {
        if (deps.game_running && deps.game_running(manifest.game)) {
            log::warn(kTarget, "ipc: game_install refused — a game session is running for this slug",
                      {{"tenant", manifest.game}, {"channel", manifest.branch}});
            return fail(error::runtime(std::string(kGameRunningText)));
        }
        // Seen by the uninstall and import guards of the game written; its
        // cancel reaches this install.
        named.emplace(deps.install_control->register_install(manifest.game));
        // Chains the two cancels: a cancel for the manifest's game raises this token, which
        // requests the cancel of the asked tenant, whose token is the one given to the
        // preparation.
        cancel_named.emplace(named->token(),
                             std::function<void()>([&] { deps.install_control->request_cancel(tenant); }));
    }
    // Without this hook the step is skipped and the install goes on to the disk.
    if (deps.ensure_java) {
        if (!manifest.runtime.java)
            log::warn(kTarget,
                      "game_install: manifest sans runtime.java — fallback pool Temurin 8 (jamais le java du PATH)",
                      {{"tenant", tenant}, {"channel", channel}});
        auto java = deps.ensure_java(manifest.runtime.effective_java(), tenant, channel);
        if (!java) return fail(java_download_failed(std::move(java.error()), "réessaie"));
        log::info(kTarget, "game_install: JVM ready", {{"java", java->string()}});
    }
    // The task ends every install with exactly one terminal event (its own
    // "done" or "error"), so the preparation's "done" is not passed on.
    const auto sink = runtime::preparation::launch_progress_sink(*deps.events, tenant, channel);
    // The command installs and repairs ("Réinstaller"): every file it keeps is read, not trusted.
    auto prepared = runtime::preparation::preparer_pour_installation(*deps.preparation, sink, tenant, channel, manifest,
                                                                     registration.token(),
                                                                     runtime::preparation::Verification::Content);
    if (!prepared) return fail(std::move(prepared.error()));
    // The restart may have installed a republished build: report its size
    // (a member of the checkpoint's own, its per-file lists left unbuilt).
    if (const auto checkpoint =
            runtime::install::read_install_checkpoint(*prepared, runtime::install::CheckpointFiles::IdentityOnly))
        manifest.size_total = checkpoint->size_total;
    return manifest;
}

}  // namespace

// Rewrites only network and HTTP failures into the coded error the player reads, keeping the
// technical cause as its detail; any other error passes through untouched. The hint ends the
// sentence after "puis", so it must be a lower-case instruction without a full stop: "réessaie"
// gives "puis réessaie.".
LauncherError java_download_failed(LauncherError error, std::string_view hint) {
    if (const auto* network = error.as<errors::Network>())
        return error::coded("java_download_failed",
                            "Le launcher n'a pas pu télécharger Java, dont le jeu a besoin pour démarrer. Vérifie ta "
                            "connexion internet, puis " +
                                std::string(hint) + ".",
                            network->text, true);
    if (const auto* http = error.as<errors::Http>())
        return error::coded(
            "java_download_failed",
            "Le launcher n'a pas pu télécharger Java, dont le jeu a besoin pour démarrer : le service "
            "qui le fournit ne l'a pas envoyé. Ce n'est pas de ton fait. Attends quelques minutes, puis " +
                std::string(hint) + ".",
            "http " + std::to_string(http->status) + " (trace " + http->support_code + ")", true);
    return error;
}

// Sends the failure on the same event as progress, so a listener tells the two apart by the stage.
// The counters are fixed at 0 of 1, which keeps the total from being zero.
void emit_install_error(EventSink& events, const std::string& tenant, const std::string& channel,
                        const LauncherError& error) {
    nlohmann::ordered_json payload;
    payload["stage"] = "error";
    payload["current"] = 0;
    payload["total"] = 1;
    payload["current_file"] = nullptr;
    payload["error"] = error::serialize(error);
    payload["tenant"] = tenant;
    payload["channel"] = channel;
    events.emit(runtime::preparation::kProgressEvent, payload);
}

// Body of the background task, which ends in one event, either "error" or "done". The memory
// release is declared first so that it is destroyed last among the locals, once the outcome and
// its manifest are gone.
void game_install_task(const InstallCommandDeps& deps, const std::string& tenant, const std::string& channel,
                       std::stop_token stop, std::shared_ptr<runtime::preparation::InstallRegistration> registration) {
    // The manifest of a build of many files, and whatever the install freed
    // after its own release, are held by the allocator until given back;
    // nothing else would give them back before the next update check.
    const platform::ReleaseFreeMemoryAtExit give_back;
    log::info(kTarget, "ipc: game_install BG task started", {{"tenant_clone", tenant}, {"channel_clone", channel}});
    kill_point::reached("game_install.task-started", tenant);
    // Starts as a failure, so a body that ends without assigning a result still leads to an error
    // event instead of leaving the page waiting.
    Result<manifest::VersionManifest> outcome = fail(error::internal("game_install: task ended without a result"));
    rt::run_guarded("game_install", [&] { outcome = install_body(deps, tenant, channel, stop, registration); });
    if (!outcome) {
        log::error(kTarget, "game_install BG task failed", {{"error", outcome.error().display()}});
        emit_install_error(*deps.events, tenant, channel, outcome.error());
        return;
    }
    // Reports a full bar: current equals total. An unknown size of 0 becomes 1, giving 1 of 1
    // rather than 0 of 0.
    download::InstallProgress done;
    done.stage = "done";
    done.current = done.total = outcome->size_total == 0 ? 1 : outcome->size_total;
    deps.events->emit(runtime::preparation::kProgressEvent,
                      runtime::preparation::progress_payload(done, tenant, channel));
}

// Refusals known at once are returned as the command's own error; whatever fails later reaches the
// page only as an event. A null answer therefore means the install was started, not that it
// succeeded.
Result<nlohmann::ordered_json> game_install(const std::shared_ptr<const InstallCommandDeps>& deps,
                                            const std::string& tenant, const std::string& channel) {
    TRY(check_names(tenant, channel));
    log::info(kTarget, "ipc: game_install invoked", {{"tenant", tenant}, {"channel", channel}});
    if (deps->game_running && deps->game_running(tenant)) {
        log::warn(kTarget, "ipc: game_install refused — a game session is running for this slug",
                  {{"tenant", tenant}, {"channel", channel}});
        return fail(error::runtime(std::string(kGameRunningText)));
    }
    // Tested before registering, so this refusal leaves no registration behind.
    if (!deps->tasks) return fail(error::internal("game_install: no task group to run the install in"));
    // Registered before this answer, so a move the command's guard let pass
    // meanwhile sees the install.
    std::shared_ptr<runtime::preparation::InstallRegistration> registration;
    // Without an install control the task is still spawned with a null registration; its body then
    // fails, and the page gets that as an error event.
    if (deps->install_control)
        registration = std::make_shared<runtime::preparation::InstallRegistration>(
            deps->install_control->register_install(tenant));
    // The task holds its own share of the dependencies and copies of the names, since it outlives
    // this call.
    deps->tasks->spawn("game-install", [deps, tenant, channel, registration](std::stop_token stop) {
        game_install_task(*deps, tenant, channel, stop, registration);
    });
    return nlohmann::ordered_json(nullptr);
}

// Only raises the request and answers null without waiting: the install stops later, and its task
// still sends its terminal event.
nlohmann::ordered_json game_install_cancel(runtime::preparation::InstallControl& control, const std::string& tenant) {
    control.request_cancel(tenant);
    return nullptr;
}

// Touches neither the backend nor the disk. For tenant "a" and channel "b" it answers "probe ok:
// a/b".
nlohmann::ordered_json game_install_probe(const std::string& tenant, const std::string& channel) {
    log::info(kTarget, "ipc: game_install_probe invoked", {{"tenant", tenant}, {"channel", channel}});
    return "probe ok: " + tenant + "/" + channel;
}

// Adds up the sizes of the jars the manifest lists that are absent from the game folder or have
// another length there. Only lengths are compared, so no jar is read.
std::uint64_t missing_jar_bytes(ipc::MissingJarBytesCache& cache, const ContentRoot& content,
                                const manifest::VersionManifest& manifest, const runtime::install::HostPlatform& host) {
    // The release date is part of the key, so a build republished under the same version gets its
    // own entry. A known key is answered without looking at the disk.
    const ipc::BuildKey key{manifest.game, manifest.branch, manifest.version, manifest.released_at};
    if (const auto known = cache.find(key)) return *known;
    std::uint64_t total = 0;
    if (auto dir = game_dir(content, manifest.game, manifest.branch)) {
        const auto protected_set = runtime::install::normalized_path_set(manifest.seeds);
        // A jar counts whole or not at all: 100 bytes expected with 40 on disk adds 100, not 60. A
        // path that cannot be joined or a length that cannot be read counts as missing. An
        // expected size of 0 is skipped, and the sum stops at UINT64_MAX instead of wrapping
        // round.
        const auto count = [&](const std::string& path, std::uint64_t size) {
            if (size == 0) return;
            std::error_code ec;
            auto file = safe_join(*dir, path);
            const auto length = file ? fs::file_size(*file, ec) : 0;
            if (!file || ec || length != size) total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        };
        // Entries of any class but Managed are left out of the total; the manifest's seeds and the
        // host both weigh in that choice. A client jar without a size is passed as 0 and so adds
        // nothing.
        if (manifest.client_jar &&
            runtime::install::classify_entry_path(manifest.client_jar->path, std::nullopt, protected_set, host) ==
                runtime::install::EntryClass::Managed)
            count(manifest.client_jar->path, manifest.client_jar->size.value_or(0));
        for (const auto& library : manifest.libraries)
            if (runtime::install::classify_entry_path(library.path, library.natives, protected_set, host) ==
                runtime::install::EntryClass::Managed)
                count(library.path, library.size);
    }
    cache.store(key, total);
    return total;
}

// Answers from two backend calls: the branch's latest version, without which there is little to
// report, and the full manifest, which is optional. It also runs pending migrations when the
// channel's lock is free, so asking for the status can change the disk.
Result<nlohmann::ordered_json> game_install_status(const InstallCommandDeps& deps, const std::string& tenant,
                                                   const std::string& channel) {
    TRY(check_names(tenant, channel));
    const auto& prep = *deps.preparation;
    auto latest = manifest::fetch_branch_latest(*prep.backend, tenant, channel);
    nlohmann::ordered_json status;
    if (!latest) {
        // An unreadable answer is returned as an error, while any other failure, such as being
        // offline, gives a plain "not installed" status with an empty version.
        if (latest.error().is<errors::Json>()) return fail(std::move(latest.error()));
        log::warn(kTarget, "game_install_status: branch latest unavailable",
                  {{"tenant", tenant}, {"channel", channel}, {"error", latest.error().display()}});
        status["installed"] = false;
        status["needs_update"] = false;
        status["version"] = "";
        return status;
    }
    const fs::path channel_dir = TRY(game_dir(prep.env.content, tenant, channel));
    // The migrations run under the channel's lock; while an install holds it,
    // that install runs them itself.
    if (auto guard = prep.env.locks.try_lock(channel_dir))
        migration::consolidate_layout(prep.env.content, tenant, channel, prep.env.files);
    // Fetched between the two locked steps, with the lock released, so an install need not wait on
    // the network for it. The lock is then tried afresh, and the step is skipped if someone took
    // it meanwhile.
    auto manifest = manifest::fetch_latest_manifest(*prep.backend, tenant, channel);
    if (!manifest)
        log::debug(kTarget, "game_install_status: manifest fetch best-effort failed",
                   {{"tenant", tenant}, {"channel", channel}, {"error", manifest.error().display()}});
    if (auto guard = prep.env.locks.try_lock(channel_dir))
        runtime::install::RunFolderFold(prep.env.content, prep.env.locks, prep.env.files)
            .reverse_migrate_config(tenant, channel, *guard);
    // A manifest that could not be fetched counts as not installed, as there is nothing to compare
    // the checkpoint with.
    const bool installed =
        manifest && runtime::install::checkpoint_is_current(channel_dir, *manifest, prep.env.refused, prep.env.host);
    std::error_code ec;
    // The file's mere presence tells an outdated install from none: no checkpoint gives
    // needs_update false, a checkpoint that is not current gives true. A failed look-up counts as
    // absent.
    const bool has_checkpoint = fs::exists(runtime::install::checkpoint_path(channel_dir), ec) && !ec;
    status["installed"] = installed;
    status["needs_update"] = has_checkpoint && !installed;
    status["version"] = latest->version;
    if (manifest) {
        status["manifest_size_bytes"] =
            missing_jar_bytes(*deps.missing_jar_bytes, prep.env.content, *manifest, prep.env.host);
        // The whole build's size, which the install's own total reaches only
        // once its asset index is read: the page's bar starts from it.
        if (manifest->size_total > 0) status["size_total"] = manifest->size_total;
    }
    return status;
}

// Each handler that needs the dependencies holds its own share of them, so they live as long as
// the handlers do. Only the install goes through the move guards; the others run even during a
// move.
void register_install_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const InstallCommandDeps> deps,
                               MoveGuards guards) {
    using ipc::TenantArgs, ipc::TenantChannelArgs;
    dispatcher.on<ipc::cmd::ManifestFetchVerify>(
        [deps](const TenantChannelArgs& args, const ipc::CommandCall&) -> Result<nlohmann::ordered_json> {
            return manifest::manifest_fetch_verify(*deps->preparation->backend, args.tenant, args.channel);
        });
    dispatcher.on<ipc::cmd::GameInstall>([deps, guards = std::move(guards)](const TenantChannelArgs& args,
                                                                            const ipc::CommandCall&) {
        return start_beside_moves(guards, args.tenant, [&] { return game_install(deps, args.tenant, args.channel); });
    });
    dispatcher.on<ipc::cmd::GameInstallCancel>(
        [deps](const TenantArgs& args, const ipc::CommandCall&) -> Result<nlohmann::ordered_json> {
            // The control may be absent, and the cancel below takes a reference, so this test has
            // to come first.
            if (!deps->install_control) return fail(error::internal("install_control state not initialized"));
            return game_install_cancel(*deps->install_control, args.tenant);
        });
    dispatcher.on<ipc::cmd::GameInstallStatus>([deps](const TenantChannelArgs& args, const ipc::CommandCall&) {
        return game_install_status(*deps, args.tenant, args.channel);
    });
    dispatcher.on<ipc::cmd::GameInstallProbe>(
        [](const TenantChannelArgs& args, const ipc::CommandCall&) -> Result<nlohmann::ordered_json> {
            return game_install_probe(args.tenant, args.channel);
        });
}

}  // namespace tolvan::game_commands
