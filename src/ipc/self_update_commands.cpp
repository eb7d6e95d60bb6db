/*
 * Forwards each self-update command to one shared updater. Every handler holds its own shared
 * pointer, so the updater lives at least as long as the commands; it must not be null, since no
 * handler checks.
 */
#include "ipc/self_update_commands.hpp"

namespace tolvan::ipc {

using Json = nlohmann::ordered_json;

void register_self_update_commands(Dispatcher& d, std::shared_ptr<self_update::SelfUpdater> updater) {
    d.on<cmd::SelfUpdateStatus>(
        [updater](const CommandCall&) -> Result<Json> { return self_update::serialize_status(updater->status()); });
    d.on<cmd::SelfUpdateApply>([updater](const CommandCall&) -> Result<Json> { return Json(TRY(updater->apply())); });
    d.on<cmd::SelfUpdateApplyOnQuit>(
        [updater](const CommandCall&) -> Result<Json> { return Json(updater->apply_on_quit()); });
    d.on<cmd::UpdaterCheck>([updater](const CommandCall&) -> Result<Json> { return updater->check_now(); });
    d.on<cmd::UpdaterTrialFailure>(
        [updater](const CommandCall&) -> Result<Json> { return updater->take_trial_failure(); });
    // A failed install returns its error through TRY, so the null answer is reached only on
    // success.
    d.on<cmd::UpdaterInstall>([updater](const CommandCall&) -> Result<Json> {
        TRY(updater->install_now());
        return Json(nullptr);
    });
}

}  // namespace tolvan::ipc
