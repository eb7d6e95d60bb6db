#pragma once

#include "ipc/dispatcher.hpp"
#include "shell/shell.hpp"

namespace tolvan::app {

// Centres the main window on the primary monitor's full rectangle (physical
// pixels, signed division rounding toward zero). True when the window moved.
bool center_on_primary_screen(shell::Shell& shell);

// Plugs in centrer_sur_ecran_principal, over `shell`, which outlives the
// dispatcher's commands.
void register_placement_commands(ipc::Dispatcher& dispatcher, shell::Shell& shell);

}  // namespace tolvan::app
