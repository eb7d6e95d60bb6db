#pragma once

#include "shell/shell.hpp"

namespace tolvan::app {

// Centres the main window on the primary monitor's full rectangle (physical
// pixels, signed division rounding toward zero). True when the window moved.
bool center_on_primary_screen(shell::Shell& shell);

}  // namespace tolvan::app
