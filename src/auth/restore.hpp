#pragma once

// Brings the persisted session back at start-up: unseal, required scopes,
// renewal when less than 300000 ms remain, GET /api/v1/me, repair of a
// missing user id, and `auth-session-changed`. An answer that refuses the
// session clears it from memory and disk; a failure that may pass (network,
// server error, unreadable answer) keeps it, so a launcher started offline
// stays signed in. Blocking; run it on a task.

#include "api/api.hpp"
#include "core/events.hpp"

namespace tolvan::auth {

inline constexpr std::int64_t kRefreshMarginMs = 300'000;

// Refused (Auth, or Http 401) versus transient (everything else).
bool is_session_refusal(const LauncherError& error);

// Nothing fails outward: every outcome is logged, announced or both.
void restore_persisted(EventSink& events, api::ApiState& api);

}  // namespace tolvan::auth
