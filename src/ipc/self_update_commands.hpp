#pragma once

// The self-update commands: self_update_status, self_update_apply,
// self_update_apply_on_quit, updater_check and updater_install, answered by
// the one self-updater of the program.

#include <memory>

#include "ipc/dispatcher.hpp"
#include "self_update/self_updater.hpp"

namespace tolvan::ipc {

void register_self_update_commands(Dispatcher& dispatcher, std::shared_ptr<self_update::SelfUpdater> updater);

}  // namespace tolvan::ipc
