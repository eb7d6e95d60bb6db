#pragma once

// The sign-in callback: the deep link tolvan://auth/callback?code=..&state=..
// completes the flow that `auth_start_pkce` started. It exchanges the code
// (auth/oauth.hpp), installs a provisional session, asks /api/v1/me who the
// user is, stores the session in the box "session" and sends
// `auth-session-changed`; on a failure it logs and sends `auth-error` with the
// error payload. A callback handed in twice within 300 s ends in the same
// success without a second token request. A session that the box cannot
// take because the keyring keeps its key (locked, or not answering) signs the
// player in all the same and stays in memory, marked unsaved, until
// `api::save_unsaved_session` writes it; no failure after the exchange
// deletes what the box holds.

#include <functional>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "auth/oauth.hpp"
#include "core/events.hpp"
#include "core/rt.hpp"

namespace tolvan::auth {

// The whole callback; blocking.
[[nodiscard]] Result<void> handle_callback(EventSink& events, api::ApiState& api, oauth::PkceFlowState& flow,
                                           const std::string& code, const std::string& state);

// handle_callback, then on failure ERROR "auth callback failed" and
// `auth-error` with the error's payload.
void run_oauth_callback(EventSink& events, api::ApiState& api, oauth::PkceFlowState& flow, const std::string& code,
                        const std::string& state);

// run_oauth_callback on a task of its own in `tasks`, then `then` (when
// given) on that task; returns at once. `events` must outlive the group.
void spawn_oauth_callback(rt::TaskGroup& tasks, EventSink& events, std::shared_ptr<api::ApiState> api,
                          std::shared_ptr<oauth::PkceFlowState> flow, std::string code, std::string state,
                          std::function<void()> then = {});

}  // namespace tolvan::auth
