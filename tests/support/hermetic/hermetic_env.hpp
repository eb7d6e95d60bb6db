#pragma once

// A test program's environment made independent of the session it is started
// from: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME
// and XDG_RUNTIME_DIR point into a fresh private folder; the desktop's
// display, session bus and desktop name are removed, so nothing reaches the
// developer's keyring, notification server, Discord client, browser or
// screen. A test that needs a display or a bus starts its own.

#include <filesystem>

namespace tolvan::testing {

// Applies the above once, before any test runs; returns the private folder
// (removed again by remove_hermetic_environment()).
std::filesystem::path make_environment_hermetic();
void remove_hermetic_environment();

}  // namespace tolvan::testing
