/*
 * Turns the pool's progress reports into events for the front end. java_progress_reporter() binds
 * the sink and the game's identity into a callback, and each call of it builds and emits one
 * payload through emit_java_progress().
 */
#include "runtime/java/java_progress.hpp"

namespace tolvan::runtime::java {

void emit_java_progress(EventSink& events, std::string_view tenant, std::string_view channel, JvmPhase phase,
                        std::uint64_t current, std::uint64_t total) {
    nlohmann::ordered_json payload;
    // The members in key order, then the game they are for.
    payload["current"] = current;
    // A fixed label: the pool reports a phase and two counts, without a file name.
    payload["current_file"] = "Runtime Java";
    payload["stage"] = phase_name(phase);
    payload["total"] = total;
    payload["tenant"] = tenant;
    payload["channel"] = channel;
    events.emit("game-install-progress", payload);
}

JvmProgress java_progress_reporter(EventSink& events, std::string tenant, std::string channel) {
    // The two strings are moved into the callback, so it does not depend on the caller's copies.
    return [&events, tenant = std::move(tenant), channel = std::move(channel)](JvmPhase phase, std::uint64_t current,
                                                                               std::uint64_t total) {
        emit_java_progress(events, tenant, channel, phase, current, total);
    };
}

}  // namespace tolvan::runtime::java
