#pragma once

// Supervises a launched game until its JVM ends, decides clean or crash, and
// finalises the session: heartbeat stopped, registry entry and record removed,
// game-exited emitted, then (in a task of its own) the backend session ended, a
// crash report sent after a crash and the launcher presence restored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "crash/report.hpp"
#include "platform/process.hpp"
#include "runtime/session/active_games.hpp"
#include "runtime/session/heartbeat.hpp"
#include "runtime/session/monitor_rules.hpp"

namespace tolvan::runtime::session {

// What the game's presence needs from the presence subsystem.
struct PresenceHooks {
    // Replaces the game slot (nothing clears it).
    std::function<void(std::optional<nlohmann::ordered_json>)> set_current_game;
    // Pushes the "in launcher" presence; failures are the hook's to report.
    std::function<Result<void>()> push_in_launcher;
};

// Services shared by every session; owned by the set-up.
struct SessionServices {
    EventSink* events = nullptr;
    BackendCall api;
    crash::RawPoster crash_post;
    std::shared_ptr<ActiveGames> active;
    std::optional<std::filesystem::path> app_data;
    std::shared_ptr<const ContentRoot> content_root;
    std::shared_ptr<platform::ProcessTable> processes;
    Clock* clock = nullptr;
    // Read at the time a report is built.
    std::function<bool()> crash_reports_anonymous;
    std::function<std::vector<std::string>()> current_tokens;
    std::optional<PresenceHooks> presence;
    std::string home;  // anonymised in crash texts
    // Owns the sessions' tasks (monitors, heartbeats, re-attach watchers,
    // session ends). Required; its owner destroys it before anything above.
    rt::TaskGroup* tasks = nullptr;
};

struct SessionData {
    std::string session_id;
    std::string game_slug;
    // The other game whose folder the session runs in, when the manifest named
    // one: registered as running beside `game_slug` and unregistered with it.
    std::string folder_slug;
    std::string channel;
    std::optional<std::string> game_version;
    std::string runtime_kind;
    std::uint32_t pid = 0;
    Clock::SystemTime launch_instant{};
    // The output tail and the retained diagnostic lines (none for a re-attached game).
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> retained;
    std::optional<std::filesystem::path> java_path;
    std::string session_token;
    // The folder the game ran in (crash artefacts are looked for there).
    std::optional<std::filesystem::path> game_dir;
};

struct MonitoredGame {
    std::unique_ptr<platform::ChildProcess> process;
    // Waits until the output forwarders finished or the deadline passed; true when they finished.
    std::function<bool(Clock::Instant deadline)> wait_output;
};

// Starts the heartbeat and the monitor task; returns at once.
void start_monitor(std::shared_ptr<const SessionServices> services, SessionData data, MonitoredGame game);

// Decides the end of a finished JVM (exit code unknown when the wait failed).
ExitReason decide_exit(const SessionData& data, std::optional<std::int32_t> exit_code, bool wait_failed);

// Runs once per session, from the monitor or the re-attach watcher.
void finalize(const std::shared_ptr<const SessionServices>& services, const SessionData& data,
              std::optional<std::int32_t> exit_code, ExitReason reason, const HeartbeatStop& stop);

// The session end task body (backend invalidation, crash report, presence).
void end_session(const SessionServices& services, const SessionData& data, std::optional<std::int32_t> exit_code,
                 ExitReason reason);

}  // namespace tolvan::runtime::session
