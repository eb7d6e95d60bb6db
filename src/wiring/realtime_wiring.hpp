#pragma once

// The realtime link and the presence at set-up: builds both services over
// the backend client, registers them as managed states and gives the game
// sessions their presence hooks. Their commands (ipc/realtime_commands.hpp)
// find them among the managed states.

#include <memory>
#include <string>

#include "api/api.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"
#include "net/http_client.hpp"
#include "runtime/session/monitor.hpp"
#include "wiring/subsystems.hpp"

namespace tolvan::update_checker {
class UpdateChecker;
}
namespace tolvan::presence {
class PresenceState;
}

namespace tolvan::wiring {

struct RealtimeWiring {
    const SubsystemContext& context;
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<update_checker::UpdateChecker> checker;
    EventSink* events = nullptr;
    std::string origin;        // sent as Origin
    net::ClientConfig client;  // the HTTP client's trust, reused by the websocket
    runtime::session::SessionServices& sessions;
    rt::TaskGroup& tasks;  // the presence loops; joined before the clock goes
};

void wire_realtime(const RealtimeWiring& wiring);

// What a game session does to the presence: the running game's details
// override the launcher's in every heartbeat; a launch and a game end push
// the in-launcher payload at once (with the game's tenant and profile while
// it runs).
runtime::session::PresenceHooks presence_hooks(std::shared_ptr<presence::PresenceState> presence);

}  // namespace tolvan::wiring
