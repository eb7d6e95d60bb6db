#include "ipc/local_commands.hpp"

#include <cstdlib>

#include "app_config/app_config.hpp"
#include "presence/presence.hpp"

namespace tolvan::ipc {
namespace {

using Json = nlohmann::ordered_json;

void set_pref(Dispatcher& d, std::string_view name, std::atomic<bool> StartupState::*flag) {
    d.set_body(name, [flag](const CommandCall& call) -> Result<Json> {
        StartupState& prefs = *call.states().prefs;
        (prefs.*flag).store(call.boolean("enabled"));
        persist_prefs(prefs);
        return Json(nullptr);
    });
}

}  // namespace

void register_local_commands(Dispatcher& d, LocalCommandHooks hooks) {
    d.set_body("launcher_version",
               [](const CommandCall&) -> Result<Json> { return Json(std::string(app_config::version())); });

    // The machine budget belongs to the Java runtimes; until it is plugged in,
    // the answer is the documented one for a machine that cannot be measured.
    d.set_body("system_ram_budget", [](const CommandCall&) -> Result<Json> {
        return Json{{"totalMb", nullptr}, {"reserveMb", 0}, {"minAllowedMb", 512}, {"maxAllowedMb", 8192}};
    });

    // No skew is known until the backend client measures one.
    d.set_body("clock_skew_current", [](const CommandCall&) -> Result<Json> { return Json(nullptr); });
    d.set_body("clock_skew_probe", [](const CommandCall&) -> Result<Json> { return Json(nullptr); });

    d.set_body("user_idle_seconds", [](const CommandCall& call) -> Result<Json> {
        const auto& presence = call.states().presence;
        return Json(presence ? presence->idle_seconds() : 0);
    });

    set_pref(d, "set_close_to_tray", &StartupState::close_to_tray);
    set_pref(d, "set_start_minimized", &StartupState::start_minimized);
    set_pref(d, "set_crash_reports_anonymous", &StartupState::crash_reports_anonymous);
    set_pref(d, "set_auto_clean_logs", &StartupState::auto_clean_logs);

    d.set_body("app_exit", [exit = std::move(hooks.request_exit)](const CommandCall& call) -> Result<Json> {
        if (const auto& prefs = call.states().prefs) prefs->exit_in_progress.store(true);
        if (exit) exit(0);
        else std::exit(0);
        return Json(nullptr);
    });
    d.set_body("app_quit_ack", [](const CommandCall& call) -> Result<Json> {
        if (const auto& prefs = call.states().prefs) prefs->quit_acknowledged.store(true);
        return Json(nullptr);
    });

    d.set_body("microphone_access_status", [](const CommandCall&) -> Result<Json> { return Json("not-applicable"); });
    d.set_body("microphone_access_request", [](const CommandCall&) -> Result<Json> { return Json("not-applicable"); });
    d.set_body("microphone_open_system_settings", [](const CommandCall&) -> Result<Json> { return Json(nullptr); });
}

void register_log_commands(Dispatcher& d) {
    d.set_body("logs_launcher", [](const CommandCall& call) -> Result<Json> {
        // Copy under the ring's lock, build the JSON after releasing it.
        return logs::to_json(call.states().logs->launcher_records());
    });
    d.set_body("logs_game", [](const CommandCall& call) -> Result<Json> {
        return logs::to_json(call.states().logs->game_records(call.text("tenant")));
    });
    d.set_body("logs_clear_launcher", [](const CommandCall& call) -> Result<Json> {
        call.states().logs->clear_launcher();
        return Json(nullptr);
    });
    d.set_body("logs_clear_game", [](const CommandCall& call) -> Result<Json> {
        call.states().logs->clear_game(call.text("tenant"));
        return Json(nullptr);
    });
}

}  // namespace tolvan::ipc
