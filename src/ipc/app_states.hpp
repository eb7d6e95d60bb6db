#pragma once

// The managed states that set-up registers and commands use. Set-up fills the
// members in registration order on the main thread before the front end can
// call anything; a member left null is a state that is not registered.

#include <memory>
#include <string_view>

#include "discord/discord_rp.hpp"
#include "ipc/licence_state.hpp"
#include "ipc/startup_state.hpp"
#include "logs/log_buffers.hpp"

namespace tolvan::api {
class ApiState;
}
namespace tolvan::auth::oauth {
class PkceFlowState;
}
namespace tolvan::manifest {
class KeyCache;
}
namespace tolvan::runtime::preparation {
class InstallControl;
}
namespace tolvan::runtime::session {
class ActiveGames;
}
namespace tolvan::self_update {
class SelfUpdater;
}
namespace tolvan::realtime {
class RealtimeService;
}
namespace tolvan::presence {
class PresenceState;
}
namespace tolvan::update_checker {
class UpdateChecker;
}

namespace tolvan::ipc {

// The thirteen managed states, in the order set-up registers them. The first
// three come from the application itself; the others are the objects the
// subsystems run on, registered by wiring::Subsystems (a set-up without the
// game subsystems, as in some tests, leaves them null).
struct AppStates {
    std::shared_ptr<logs::LogBuffers> logs;                                 // 1, key `logs`
    std::shared_ptr<StartupState> prefs;                                    // 2, key `prefs`
    std::shared_ptr<LicenceState> licence;                                  // 3, key `licence`
    std::shared_ptr<api::ApiState> api;                                     // 4, key `api`
    std::shared_ptr<auth::oauth::PkceFlowState> pending;                    // 5, key `pending`
    std::shared_ptr<manifest::KeyCache> keys;                               // 6, key `keys`
    std::shared_ptr<runtime::preparation::InstallControl> install_control;  // 7, key `installControl`
    std::shared_ptr<runtime::session::ActiveGames> active;                  // 8, key `active`
    std::shared_ptr<realtime::RealtimeService> realtime;                    // 9
    std::shared_ptr<update_checker::UpdateChecker> checker;                 // 10, key `checker`
    std::shared_ptr<self_update::SelfUpdater> self_updater;                 // 11
    std::shared_ptr<presence::PresenceState> presence;                      // 12
    std::shared_ptr<discord::DiscordRpState> discord;                       // 13

    // Whether the state injected under `key` is registered.
    bool has(std::string_view key) const {
        if (key == "logs") return logs != nullptr;
        if (key == "prefs") return prefs != nullptr;
        if (key == "licence") return licence != nullptr;
        if (key == "api") return api != nullptr;
        if (key == "pending") return pending != nullptr;
        if (key == "keys") return keys != nullptr;
        if (key == "installControl") return install_control != nullptr;
        if (key == "active") return active != nullptr;
        if (key == "checker") return checker != nullptr;
        return false;
    }
};

}  // namespace tolvan::ipc
