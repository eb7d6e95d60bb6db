#pragma once

// The install commands: `game_install` (refused while the game runs; starts
// the install task and answers null at once), `game_install_cancel`,
// `game_install_status` ({installed, needs_update, version,
// manifest_size_bytes}), `game_install_probe`, and `manifest_fetch_verify`
// (the verified manifest the install page reads).
//
// Registration at set-up:
//
//   auto deps = std::make_shared<game_commands::InstallCommandDeps>(...);
//   game_commands::register_install_commands(dispatcher, deps, guards);
//
// Every `game-install-progress` payload of these commands carries `tenant` and
// `channel`. The install task ends with exactly one "done" or "error" event
// (the checkpoint short-cut adds its own "done" before the task's).
//
// Threads: the install task runs on its own thread in the deps' task group,
// whose owner joins it (stopping it cancels the install); the bodies may be
// called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "game_commands/content_root_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/missing_jar_bytes_cache.hpp"
#include "manifest/manifest.hpp"
#include "runtime/preparation/preparation.hpp"

namespace tolvan::game_commands {

namespace fs = std::filesystem;

struct InstallCommandDeps {
    // The install's services, the backend (release, manifest) and downloads.
    std::shared_ptr<const runtime::preparation::PreparationDeps> preparation;
    // Null: the state is not managed, and the install task fails with Internal.
    std::shared_ptr<runtime::preparation::InstallControl> install_control;
    EventSink* events = nullptr;
    // Runs the install tasks; joined by its owner before `events` and the
    // preparation's services go. Unset: `game_install` fails with Internal.
    rt::TaskGroup* tasks = nullptr;
    // Whether the tenant's game runs (dead entries purged first); unset: no registry, no check.
    std::function<bool(const std::string& tenant)> game_running;
    // Provides the build's Java runtime, reporting its progress for tenant and
    // channel; unset: the install goes on without that step.
    std::function<Result<fs::path>(const manifest::JavaRequirement&, const std::string& tenant,
                                   const std::string& channel)>
        ensure_java;
    std::shared_ptr<ipc::MissingJarBytesCache> missing_jar_bytes = std::make_shared<ipc::MissingJarBytesCache>();
};

// Answers null once the install task is started, or the refusal while the game runs.
[[nodiscard]] Result<nlohmann::ordered_json> game_install(const std::shared_ptr<const InstallCommandDeps>& deps,
                                                          const std::string& tenant, const std::string& channel);
// The install task itself, blocking until its final event. It takes over
// `registration` (made by the command before it answered), else registers
// the install itself.
void game_install_task(const InstallCommandDeps& deps, const std::string& tenant, const std::string& channel,
                       std::stop_token stop = {},
                       std::shared_ptr<runtime::preparation::InstallRegistration> registration = nullptr);
nlohmann::ordered_json game_install_cancel(runtime::preparation::InstallControl& control, const std::string& tenant);
[[nodiscard]] Result<nlohmann::ordered_json> game_install_status(const InstallCommandDeps& deps,
                                                                 const std::string& tenant, const std::string& channel);
nlohmann::ordered_json game_install_probe(const std::string& tenant, const std::string& channel);

// Bytes of the build's jars (client jar and libraries to install) missing on
// disk or of another size, computed once per build.
std::uint64_t missing_jar_bytes(ipc::MissingJarBytesCache& cache, const ContentRoot& content,
                                const manifest::VersionManifest& manifest,
                                const runtime::install::HostPlatform& host = runtime::install::host_platform());

// {stage "error", current 0, total 1, current_file null, error, tenant, channel}.
void emit_install_error(EventSink& events, const std::string& tenant, const std::string& channel,
                        const LauncherError& error);
// The Java download error the install and the launch report.
LauncherError java_download_failed(LauncherError error, std::string_view hint);

// Plugs the five bodies into the dispatcher; `game_install` starts only
// beside no move or import of the games folder (`guards`).
void register_install_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const InstallCommandDeps> deps,
                               MoveGuards guards);

}  // namespace tolvan::game_commands
