#pragma once

// The realtime link and the presence at set-up: builds both services over
// the backend client, registers them as managed states, gives the game
// sessions their presence hooks and plugs in the realtime and presence commands.

#include <memory>
#include <string>

#include "api/api.hpp"
#include "core/events.hpp"
#include "ipc/missing_jar_bytes_cache.hpp"
#include "net/http_client.hpp"
#include "runtime/session/monitor.hpp"
#include "wiring/subsystems.hpp"

namespace tolvan::update_checker {
class UpdateChecker;
}

namespace tolvan::wiring {

struct RealtimeWiring {
    const SubsystemContext& context;
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<update_checker::UpdateChecker> checker;
    EventSink* events = nullptr;
    std::shared_ptr<ipc::MissingJarBytesCache> sizes;
    std::string origin;             // sent as Origin
    net::ClientConfig client;       // the HTTP client's trust, reused by the websocket
    runtime::session::SessionServices& sessions;
};

void wire_realtime(const RealtimeWiring& wiring);

}  // namespace tolvan::wiring
