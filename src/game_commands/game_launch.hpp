#pragma once

// `game_launch`: from nothing known to a JVM running under supervision.
// Answers {"session_id", "pid"} once the JVM is spawned.
//
// A launch registers with the install control like an install, so
// `game_install_cancel` for its tenant stops it at the next step boundary
// until the JVM is spawned; the launch then answers kind "cancelled" and frees
// its reservation. Once the JVM runs, a cancel finds no registration and does
// nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "game_commands/content_root_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/licence_state.hpp"
#include "logs/log_buffers.hpp"
#include "manifest/fetch.hpp"
#include "runtime/java/ram_budget.hpp"
#include "runtime/launch/launch.hpp"
#include "runtime/preparation/install_control.hpp"
#include "runtime/session/monitor.hpp"
#include "social/mod_session.hpp"

namespace tolvan::game_commands {

namespace fs = std::filesystem;

using ipc::GameLaunchArgs;

// What a launch needs of the rest of the program; the set-up binds each to
// the real subsystem, tests to fakes.
struct GameLaunchDeps {
    std::function<bool()> terms_accepted;
    std::shared_ptr<logs::LogBuffers> logs;
    std::optional<fs::path> app_data;
    std::shared_ptr<const ContentRoot> content_root;
    std::function<Result<manifest::VerifiedManifest>(const std::string& tenant, const std::string& channel)>
        fetch_manifest;
    // Provides the Java runtime (reporting its progress for tenant/channel).
    std::function<Result<fs::path>(const manifest::JavaRequirement&, const std::string& tenant,
                                   const std::string& channel)>
        ensure_java;
    // The disk preparation of the install; it stops early once `cancel` is raised.
    std::function<Result<void>(const manifest::VerifiedManifest&, std::stop_token cancel)> prepare_disk;
    std::function<bool(const fs::path& channel_dir, const manifest::VerifiedManifest&)> checkpoint_is_current;
    std::function<void(const std::string& game, const std::string& branch)> reverse_migrate;
    std::function<void(const LauncherError&)> retrigger_update_check;
    std::function<runtime::java::RamBudget()> ram_budget;
    // Appends the mods clean-up's removals to the last argument, also when it then fails.
    std::function<Result<runtime::launch::LaunchedJvm>(
        std::shared_ptr<runtime::launch::JvmOutputContext>, const manifest::VersionManifest&,
        const runtime::launch::LaunchOptions&, std::vector<runtime::launch::LaunchNotice>&)>
        launch;
    EventSink* events = nullptr;
    Clock* clock = nullptr;
    // The shared services of game sessions (backend call, registry, processes, presence).
    std::shared_ptr<const runtime::session::SessionServices> sessions;
    // Where the launch registers its cancel flag; null: the launch cannot be cancelled.
    std::shared_ptr<runtime::preparation::InstallControl> install_control;
    // The social mod's session, minted before the game starts and refreshed
    // while it runs; null: the game runs without one.
    std::shared_ptr<social::ModSessions> mod_sessions;
};

// The version gate: a backend step refused because the launcher is too old
// logs it and wakes the self-updater (`wake`, when there is one) for an early
// pass; every other error is left alone.
void retrigger_update_check(const LauncherError& error, const std::function<void()>& wake);

[[nodiscard]] Result<nlohmann::ordered_json> game_launch_body(const GameLaunchArgs& args, const GameLaunchDeps& deps);

// The launch command as set-up binds it once. `launch` leaves out what each
// call brings: the terms record and the log buffers (the call's states) and
// the disk preparation, given here for any tenant and channel.
struct LaunchCommandDeps {
    GameLaunchDeps launch;
    std::function<Result<void>(const std::string& tenant, const std::string& channel, const manifest::VerifiedManifest&,
                               std::stop_token cancel)>
        prepare_disk;
    // The RAM budget `system_ram_budget` answers and the launch clamps to.
    std::shared_ptr<runtime::java::MachineBudget> budget;
};

// Plugs in `game_launch`, which starts only beside no move or import of the
// games folder (`guards`), and `system_ram_budget`.
void register_launch_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const LaunchCommandDeps> deps,
                              MoveGuards guards);

// Whether the terms of use are accepted: a record with a version and a hash
// that are not blank.
bool terms_accepted(const ipc::LicenceState* licence);

// The backend game session of a launch.
struct OpenedSession {
    std::string session_id;
    std::string session_token;
    std::string player_name;
    std::string player_uuid;
};
[[nodiscard]] Result<OpenedSession> open_game_session(const runtime::session::BackendCall& api,
                                                      const std::string& profile_id,
                                                      const manifest::VersionManifest& manifest,
                                                      const std::function<void(const LauncherError&)>& retrigger);

// The `launch-ram-clamped` payload, members in key order.
nlohmann::ordered_json ram_clamp_payload(const runtime::java::RamClamp& clamp, const std::string& message);
// `launch-ram-clamped` when the clamp moved anything.
void report_ram_clamp(EventSink& events, const runtime::java::RamClamp& clamp);
// `launch-sanitized` for the removals of this launch (at most 20 shown, spread over kinds).
void report_launch_notices(EventSink& events, const std::vector<runtime::launch::LaunchNotice>& notices);
nlohmann::ordered_json sanitized_payload(const std::vector<runtime::launch::LaunchNotice>& notices);

}  // namespace tolvan::game_commands
