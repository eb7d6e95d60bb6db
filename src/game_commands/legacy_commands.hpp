#pragma once

// The former launcher's commands: detect_legacy_migration,
// run_legacy_migration and clear_legacy_launcher, over the import's
// services (`deps.paths` recomputes the folders at every call).

#include <memory>
#include <optional>
#include <string>

#include "game_commands/content_root_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "migration/legacy_import.hpp"
#include "runtime/preparation/install_control.hpp"

namespace tolvan::game_commands {

// Why the import may not write the game's folder now, as the player reads it:
// the default folder standing in for an unusable recorded one, the game
// running, or an install or launch of its tenant under way.
std::function<std::optional<std::string>()> import_busy_probe(
    std::shared_ptr<const ContentRootDeps> root, std::shared_ptr<const runtime::preparation::InstallControl> installs);

void register_legacy_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const migration::legacy::ImportDeps> deps);

}  // namespace tolvan::game_commands
