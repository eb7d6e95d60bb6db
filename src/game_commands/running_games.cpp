/*
 * Answers which games run, from two sources: the in-memory registry `active` and the session
 * records under `app_data`. The commands work on the registry and, where they forget or kill
 * games, are also given the folder of the records. The two probes are closures for other commands
 * to call later: one purges the registry and asks about one tenant, the other only reads and looks
 * for any game at all.
 */
#include "game_commands/running_games.hpp"

#include "runtime/session/persisted_session.hpp"

namespace tolvan::game_commands {

nlohmann::ordered_json game_list_active(runtime::session::ActiveGames& active,
                                        const platform::ProcessTable& processes) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& entry : active.list_live(processes)) {
        nlohmann::ordered_json o;
        o["slug"] = entry.slug;
        o["pid"] = entry.pid;
        out.push_back(std::move(o));
    }
    return out;
}

nlohmann::ordered_json game_unregister_active(runtime::session::ActiveGames& active,
                                              const std::optional<std::filesystem::path>& app_data,
                                              const std::string& slug) {
    active.unregister(slug);
    // Without an `app_data` folder only the registry entry goes. With one, the record must go too,
    // or a game still alive would be found again by `any_game_running_probe`.
    if (app_data) runtime::session::delete_record(*app_data, slug);
    return nullptr;
}

nlohmann::ordered_json game_kill_all(runtime::session::ActiveGames& active, platform::ProcessTable& processes,
                                     const std::optional<std::filesystem::path>& app_data) {
    return active.kill_all(processes, app_data);
}

std::function<bool(const std::string&)> game_running_probe(std::shared_ptr<runtime::session::ActiveGames> active,
                                                           std::shared_ptr<const platform::ProcessTable> processes) {
    // The listing is called only for its purge, and must come first: `is_active` is then asked
    // about a registry whose dead entries are gone, so a game that has exited does not count as
    // running.
    return [active = std::move(active), processes = std::move(processes)](const std::string& tenant) {
        (void)active->list_live(*processes);
        return active->is_active(tenant);
    };
}

std::function<std::optional<std::string>()> any_game_running_probe(
    std::filesystem::path app_data, std::shared_ptr<const platform::ProcessTable> processes,
    std::shared_ptr<const runtime::session::ActiveGames> active) {
    return [app_data = std::move(app_data), processes = std::move(processes),
            active = std::move(active)]() -> std::optional<std::string> {
        for (const auto& record : runtime::session::load_all(app_data)) {
            const auto started = processes->start_time(record.pid);
            // The pid alone proves nothing, as the system reuses it. Say a record holds pid 4242
            // with start time 100: if 4242 now belongs to a process started at 900, the times
            // differ and the record is passed over. A pid with no start time is passed over as
            // well.
            if (started && *started == record.process_start_time) return record.game_slug;
        }
        // The registry is checked second, with the same pid and start time test, for games that
        // have no record yet. `active` is const here, so dead entries are skipped rather than
        // purged.
        for (const auto& entry : active->snapshot()) {
            const auto started = processes->start_time(entry.pid);
            if (started && *started == entry.start_time) return entry.slug;
        }
        return std::nullopt;
    };
}

void register_running_game_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<runtime::session::ActiveGames> active,
                                    std::shared_ptr<platform::ProcessTable> processes,
                                    std::optional<std::filesystem::path> app_data) {
    using Json = nlohmann::ordered_json;
    dispatcher.on<ipc::cmd::GameListActive>(
        [active, processes](const ipc::CommandCall&) -> Result<Json> { return game_list_active(*active, *processes); });
    dispatcher.on<ipc::cmd::GameUnregisterActive>(
        [active, app_data](const ipc::SlugArgs& args, const ipc::CommandCall&) -> Result<Json> {
            return game_unregister_active(*active, app_data, args.slug);
        });
    dispatcher.on<ipc::cmd::GameKillAll>([active, processes, app_data](const ipc::CommandCall&) -> Result<Json> {
        return game_kill_all(*active, *processes, app_data);
    });
}

}  // namespace tolvan::game_commands
