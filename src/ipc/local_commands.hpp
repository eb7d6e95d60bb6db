#pragma once

// Bodies of the commands that answer from local state: the version, the idle
// time, the four start-up preferences, the quit handshake, the microphone
// stubs, and the log commands. Each command has one body: the RAM budget, the
// clock-skew verdict and the game's log belong to the game subsystems, and
// get the local answers here only in a launcher set up without them.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "ipc/dispatcher.hpp"
#include "logs/last_session_logs.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::ipc {

struct LocalCommandHooks {
    // Ends the run loop with this exit code (the shell's exit).
    std::function<void(int)> request_exit;
};

void register_local_commands(Dispatcher& dispatcher, LocalCommandHooks hooks);
// logs_launcher, logs_clear_launcher and logs_clear_game, over the memory buffers.
void register_log_commands(Dispatcher& dispatcher);
// For a launcher set up without its game subsystems, the commands they would
// own: system_ram_budget (not measured), clock_skew_current and
// clock_skew_probe (null: no backend client measures a skew), and logs_game
// over the memory buffers alone.
void register_without_game_subsystems(Dispatcher& dispatcher);

// What the log commands read and clean on disk; all outlive the dispatcher's commands.
struct LogFolders {
    std::filesystem::path app_data;
    std::shared_ptr<const ContentRoot> content;
    // The last session of a game, read back from the games folder after a restart.
    std::shared_ptr<logs::LastSessionLogs> last_sessions;
    Clock* clock = nullptr;
    platform::FileOps* files = nullptr;
};

// logs_game, with the last session on disk when memory holds nothing of the
// game, logs_cleanup_scan and logs_cleanup_run.
void register_log_folder_commands(Dispatcher& dispatcher, LogFolders folders);

}  // namespace tolvan::ipc
