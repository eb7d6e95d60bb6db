#pragma once

// Bodies of the commands that answer from local state: the version, the idle
// time, the four start-up preferences, the quit handshake, the microphone
// stubs, and the log commands. The RAM budget and the clock-skew verdict get
// the answers of a launcher without its game subsystems here; the launch and
// sign-in registrations replace them with the measured ones.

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
// The log commands over the memory buffers alone.
void register_log_commands(Dispatcher& dispatcher);

// What the log commands read and clean on disk; all outlive the dispatcher's commands.
struct LogFolders {
    std::filesystem::path app_data;
    std::shared_ptr<const ContentRoot> content;
    // The last session of a game, read back from the games folder after a restart.
    std::shared_ptr<logs::LastSessionLogs> last_sessions;
    Clock* clock = nullptr;
    platform::FileOps* files = nullptr;
};

// logs_game with the last session on disk when memory holds nothing of the
// game (replacing the memory-only body), logs_cleanup_scan and logs_cleanup_run.
void register_log_folder_commands(Dispatcher& dispatcher, LogFolders folders);

}  // namespace tolvan::ipc
