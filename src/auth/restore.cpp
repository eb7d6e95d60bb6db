/*
 * Restores a stored session in two stages: what was read goes into memory first, then the server's
 * answer decides its fate. `verify` renews and queries through `api`, and `is_session_refusal`
 * sorts its failures into discard or keep. A successful answer also supplies the user id when the
 * session in memory lacks one. With no readable store or no parsable content, the run ends before
 * memory is touched and no event is emitted.
 */
#include "auth/restore.hpp"

#include <algorithm>

#include "auth/me.hpp"
#include "auth/session.hpp"
#include "core/log.hpp"

namespace tolvan::auth {
namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

// Renewal when due, then /api/v1/me. `generation` is the session's generation
// after the renewal: a repair applies only to that session.
Result<MeResponse> verify(api::ApiState& api, const api::StoredSession& session, std::uint64_t& generation) {
    const auto now = static_cast<std::int64_t>(api.clock().now_ms());
    // With `expires_at` 1000000, a clock at 700000 leaves 300000 and skips the renewal; at 700001
    // it leaves 299999 and renews. An expired session gives a negative difference and renews too.
    if (session.expires_at - now < kRefreshMarginMs) {
        const bool renewed = TRY(api::refresh_session(api));
        // An Auth error counts as a refusal, so the caller discards the session.
        if (!renewed) return fail(error::auth("aucune session"));
    }
    // Read before the request: read afterwards, it would also match a session installed while the
    // request was in flight.
    generation = api.session().generation();
    auto answer = TRY(api::request(api, "GET", "/api/v1/me"));
    return parse_me_response(answer);
}

}  // namespace

// A 403 or 500 returns false, so the session is kept.
bool is_session_refusal(const LauncherError& error) {
    if (error.is<errors::Auth>()) return true;
    const auto* http = error.as<errors::Http>();
    return http && http->status == 401;
}

void restore_persisted(EventSink& events, api::ApiState& api) {
    auto store = std::dynamic_pointer_cast<ReadableSessionStore>(api.session_store());
    if (!store) {
        log::warn(kAuthTarget, "session store not wired \u2014 cannot restore persisted session");
        return;
    }
    // The box logs its own failures.
    auto content = store->read();
    if (!content || !*content) return;
    auto stored = parse_stored_session(**content);
    if (!stored) return;

    // Must precede `verify`, which gets its session from memory.
    api::set_session(api.session(), *stored);

    const auto& required = api.config().scopes;
    // Extra granted scopes do no harm, and an empty required list passes.
    const bool scopes_ok = std::all_of(required.begin(), required.end(), [&](const std::string& scope) {
        return std::find(stored->scopes.begin(), stored->scopes.end(), scope) != stored->scopes.end();
    });
    if (!scopes_ok) {
        log::info(kAuthTarget,
                  "restore_persisted: stored session missing a required scope, clearing (forces fresh login)",
                  {{"granted", join(stored->scopes)}, {"required", join(required)}});
        discard_session(events, api);
        return;
    }

    // Stands when memory holds no session below, and leads to the refusal branch.
    Result<MeResponse> me = fail(error::auth("aucune session"));
    std::uint64_t generation = 0;
    if (auto current = api::current_session(api.session())) {
        me = verify(api, *current, generation);
    }
    if (!me) {
        if (is_session_refusal(me.error())) {
            log::info(kAuthTarget, "stored session refused, clearing", {{"error", me.error().display()}});
            discard_session(events, api);
        } else {
            log::warn(kAuthTarget, "stored session not verified (transient), kept", {{"error", me.error().display()}});
            emit_current_session(events, api);
        }
        return;
    }

    // Read again, since a renewal may have replaced the session.
    if (auto current = api::current_session(api.session()); current && current->user_id.empty()) {
        // A sign-in may have installed a session while /me was in flight: only
        // the session restored here (or its renewal before the request) is repaired.
        if (api.session().generation() != generation) {
            log::warn(kAuthTarget, "restore: session chang\u00e9e pendant /me, r\u00e9paration abandonn\u00e9e");
        } else {
            api::StoredSession repaired = *current;
            repaired.user_id = me->id;
            repaired.handle = me->handle;
            repaired.name = me->name.value_or(me->handle);
            if (auto any_store = api.session_store()) {
                // A failed save still leaves the repair in memory for this run.
                if (auto saved = persist_session(*any_store, repaired); !saved)
                    log::warn(kAuthTarget, "restore: repair save failed", {{"error", saved.error().display()}});
            }
            api::set_session(api.session(), repaired);
            log::info(kAuthTarget, "restore: user_id vide compl\u00e9t\u00e9 depuis /me", {{"user_id", me->id}});
        }
    }
    emit_current_session(events, api);
}

}  // namespace tolvan::auth
