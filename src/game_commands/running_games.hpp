#pragma once

// The running-game commands: list the live games, forget one, kill them all.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.hpp"
#include "platform/process.hpp"
#include "runtime/session/active_games.hpp"

namespace tolvan::game_commands {

// [{"slug", "pid"}] of the games whose process still exists (dead ones purged).
nlohmann::ordered_json game_list_active(runtime::session::ActiveGames& active, const platform::ProcessTable& processes);
// Forgets the game (registry entry and record); its process is left alone.
nlohmann::ordered_json game_unregister_active(runtime::session::ActiveGames& active,
                                              const std::optional<std::filesystem::path>& app_data,
                                              const std::string& slug);
// Kills every registered game whose pid still proves to be it; answers the count.
nlohmann::ordered_json game_kill_all(runtime::session::ActiveGames& active, platform::ProcessTable& processes,
                                     const std::optional<std::filesystem::path>& app_data);

// Plugs in game_list_active, game_unregister_active and game_kill_all.
void register_running_game_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<runtime::session::ActiveGames> active,
                                    std::shared_ptr<platform::ProcessTable> processes,
                                    std::optional<std::filesystem::path> app_data);

}  // namespace tolvan::game_commands
