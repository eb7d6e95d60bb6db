/*
 * Posts heartbeat events for one session until its stop signal or the task's token ends the loop.
 * spawn_heartbeat moves what the loop needs into a task, and heartbeat_loop then alternates
 * between waiting and sending. A failed send is only logged, so the loop goes on.
 */
#include "runtime/session/heartbeat.hpp"

#include "core/dates.hpp"
#include "core/log.hpp"

namespace tolvan::runtime::session {
namespace {
constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::session";
constexpr auto kPeriod = std::chrono::seconds(30);
}  // namespace

nlohmann::ordered_json heartbeat_body(Clock::SystemTime now) {
    nlohmann::ordered_json body;
    body["kind"] = "heartbeat";
    body["props"] = nlohmann::ordered_json::object();
    body["timestamp"] = rfc3339_utc(now);
    return body;
}

void heartbeat_loop(const BackendCall& api, const std::string& session_id, const HeartbeatStop& stop, Clock& clock,
                    std::stop_token token) {
    if (session_id.empty()) return;
    auto next = clock.now() + kPeriod;
    while (true) {
        // Ticks missed during a slow request fire at once, then the schedule resumes.
        if (stop->wait_until(clock, next, token) || token.stop_requested()) {
            log::debug(kTarget, "heartbeat: cancelled", {{"session_id", session_id}});
            return;
        }
        // Counted from the last due time, not from the end of the request: when the send due at 30
        // s ends at 100 s, those due at 60 and 90 go out at once and the next waits for 120.
        next += kPeriod;
        auto sent = api("POST", session_url_path(session_id, "event"), heartbeat_body(clock.system_now()));
        if (sent) log::trace(kTarget, "heartbeat ok", {{"session_id", session_id}});
        else
            log::warn(kTarget, "heartbeat failed (will retry next tick)",
                      {{"session_id", session_id}, {"error", sent.error().display()}});
    }
}

void spawn_heartbeat(rt::TaskGroup& tasks, BackendCall api, std::string session_id, HeartbeatStop stop, Clock& clock) {
    // The clock is captured by reference, so it must outlive the task.
    tasks.spawn("heartbeat", [api = std::move(api), id = std::move(session_id), stop = std::move(stop),
                              &clock](std::stop_token token) { heartbeat_loop(api, id, stop, clock, token); });
}

}  // namespace tolvan::runtime::session
