#pragma once

// Keeps a backend game session alive: one "heartbeat" event every 30 s (the
// first one period after the start) until the stop signal is given.

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/rt.hpp"
#include "runtime/session/backend_call.hpp"

namespace tolvan::runtime::session {

// Given once by whoever finalises the session; stays given.
using HeartbeatStop = std::shared_ptr<rt::Oneshot<bool>>;
inline HeartbeatStop make_heartbeat_stop() { return std::make_shared<rt::Oneshot<bool>>(); }

// {"kind":"heartbeat","props":{},"timestamp":"...+00:00"}
nlohmann::ordered_json heartbeat_body(Clock::SystemTime now);

// The loop body; returns when stopped or `token` asks (at once for an empty
// session id).
void heartbeat_loop(const BackendCall& api, const std::string& session_id, const HeartbeatStop& stop, Clock& clock,
                    std::stop_token token = {});
// Starts the loop as a task of `tasks` and returns at once.
void spawn_heartbeat(rt::TaskGroup& tasks, BackendCall api, std::string session_id, HeartbeatStop stop, Clock& clock);

}  // namespace tolvan::runtime::session
