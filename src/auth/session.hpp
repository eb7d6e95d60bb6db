#pragma once

// The sign-in session as the front end and the disk see it: the summary sent
// with `auth-session-changed`, the compact JSON kept in the box "session", the
// store that seals it, and the few operations that tell the front end. A
// provisional session (empty user id) is never written to disk.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "auth/sealed_box.hpp"
#include "auth/unsaved_session.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace tolvan::auth {

inline constexpr std::string_view kAuthTarget = "tolvan_launcher_lib::auth";
inline constexpr std::string_view kSessionChanged = "auth-session-changed";

// What the front end sees of a session: never a token.
struct SessionSummary {
    std::string user_id;
    std::string handle;
    std::string name;
    std::vector<std::string> scopes;
    std::int64_t expires_at = 0;
};
// {"user_id","handle","name","scopes","expires_at"}
nlohmann::ordered_json summary_json(const SessionSummary& summary);
SessionSummary session_summary(const api::StoredSession& session);
std::optional<SessionSummary> current_session_summary(const api::SessionCell& cell);

// The persisted form: one compact object with the eight keys in order.
std::string stored_session_json(const api::StoredSession& session);
// Strict reading: `name` and `access_token_jti` may be absent, unknown keys are skipped.
[[nodiscard]] Result<api::StoredSession> parse_stored_session(std::string_view text);

// A session store that can also give back what it holds (the restore reads it).
class ReadableSessionStore : public api::SessionStore {
public:
    // The persisted JSON; nothing when none is stored.
    [[nodiscard]] virtual Result<std::optional<std::string>> read() = 0;
};

// The session store over the box "session". With a record, a write that
// fails is noted there and a write that succeeds drops the note.
class BoxSessionStore final : public ReadableSessionStore {
public:
    explicit BoxSessionStore(std::shared_ptr<SealedBox> box, std::shared_ptr<UnsavedSessionRecord> record = nullptr)
        : m_box(std::move(box)), m_record(std::move(record)) {}
    Result<void> persist(const api::StoredSession& session) override;
    Result<void> remove() override { return m_box->remove(); }
    Result<std::optional<std::string>> read() override { return m_box->unseal(); }
    Result<void> check_writable() override { return m_box->check_writable(); }

private:
    std::shared_ptr<SealedBox> m_box;
    std::shared_ptr<UnsavedSessionRecord> m_record;
};

// Writes the session into the store; refuses a provisional one (Auth
// "session provisoire (user_id vide) refusée à l'écriture", nothing written).
[[nodiscard]] Result<void> persist_session(api::SessionStore& store, const api::StoredSession& session);

// `auth-session-changed` with the summary, or null.
void emit_session_changed(EventSink& events, const std::optional<SessionSummary>& summary);
void emit_session_cleared(EventSink& events);
// The summary of the in-memory session; nothing is sent without a session.
void emit_current_session(EventSink& events, const api::ApiState& api);
// Takes the session from memory and disk (under the persistence lock),
// ignores a failed deletion, and sends the null session, also when there was none.
void discard_session(EventSink& events, api::ApiState& api);
// Takes the session from memory only (a provisional session, or one never
// written) and sends the null session: the store's copy, which may be a
// session kept for a locked keyring, is left as it is.
void drop_unsaved_session(EventSink& events, api::ApiState& api);

}  // namespace tolvan::auth
