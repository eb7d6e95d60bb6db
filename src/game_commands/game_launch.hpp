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
#include <stop_token>
#include <string>
#include <vector>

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

// What a launch asks of the other subsystems, one call a step: the set-up
// builds the real one once over the game subsystems, tests give a fake.
// Called from the launch's own thread; several launches may call at once.
class LaunchSubsystems {
public:
    virtual ~LaunchSubsystems() = default;
    // Whether the player accepted the terms of use.
    virtual bool terms_accepted() = 0;
    [[nodiscard]] virtual Result<manifest::VerifiedManifest> fetch_manifest(const std::string& tenant,
                                                                            const std::string& channel) = 0;
    // Provides the Java runtime, reporting its progress for tenant/channel.
    [[nodiscard]] virtual Result<fs::path> ensure_java(const manifest::JavaRequirement& requirement,
                                                       const std::string& tenant, const std::string& channel) = 0;
    // The disk preparation of the install; it stops early once `cancel` is raised.
    [[nodiscard]] virtual Result<void> prepare_disk(const std::string& tenant, const std::string& channel,
                                                    const manifest::VerifiedManifest& verified,
                                                    std::stop_token cancel) = 0;
    // Whether the channel folder holds the attested build.
    virtual bool checkpoint_is_current(const fs::path& channel_dir, const manifest::VerifiedManifest& verified) = 0;
    // Moves the game's settings back from the shared run folder before it starts.
    virtual void reverse_migrate(const std::string& game, const std::string& branch) = 0;
    // A backend step failed: wakes the self-updater when the launcher is too old.
    virtual void retrigger_update_check(const LauncherError& error) = 0;
    // The machine's RAM budget the requested memory is clamped to.
    virtual runtime::java::RamBudget ram_budget() = 0;
    // The launch sequence up to the spawned JVM; appends the mods clean-up's
    // removals to `removals`, also when it then fails.
    [[nodiscard]] virtual Result<runtime::launch::LaunchedJvm> launch(
        std::shared_ptr<runtime::launch::JvmOutputContext> context, const manifest::VersionManifest& manifest,
        const runtime::launch::LaunchOptions& options, std::vector<runtime::launch::LaunchNotice>& removals) = 0;
};

// What one launch works with.
struct GameLaunchDeps {
    // Never null.
    std::shared_ptr<LaunchSubsystems> subsystems;
    std::shared_ptr<logs::LogBuffers> logs;
    std::optional<fs::path> app_data;
    std::shared_ptr<const ContentRoot> content_root;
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

// The launch command as set-up binds it once; each call brings the log
// buffers (the call's states).
struct LaunchCommandDeps {
    GameLaunchDeps launch;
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
