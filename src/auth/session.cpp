/*
 * Converts a session between its in-memory, stored and front-end forms, and tells the front end
 * when it changes. Saving runs from `persist_session` through a store to `stored_session_json` and
 * the sealed box; `parse_stored_session` is the way back. Events carry a `SessionSummary`, which
 * has no token fields, so neither token reaches the front end this way. Dropping or discarding a
 * session changes the state first and sends the null event afterwards.
 */
#include "auth/session.hpp"

#include "auth/secret_box.hpp"
#include "core/json.hpp"

namespace tolvan::auth {

nlohmann::ordered_json summary_json(const SessionSummary& s) {
    return {{"user_id", s.user_id},
            {"handle", s.handle},
            {"name", s.name},
            {"scopes", s.scopes},
            {"expires_at", s.expires_at}};
}

SessionSummary session_summary(const api::StoredSession& s) {
    // Filled by position: the first three fields are all strings, so a changed order in
    // `SessionSummary` would still compile and swap them silently.
    return {s.user_id, s.handle, s.name, s.scopes, s.expires_at};
}

std::optional<SessionSummary> current_session_summary(const api::SessionCell& cell) {
    auto session = api::current_session(cell);
    if (!session) return std::nullopt;
    return session_summary(*session);
}

std::string stored_session_json(const api::StoredSession& s) {
    const nlohmann::ordered_json out{{"user_id", s.user_id},
                                     {"handle", s.handle},
                                     {"name", s.name},
                                     {"access_token", s.access_token},
                                     {"refresh_token", s.refresh_token},
                                     {"expires_at", s.expires_at},
                                     {"scopes", s.scopes},
                                     {"access_token_jti", s.access_token_jti}};
    return json::write(out);
}

// The key names must match those `stored_session_json` writes. A field added later has to be
// `defaulted`, or sessions already sealed without it no longer parse.
Result<api::StoredSession> parse_stored_session(std::string_view text) {
    return json::read<api::StoredSession>(text, [](const json::Value& v) -> Result<api::StoredSession> {
        api::StoredSession s;
        json::Record r(v, "struct StoredSession");
        r.required("user_id", s.user_id)
            .required("handle", s.handle)
            .defaulted("name", s.name)
            .required("access_token", s.access_token)
            .required("refresh_token", s.refresh_token)
            .required("expires_at", s.expires_at)
            .required("scopes", s.scopes)
            .defaulted("access_token_jti", s.access_token_jti);
        TRY(r.finish());
        return s;
    });
}

Result<void> BoxSessionStore::persist(const api::StoredSession& session) {
    auto sealed = m_box->seal(stored_session_json(session));
    if (m_record) {
        // The note says which renewal the disk lost; its own failure is logged.
        // A box waiting for the keyring lost nothing to the disk: no note.
        if (sealed) m_record->written();
        else if (!waits_for_keyring(sealed.error())) (void)m_record->write_failed(session.user_id);
    }
    // The caller gets the seal's own result, whatever became of the note: a box waiting for its
    // key still reports failure here.
    return sealed;
}

Result<void> persist_session(api::SessionStore& store, const api::StoredSession& session) {
    // Checked ahead of the store because `BoxSessionStore::persist` seals whatever session it is
    // given.
    if (session.user_id.empty())
        return fail(error::auth("session provisoire (user_id vide) refus\u00e9e \u00e0 l'\u00e9criture"));
    return store.persist(session);
}

void emit_session_changed(EventSink& events, const std::optional<SessionSummary>& summary) {
    events.emit(kSessionChanged, summary ? summary_json(*summary) : nlohmann::ordered_json(nullptr));
}

void emit_session_cleared(EventSink& events) { emit_session_changed(events, std::nullopt); }

void emit_current_session(EventSink& events, const api::ApiState& api) {
    auto summary = current_session_summary(*api.session_cell());
    if (summary) emit_session_changed(events, summary);
}

void drop_unsaved_session(EventSink& events, api::ApiState& api) {
    {
        // Session and flag change under one lock, so `SignIn::after_sign_in`, which reads both
        // under it, cannot see one without the other. The block ends before the event is sent, so
        // the lock is not held during `emit`.
        std::lock_guard persistence(api.persistence_lock());
        (void)api.session().take();
        api.session_unsaved() = false;
    }
    emit_session_cleared(events);
}

void discard_session(EventSink& events, api::ApiState& api) {
    // A failed deletion leaves the old session in the box; the next start-up
    // restore verifies it again, so it is not reported here.
    (void)api::take_session_locked(api);
    emit_session_cleared(events);
}

}  // namespace tolvan::auth
