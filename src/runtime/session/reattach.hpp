#pragma once

// After a launcher restart, takes back the games that still run (registry,
// presence, game-reattached, heartbeat, a watcher that finalises them when they
// end) and clears the records of those that ended unwatched (after a late crash
// report when they left crash artefacts).

#include <memory>

#include "runtime/session/monitor.hpp"
#include "runtime/session/persisted_session.hpp"

namespace tolvan::runtime::session {

// The pid still runs and still has the recorded start time.
bool is_same_process(const platform::ProcessTable& processes, std::uint32_t pid, std::uint64_t start_time);

nlohmann::ordered_json reattached_payload(const PersistedSession& record);

// The start-up pass; blocks the calling task until every record is handled.
// Watchers of re-attached games run on their own threads.
void reattach_at_startup(const std::shared_ptr<const SessionServices>& services);

// Watches one re-attached game every 3 s until it ends, then finalises it.
void watch_reattached(const std::shared_ptr<const SessionServices>& services, SessionData data,
                      std::uint64_t start_time, HeartbeatStop stop, std::stop_token token = {});

}  // namespace tolvan::runtime::session
