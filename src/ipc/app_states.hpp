#pragma once

// The managed states that set-up registers and commands use. Set-up fills the
// members in registration order on the main thread before the front end can
// call anything; a member left null is a state that is not registered.

#include <memory>
#include <string_view>

#include "ipc/licence_state.hpp"
#include "logs/log_buffers.hpp"
#include "ipc/placeholder_states.hpp"
#include "ipc/startup_state.hpp"
#include "discord/discord_rp.hpp"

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

// States of subsystems still to come are stand-ins (placeholder_states.hpp);
// a subsystem plugs its own type in by changing its alias here.
using LogBuffers = logs::LogBuffers;
using ApiState = placeholder::ApiState;
using PkceFlowState = placeholder::PkceFlowState;
using KeyCache = placeholder::KeyCache;
using InstallControl = placeholder::InstallControl;
using ActiveGames = placeholder::ActiveGames;
using RealtimeService = realtime::RealtimeService;
using UpdateChecker = update_checker::UpdateChecker;
using SelfUpdater = self_update::SelfUpdater;
using PresenceState = presence::PresenceState;
using DiscordRpState = discord::DiscordRpState;

struct AppStates {
    std::shared_ptr<LogBuffers> logs;           // 1, key `logs`
    std::shared_ptr<StartupState> prefs;        // 2, key `prefs`
    std::shared_ptr<LicenceState> licence;      // 3, key `licence`
    std::shared_ptr<ApiState> api;              // 4, key `api`
    std::shared_ptr<PkceFlowState> pending;     // 5, key `pending`
    std::shared_ptr<KeyCache> keys;             // 6, key `keys`
    std::shared_ptr<InstallControl> install_control;  // 7, key `installControl`
    std::shared_ptr<ActiveGames> active;        // 8, key `active`
    std::shared_ptr<RealtimeService> realtime;  // 9
    std::shared_ptr<UpdateChecker> checker;     // 10, key `checker`
    std::shared_ptr<SelfUpdater> self_updater;  // 11
    std::shared_ptr<PresenceState> presence;    // 12
    std::shared_ptr<DiscordRpState> discord;    // 13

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
