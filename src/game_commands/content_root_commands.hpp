#pragma once

// The games-folder commands: where the content root is, whether a folder can
// take it, the move itself with its progress events, the cancel of an
// interrupted move; and the uninstall of one game.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "content_root/content_root.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "ipc/dispatcher.hpp"
#include "migration/legacy_import.hpp"
#include "runtime/install/disk_reclaim.hpp"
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

// The launches and installs between their command's move check and their
// registration. Each holds its tenant from before the move flag is read until
// its command answers, so a move starting meanwhile sees the command, or the
// command sees the move. Safe from any thread.
class StartingWork {
public:
    class Hold {
    public:
        Hold(StartingWork& owner, std::string tenant);
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        StartingWork& m_owner;
        std::multiset<std::string>::iterator m_entry;
    };

    std::optional<std::string> any_tenant() const;

private:
    mutable std::mutex m_mutex;
    std::multiset<std::string> m_tenants;
};

// The block a move meets while an install, a repair or a launch is being
// started or prepared (their registrations), or an import runs: a launch being
// prepared reads as its game running.
content_root::BusyProbe work_under_way(std::shared_ptr<const runtime::preparation::InstallControl> installs,
                                       std::shared_ptr<const runtime::session::ActiveGames> games,
                                       std::shared_ptr<const std::atomic<int>> imports,
                                       std::shared_ptr<const StartingWork> starting = nullptr);

// What keeps a launch or an install out while the games folder moves or the
// former launcher's data is imported.
struct MoveGuards {
    std::shared_ptr<ContentRoot> content;
    std::shared_ptr<const std::atomic<int>> imports;
    std::shared_ptr<StartingWork> starting;
    // The recorded folder refused at start: while the default root stands in
    // for it, nothing is installed or launched there.
    std::optional<UnusableRoot> unusable_recorded_root;
};

// Why a launch, an install or an import is refused while the default root
// stands in for the recorded folder, as the player reads it.
std::string games_folder_unavailable(const UnusableRoot& unusable);

// Runs `start` (a launch or install body, which registers its work before it
// returns) unless a move or an import runs, or the recorded games folder is
// unavailable (the games would land in the default folder instead). The
// tenant is held as starting before the move flag is read, so the move and
// the command are one decision.
Result<nlohmann::ordered_json> start_beside_moves(const MoveGuards& guards, const std::string& tenant,
                                                  const std::function<Result<nlohmann::ordered_json>()>& start);

// The status, plus `recorded_root_unavailable` {`root`, `reason`} while the
// recorded games folder could not be used and the default root serves.
Result<nlohmann::ordered_json> content_root_status(const ContentRootDeps& deps);
Result<nlohmann::ordered_json> content_root_preflight(const ContentRootDeps& deps, const std::string& target);
// Blocking: validates, writes the pending record, copies with progress,
// switches the root, purges; refused while another move runs.
Result<nlohmann::ordered_json> content_root_relocate(const ContentRootDeps& deps, const std::string& target);
Result<nlohmann::ordered_json> content_root_cancel_relocation(const ContentRootDeps& deps);

// At start-up: finishes the purge of a move stopped after its root switched
// (content_root::finish_interrupted_purge), holding the move flag meanwhile;
// when there is none (content_root::interrupted_move_left), the flag is never
// taken.
std::optional<content_root::RelocationOutcome> finish_interrupted_move(const std::filesystem::path& app_data,
                                                                       ContentRoot& content,
                                                                       content_root::RelocationIo& io);

// The start-up's tidying of the disk, off the window's thread. A move the
// launcher was stopped in after switching its root finishes deleting its
// source first; while a move runs nothing else is done. Then, unless an
// import runs, a killed import's temporaries go (even when the player
// removed the former folder instead of importing again; `legacy_paths` says
// where), and last the disk reclaim runs, ending early once `stop` is raised.
void tidy_disk_at_startup(const std::filesystem::path& app_data, ContentRoot& content, const std::atomic<int>& imports,
                          const std::function<Result<migration::legacy::LegacyPaths>()>& legacy_paths,
                          runtime::install::DiskReclaim& reclaim, std::stop_token stop);

struct UninstallDeps {
    std::filesystem::path app_data;
    std::shared_ptr<ContentRoot> content;
    std::function<bool(const std::string& tenant)> game_running;
    std::function<bool(const std::string& tenant)> installing;
};

// Removes games/<tenant> under the current root, then runs/<tenant> of the
// data folder. Refused for "." and "..", while the game runs or installs, and
// while the games folder moves or a move of it is pending.
Result<nlohmann::ordered_json> game_uninstall(const UninstallDeps& deps, const std::string& tenant);

// Plugs in content_root_status, content_root_preflight, content_root_relocate,
// content_root_cancel_relocation and game_uninstall.
void register_content_root_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const ContentRootDeps> root,
                                    std::shared_ptr<const UninstallDeps> uninstall);

}  // namespace tolvan::game_commands
