#pragma once

// The games-folder commands: where the content root is, whether a folder can
// take it, the move itself with its progress events, the cancel of an
// interrupted move; and the uninstall of one game.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "content_root/content_root.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "runtime/preparation/install_control.hpp"
#include "runtime/session/active_games.hpp"

namespace tolvan::game_commands {

struct ContentRootDeps {
    std::filesystem::path app_data;
    std::shared_ptr<ContentRoot> content;
    // The slug of a running game, if any.
    content_root::RunningGameProbe running;
    // An install, a repair, a launch being prepared or an import under way.
    content_root::BusyProbe busy;
    EventSink* events = nullptr;
    std::shared_ptr<content_root::RelocationIo> io = std::make_shared<content_root::RelocationIo>();
    // The recorded folder refused at start, shown by the status while the
    // default root stands in for it.
    std::optional<UnusableRoot> unusable_recorded_root;
};

// The block a move meets while an install, a repair or a launch is being
// prepared (their registrations), or an import runs: a launch being prepared
// reads as its game running.
content_root::BusyProbe work_under_way(std::shared_ptr<const preparation::InstallControl> installs,
                                       std::shared_ptr<const runtime::session::ActiveGames> games,
                                       std::shared_ptr<const std::atomic<int>> imports);

// The status, plus `recorded_root_unavailable` {`root`, `reason`} while the
// recorded games folder could not be used and the default root serves.
Result<nlohmann::ordered_json> content_root_status(const ContentRootDeps& deps);
Result<nlohmann::ordered_json> content_root_preflight(const ContentRootDeps& deps, const std::string& target);
// Blocking: validates, writes the pending record, copies with progress,
// switches the root, purges; refused while another move runs.
Result<nlohmann::ordered_json> content_root_relocate(const ContentRootDeps& deps, const std::string& target);
Result<nlohmann::ordered_json> content_root_cancel_relocation(const ContentRootDeps& deps);

struct UninstallDeps {
    std::filesystem::path app_data;
    std::shared_ptr<ContentRoot> content;
    std::function<bool(const std::string& tenant)> game_running;
    std::function<bool(const std::string& tenant)> installing;
};

// Removes games/<tenant> under the current root, then runs/<tenant> of the
// data folder. Refused for "." and "..", while the game runs or installs, and
// while the games folder moves.
Result<nlohmann::ordered_json> game_uninstall(const UninstallDeps& deps, const std::string& tenant);

}  // namespace tolvan::game_commands
