#include "auth/callback.hpp"

#include "auth/me.hpp"
#include "auth/restore.hpp"
#include "auth/secret_box.hpp"
#include "auth/session.hpp"
#include "core/error_json.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"

namespace tolvan::auth {
namespace {

LauncherError flow_error(OAuthFlowError::Kind kind) { return errors::OAuthFlow{OAuthFlowError{kind, 0}}; }

// The flow was exchanged before (here, by an earlier callback, or elsewhere).
Result<void> resolve_already_done(EventSink& events, api::ApiState& api) {
    if (auto session = api::current_session(api.session())) {
        // A provisional session: the other callback is still at /me and announces the result.
        if (!session->user_id.empty()) emit_session_changed(events, session_summary(*session));
        return {};
    }
    restore_persisted(events, api);
    if (current_session_summary(api.session())) return {};
    return fail(flow_error(OAuthFlowError::Kind::CompletedElsewhere));
}

}  // namespace

Result<void> handle_callback(EventSink& events, api::ApiState& api, oauth::PkceFlowState& flow, const std::string& code,
                             const std::string& state) {
    log::info(kAuthTarget, "handle_callback: exchanging code",
              {{"code_len", code.size()}, {"state_len", state.size()}});
    std::lock_guard one_at_a_time(flow.callback_lock());
    auto outcome = TRY(oauth::exchange_code(api, flow, code, state));
    if (outcome.already_done()) return resolve_already_done(events, api);

    const api::TokenResponse& tokens = *outcome.tokens;
    log::info(kAuthTarget, "handle_callback: tokens received, fetching /me");
    auto scopes = api::token_scopes(tokens.scope, tokens.access_token);
    log::info(kAuthTarget, "handle_callback: token scopes resolved", {{"scope_count", scopes.size()}});

    api::StoredSession session;
    session.access_token = tokens.access_token;
    session.refresh_token = tokens.refresh_token;
    session.expires_at = api::token_expires_at_ms(static_cast<std::int64_t>(api.clock().now_ms()), tokens.expires_in);
    session.scopes = std::move(scopes);
    session.access_token_jti = api::access_token_claims(tokens.access_token);
    // Provisional: lets /me carry the new token; neither announced nor written.
    api::set_session(api.session(), session);
    const std::uint64_t provisional = api.session().generation();

    // A failure from here on drops the new session from memory only: the
    // store may hold a session kept for a locked keyring, which stays.
    auto answer = api::request(api, "GET", "/api/v1/me");
    if (!answer) {
        drop_unsaved_session(events, api);
        return fail(std::move(answer.error()));
    }
    auto me = parse_me_response(*answer);
    if (!me) {
        drop_unsaved_session(events, api);
        return fail(std::move(me.error()));
    }
    Result<void> saved{};
    bool awaits_keyring = false;
    {
        std::lock_guard persistence(api.persistence_lock());
        // A refresh during /me rotated the tokens: the exchange's pair is spent.
        if (api.session().generation() != provisional)
            if (auto moved = api::current_session(api.session())) session = std::move(*moved);
        session.user_id = me->id;
        session.handle = me->handle;
        session.name = me->name.value_or(me->handle);
        if (auto store = api.session_store()) saved = persist_session(*store, session);
        else log::warn(kAuthTarget, "session store not wired \u2014 fresh session not persisted");
        // The keyring holds the box's key and is locked, or does not answer:
        // the player is signed in, and the session is written once the key
        // comes (never under a second key, never in the clear).
        awaits_keyring = !saved && waits_for_keyring(saved.error());
        if (saved || awaits_keyring) api::set_session(api.session(), session);
        if (awaits_keyring) api.session_unsaved() = true;
    }
    if (awaits_keyring)
        log::warn(kAuthTarget,
                  "connexion réussie, session gardée en mémoire : le trousseau garde la clé de la boîte sans la "
                  "donner, la session sera enregistrée dès qu'il la donnera",
                  {{"cause", saved.error().display()}});
    else if (!saved) {
        drop_unsaved_session(events, api);
        return fail(std::move(saved.error()));
    }
    emit_session_changed(events, session_summary(session));
    return {};
}

void run_oauth_callback(EventSink& events, api::ApiState& api, oauth::PkceFlowState& flow, const std::string& code,
                        const std::string& state) {
    auto done = handle_callback(events, api, flow, code, state);
    if (done) return;
    log::error(kAuthTarget, "auth callback failed", {{"error", done.error().display()}});
    events.emit("auth-error", error::serialize(done.error()));
}

void spawn_oauth_callback(rt::TaskGroup& tasks, EventSink& events, std::shared_ptr<api::ApiState> api,
                          std::shared_ptr<oauth::PkceFlowState> flow, std::string code, std::string state,
                          std::function<void()> then) {
    tasks.spawn("oauth-callback", [&events, api = std::move(api), flow = std::move(flow), code = std::move(code),
                                   state = std::move(state), then = std::move(then)](std::stop_token) {
        run_oauth_callback(events, *api, *flow, code, state);
        if (then) then();
    });
}

}  // namespace tolvan::auth
