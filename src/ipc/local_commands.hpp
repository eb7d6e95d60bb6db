#pragma once

// Bodies of the commands that answer from local state: the version, the RAM
// budget fallback, the clock-skew verdict, the idle time, the four start-up
// preferences, the quit handshake, the microphone stubs, and the log and
// running-game commands.

#include <functional>

#include "ipc/dispatcher.hpp"

namespace tolvan::ipc {

struct LocalCommandHooks {
    // Ends the run loop with this exit code (the shell's exit).
    std::function<void(int)> request_exit;
};

void register_local_commands(Dispatcher& dispatcher, LocalCommandHooks hooks);
void register_log_commands(Dispatcher& dispatcher);

}  // namespace tolvan::ipc
