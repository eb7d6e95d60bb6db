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
    if (app_data) runtime::session::delete_record(*app_data, slug);
    return nullptr;
}

nlohmann::ordered_json game_kill_all(runtime::session::ActiveGames& active, platform::ProcessTable& processes,
                                     const std::optional<std::filesystem::path>& app_data) {
    return active.kill_all(processes, app_data);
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
