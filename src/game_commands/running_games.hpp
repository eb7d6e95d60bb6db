#pragma once

// The running-game commands: list the live games, forget one, kill them all;
// and the probes the installs, the uninstall and the games folder's move ask
// whether a game runs.

#include <filesystem>
#include <functional>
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

// Whether the tenant's game runs, its dead registry entries purged first.
std::function<bool(const std::string& tenant)> game_running_probe(
    std::shared_ptr<runtime::session::ActiveGames> active, std::shared_ptr<const platform::ProcessTable> processes);

// The slug of a game that runs, if any: one whose session record in
// `app_data` names a live process with the recorded start time (a pid the
// system gave again to another process is not it), else a registered one
// started a moment ago, before its record was written.
std::function<std::optional<std::string>()> any_game_running_probe(
    std::filesystem::path app_data, std::shared_ptr<const platform::ProcessTable> processes,
    std::shared_ptr<const runtime::session::ActiveGames> active);

// Plugs in game_list_active, game_unregister_active and game_kill_all.
void register_running_game_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<runtime::session::ActiveGames> active,
                                    std::shared_ptr<platform::ProcessTable> processes,
                                    std::optional<std::filesystem::path> app_data);

}  // namespace tolvan::game_commands
