/*
 * Registers the bodies of commands answered from this process and its files: preferences, exit,
 * logs and log clean-up. Most bodies reach shared state through the CommandCall they are given;
 * the log folder commands also keep a copy of the LogFolders parts they use.
 * `register_log_folder_commands` and `register_without_game_subsystems` both register LogsGame, so
 * a dispatcher takes one or the other: calling both throws std::logic_error.
 */
#include "ipc/local_commands.hpp"

#include <cstdlib>

#include "app_config/app_config.hpp"
#include "logs/cleanup/cleanup.hpp"
#include "presence/presence.hpp"

namespace tolvan::ipc {
namespace {

using Json = nlohmann::ordered_json;

// One body for all the on/off preferences: the member pointer picks which flag of StartupState
// this command sets, so a new preference needs one more line at the registration.
template <typename C>
void set_pref(Dispatcher& d, std::atomic<bool> StartupState::*flag) {
    d.on<C>([flag](const EnabledArgs& args, const CommandCall& call) -> Result<Json> {
        // Dereferenced without a check, so these commands count on `prefs` being set whenever
        // their body runs.
        StartupState& prefs = *call.states().prefs;
        (prefs.*flag).store(args.enabled);
        // Comes after the store because it is handed the whole StartupState; the other way round,
        // the new value would not be there yet.
        persist_prefs(prefs);
        return Json(nullptr);
    });
}

// This run's output of the game; when it holds none, the last session's
// on disk where there is a games folder to read it from.
Result<Json> game_logs(const logs::LogBuffers& buffers, const std::string& tenant,
                       logs::LastSessionLogs* last_sessions) {
    // Falls through when the buffers have no records for this tenant; what they do hold wins over
    // the last session's lines.
    if (auto records = buffers.find_game_records(tenant)) return logs::to_json(*records);
    if (!last_sessions) return Json::array();
    return logs::to_json(last_sessions->lines(tenant));
}

}  // namespace

void register_local_commands(Dispatcher& d, LocalCommandHooks hooks) {
    d.on<cmd::LauncherVersion>(
        [](const CommandCall&) -> Result<Json> { return Json(std::string(app_config::version())); });

    d.on<cmd::UserIdleSeconds>([](const CommandCall& call) -> Result<Json> {
        const auto& presence = call.states().presence;
        // Without a presence service the player counts as active: 0 seconds idle.
        return Json(presence ? presence->idle_seconds() : 0);
    });

    set_pref<cmd::SetCloseToTray>(d, &StartupState::close_to_tray);
    set_pref<cmd::SetStartMinimized>(d, &StartupState::start_minimized);
    set_pref<cmd::SetCrashReportsAnonymous>(d, &StartupState::crash_reports_anonymous);
    set_pref<cmd::SetAutoCleanLogs>(d, &StartupState::auto_clean_logs);

    // The hook is moved into the body, which owns it for as long as the dispatcher keeps the
    // command.
    d.on<cmd::AppExit>([exit = std::move(hooks.request_exit)](const CommandCall& call) -> Result<Json> {
        // Set before the exit is requested, so code that runs during the shutdown can already see
        // the flag.
        if (const auto& prefs = call.states().prefs) prefs->exit_in_progress.store(true);
        // With a hook, control comes back and the page gets null. `std::exit` does not return, so
        // without one no answer is sent.
        if (exit) exit(0);
        else std::exit(0);
        return Json(nullptr);
    });
    d.on<cmd::AppQuitAck>([](const CommandCall& call) -> Result<Json> {
        if (const auto& prefs = call.states().prefs) prefs->quit_acknowledged.store(true);
        return Json(nullptr);
    });

    // The three microphone commands have fixed answers here, so the page can call them without
    // testing the platform first.
    d.on<cmd::MicrophoneAccessStatus>([](const CommandCall&) -> Result<Json> { return Json("not-applicable"); });
    d.on<cmd::MicrophoneAccessRequest>([](const CommandCall&) -> Result<Json> { return Json("not-applicable"); });
    d.on<cmd::MicrophoneOpenSystemSettings>([](const CommandCall&) -> Result<Json> { return Json(nullptr); });
}

void register_log_commands(Dispatcher& d) {
    d.on<cmd::LogsLauncher>([](const CommandCall& call) -> Result<Json> {
        // Copy under the ring's lock, build the JSON after releasing it.
        return logs::to_json(call.states().logs->launcher_records());
    });
    d.on<cmd::LogsClearLauncher>([](const CommandCall& call) -> Result<Json> {
        call.states().logs->clear_launcher();
        return Json(nullptr);
    });
    d.on<cmd::LogsClearGame>([](const TenantArgs& args, const CommandCall& call) -> Result<Json> {
        // Clears the buffers of the named tenant; the last session's lines on disk are not touched
        // by this call.
        call.states().logs->clear_game(args.tenant);
        return Json(nullptr);
    });
}

void register_log_folder_commands(Dispatcher& d, LogFolders folders) {
    // The captured copy keeps the last-session reader alive with the body. It may be null, in
    // which case `game_logs` answers an empty array once the buffers hold nothing.
    d.on<cmd::LogsGame>([last_sessions = folders.last_sessions](const TenantArgs& args, const CommandCall& call) {
        return game_logs(*call.states().logs, args.tenant, last_sessions.get());
    });
    // The games folder follows the content root, so a moved games folder is cleaned where it now is.
    d.on<cmd::LogsCleanupScan>([folders](const CommandCall&) -> Result<Json> {
        const auto where = logs::cleanup::folders_for(folders.app_data, folders.content->current_root());
        return logs::cleanup::serialize_report(logs::cleanup::scan_blocking(where, folders.clock->system_now()));
    });
    d.on<cmd::LogsCleanupRun>([folders](const CommandCall&) -> Result<Json> {
        const auto where = logs::cleanup::folders_for(folders.app_data, folders.content->current_root());
        // Works out folders and time afresh instead of reusing a scan's report, so the outcome can
        // differ from what an earlier scan listed.
        return logs::cleanup::serialize_report(logs::cleanup::run(where, folders.clock->system_now(), *folders.files));
    });
}

void register_without_game_subsystems(Dispatcher& d) {
    // The documented answer for a machine that cannot be measured.
    d.on<cmd::SystemRamBudget>([](const CommandCall&) -> Result<Json> {
        return Json{{"totalMb", nullptr}, {"reserveMb", 0}, {"minAllowedMb", 512}, {"maxAllowedMb", 8192}};
    });
    // No backend client measures a skew.
    d.on<cmd::ClockSkewCurrent>([](const CommandCall&) -> Result<Json> { return Json(nullptr); });
    d.on<cmd::ClockSkewProbe>([](const CommandCall&) -> Result<Json> { return Json(nullptr); });
    d.on<cmd::LogsGame>([](const TenantArgs& args, const CommandCall& call) {
        // The null pointer means there are no earlier sessions to read: a tenant without records
        // in the buffers gets an empty array.
        return game_logs(*call.states().logs, args.tenant, nullptr);
    });
}

}  // namespace tolvan::ipc
