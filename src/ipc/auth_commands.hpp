#pragma once

// Bodies of the sign-in, sign-out, session, clock-skew, API proxy, link and
// terms-of-use commands, and the one function that plugs them into the dispatcher.
//
//   ipc::register_auth_commands(dispatcher, {api, flow, licence, opener, shell, jar_cache});
//
// The bodies block (network requests); the dispatcher runs them on tasks.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "auth/oauth.hpp"
#include "auth/unsaved_session.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/licence_state.hpp"
#include "ipc/missing_jar_bytes_cache.hpp"
#include "ipc/tenant_channel_arg.hpp"
#include "platform/url_opener.hpp"

namespace tolvan::ipc {

// `auth_start_pkce`: new verifier and state, the pending flow in memory and
// sealed in the box, then the authorization page in the browser. Answers
// {"url": the authorization address, "opened": whether the browser took it};
// when it did not, the address is also written to standard error so it can
// be opened by hand. Fails with Internal "authorize_url invalide: ...".
[[nodiscard]] Result<nlohmann::ordered_json> auth_start_pkce(const StartPkceArgs& args, api::ApiState& api,
                                                             auth::oauth::PkceFlowState& flow,
                                                             platform::UrlOpener& opener);
// The authorization URL for one flow (the query pairs appended in order).
[[nodiscard]] Result<std::string> authorize_url(const config::LauncherConfig& config, const std::string& scope,
                                                const std::string& state, const std::string& challenge);
// The configured scopes, then "launcher.<tenant>.<channel>" per entry (the
// configured tenants when `tenants` is empty), joined with spaces.
std::string scope_text(const config::LauncherConfig& config, const std::vector<TenantChannelArg>& tenants);

// `auth_logout`: session out of memory and disk, refresh token revoked
// (outcome ignored), null session sent, jar-bytes table emptied. Null, or the
// Io error of a failed deletion of the session file.
[[nodiscard]] Result<nlohmann::ordered_json> auth_logout(EventSink& events, api::ApiState& api,
                                                         MissingJarBytesCache& jar_cache);
// `auth_get_session`: the summary of the in-memory session, or null.
nlohmann::ordered_json auth_get_session(const api::ApiState& api);

struct AuthCommandStates {
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<auth::oauth::PkceFlowState> flow;
    // Null: the one registered under "licence" at call time.
    std::shared_ptr<LicenceState> licence;
    std::shared_ptr<platform::UrlOpener> opener;
    // The shell (emits to the front end); outlives the dispatcher.
    EventSink* events = nullptr;
    std::shared_ptr<MissingJarBytesCache> jar_cache;
    // The session the server rotated but that could not be written, for
    // auth_session_lost; null: none is ever noted.
    std::shared_ptr<auth::UnsavedSessionRecord> unsaved;
    // The key ring's state for auth_keyring_state; empty: the command is not
    // plugged in.
    std::function<nlohmann::ordered_json()> keyring_state;
};

// Plugs in auth_start_pkce, auth_logout, auth_get_session, auth_session_lost,
// auth_keyring_state, the clock-skew
// verdict and probe of the backend client, api_request,
// api_request_raw, api_request_raw_upload, chat_upload_image, open_external_url,
// open_time_settings, licence_etat and licence_accepter.
void register_auth_commands(Dispatcher& dispatcher, AuthCommandStates states);

}  // namespace tolvan::ipc
