/*
 * Exchanges the session's refresh token for new tokens, one exchange at a time, and limits how
 * often it is tried. A caller takes a ticket before its API request and hands it in after a 401;
 * the ticket shows whether another thread has refreshed or failed meanwhile, in which case that
 * outcome is shared. The new session is installed only if the old one is still current, in memory
 * first and then on disk. The refresh lock is outermost; the gate mutex covers short bookkeeping
 * and the persistence lock covers the memory and disk writes.
 */
#include <cmath>

#include "api/api.hpp"
#include "api/token.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 60s;
constexpr std::size_t kCap = 5;
constexpr auto kMaxCooldown = 300s;
constexpr auto kDefaultCooldown = 10s;
constexpr std::string_view kInvalidGrant = "/oauth/token (refresh) invalid_grant";

// Gives a local refusal the same form as the server's 429. The wait is rounded up so that a caller
// that honours it does not come back early: 12.3 s gives 13, and the result is at least 1.
LauncherError synthetic_429(Clock::Duration left) {
    const double seconds = std::chrono::duration<double>(left).count();
    const auto whole = static_cast<std::uint64_t>(std::max(1.0, std::ceil(seconds)));
    return errors::Http{whole, error::support_code(), 429, std::nullopt};
}

// One token request with the session's refresh token.
Result<TokenResponse> request_tokens(ApiState& api, const StoredSession& session) {
    const auto& config = api.config();
    net::Request request;
    request.method = "POST";
    request.url = config.token_url;
    request.timeout = kTokenTimeout;
    request.connect_timeout = kConnectTimeout;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_encode(
        {{"grant_type", "refresh_token"}, {"refresh_token", session.refresh_token}, {"client_id", config.client_id}});
    auto response = TRY(api.client()->send(request));
    const std::uint16_t status = response.status;
    if (status >= 200 && status <= 299) return parse_token_response(response.body, RefreshTokenMember::Optional);
    if (status == 400 || status == 401) {
        // The constant is the whole error text because refresh_session recognises a dead refresh
        // token by comparing with it; another wording here would leave the session in place.
        if (error_code_of(response.body) == "invalid_grant") return fail(error::auth(std::string(kInvalidGrant)));
        return fail(
            error::auth("/oauth/token (refresh) " + std::to_string(status) + " " + std::string(reason_phrase(status))));
    }
    std::string code = error::support_code();
    log::warn("tolvan::oauth", "/oauth/token a refusé le rafraîchissement",
              {{"trace", code},
               {"status", static_cast<int>(status)},
               {"body", log::escape_control(utf8_prefix(lossy_utf8(response.body), 200))}});
    // The Retry-After value travels in the error, where refresh_session reads it to set the
    // cooldown after a 429.
    return fail(errors::Http{net::retry_after(response.headers), std::move(code), status, std::nullopt});
}

}  // namespace

// Take this before the request that may get a 401. A ticket taken after the answer would already
// include a refresh made meanwhile, and the caller would spend a second one.
RefreshTicket refresh_ticket(ApiState& api) {
    RefreshTicket ticket;
    ticket.generation = api.session().generation();
    std::lock_guard gate_lock(api.gate_mutex());
    ticket.failures = api.gate().failures;
    return ticket;
}

// With no earlier ticket, only a change that happens while this call waits for the refresh lock
// counts as another caller's work.
Result<bool> refresh_session(ApiState& api) { return refresh_session(api, refresh_ticket(api)); }

Result<bool> refresh_session(ApiState& api, RefreshTicket seen) {
    SessionCell& cell = api.session();
    const std::uint64_t g0 = seen.generation;
    const std::uint64_t f0 = seen.failures;
    // Held through the network call, so two callers cannot send the same refresh token at once.
    std::lock_guard refresh_lock(api.refresh_lock());
    auto session = cell.get();
    if (!session) return false;
    const std::uint64_t g1 = cell.generation();
    // True tells the caller to send again with the current token. With a ticket at 7 and a
    // generation of 8, the session has already changed and no exchange is needed.
    if (g1 != g0) return true;

    {
        std::lock_guard gate_lock(api.gate_mutex());
        RefreshGate& gate = api.gate();
        const auto now = api.clock().now();
        // Another caller's exchange failed since the ticket. With a ticket at 4 and a count now at
        // 5, this caller gets the stored failure instead of repeating the attempt.
        if (gate.failures != f0) {
            if (gate.last_failure) return fail(*gate.last_failure);
            return fail(error::network("rafraîchissement en échec"));
        }
        if (gate.cooldown_until) {
            if (now < *gate.cooldown_until) return fail(synthetic_429(*gate.cooldown_until - now));
            gate.cooldown_until.reset();
        }
        while (!gate.recent.empty() && now - gate.recent.front() >= kWindow) gate.recent.pop_front();
        if (gate.recent.size() >= kCap) {
            // The loop above leaves only attempts younger than 60 s, so the wait is positive: if
            // the oldest is 45 s old, a slot frees in 15 s.
            const auto left = kWindow - (now - gate.recent.front());
            // One warning covers a whole run of refusals; the flag is reset when an attempt is let
            // through.
            if (!gate.cap_logged) {
                log::warn(kLogTarget, "rafraîchissement refusé : plafond par minute atteint",
                          {{"plafond", static_cast<int>(kCap)},
                           {"libre_dans_s", std::chrono::duration_cast<std::chrono::seconds>(left).count()}});
                gate.cap_logged = true;
            }
            return fail(synthetic_429(left));
        }
        // Counted before the exchange, so attempts that fail use up the quota too. The refusals
        // above are not counted and leave the failure number unchanged.
        gate.recent.push_back(now);
        gate.cap_logged = false;
    }

    // The server rotates the refresh token: once it answers, only the new
    // one is valid. A store that cannot be written now is said before that.
    if (auto store = api.session_store(); store && !session->user_id.empty()) {
        if (auto writable = store->check_writable(); !writable)
            log::warn(kLogTarget,
                      "rafraîchissement : le dossier de la session n'est pas inscriptible, la session renouvelée est "
                      "gardée en mémoire et sera enregistrée dès qu'il le redeviendra",
                      {{"error", writable.error().display()}});
    }

    auto tokens = request_tokens(api, *session);
    if (!tokens) {
        LauncherError failure = std::move(tokens.error());
        {
            std::lock_guard gate_lock(api.gate_mutex());
            RefreshGate& gate = api.gate();
            const auto now = api.clock().now();
            // The count and the failure change under one lock, so a waiting caller that sees a new
            // count also finds the error that belongs to it.
            ++gate.failures;
            gate.last_failure = failure;
            if (const auto* http = failure.as<errors::Http>(); http && http->status == 429) {
                // A Retry-After of 900 s is cut to 300 s, one of 20 s is kept, and a missing one
                // gives 10 s.
                const auto delay = http->retry_after ? std::min<Clock::Duration>(
                                                           std::chrono::seconds(*http->retry_after), kMaxCooldown)
                                                     : Clock::Duration(kDefaultCooldown);
                gate.cooldown_until = now + delay;
            }
        }
        if (const auto* auth = failure.as<errors::Auth>(); auth && auth->text == kInvalidGrant)
            drop_session_after_invalid_grant(api, g1);
        return fail(std::move(failure));
    }

    // Starts from the old session, so what the answer does not supply, such as user_id, carries
    // over. Empty scopes or an empty jti likewise leave the old values.
    StoredSession refreshed = *session;
    refreshed.access_token = tokens->access_token;
    // A server that does not rotate leaves the refresh token out: the one sent stays.
    if (!tokens->refresh_token.empty()) refreshed.refresh_token = tokens->refresh_token;
    if (auto scopes = token_scopes(tokens->scope, tokens->access_token); !scopes.empty())
        refreshed.scopes = std::move(scopes);
    if (auto jti = access_token_claims(tokens->access_token); !jti.empty()) refreshed.access_token_jti = std::move(jti);
    refreshed.expires_at = token_expires_at_ms(static_cast<std::int64_t>(api.clock().now_ms()), tokens->expires_in);

    {
        // The session may have been removed or replaced during the exchange. The check and both
        // writes share this lock, which save_unsaved_session also takes, so its write cannot
        // interleave with this one.
        std::lock_guard persistence(api.persistence_lock());
        if (cell.generation() == g1 && cell.has()) {
            // The server has already rotated the refresh token: memory takes the
            // new pair whatever the disk does, or the next refresh is refused.
            set_session(cell, refreshed);
            if (refreshed.user_id.empty()) {
                log::info(kLogTarget,
                          "rafraîchissement sur session provisoire (user_id vide) : mémoire mise à jour, disque non "
                          "écrit");
            } else if (auto store = api.session_store()) {
                // The call that asked for the refresh can go on with the new
                // token; only the next start loses the session.
                auto persisted = store->persist(refreshed);
                // Marks the write as pending for save_unsaved_session, or clears the mark left by
                // an earlier failure.
                api.session_unsaved() = !persisted;
                if (!persisted)
                    log::warn(kLogTarget,
                              "rafraîchissement : session neuve gardée en mémoire, écriture sur disque en échec",
                              {{"error", persisted.error().display()}});
            } else {
                log::warn(kLogTarget, "session store not wired — refreshed token not persisted");
            }
            return true;
        }
    }
    const bool present = cell.has();
    log::info(
        kLogTarget,
        "rafraîchissement écarté : la session a été retirée ou remplacée pendant l'appel réseau, rien n'est écrit "
        "et le jeton obtenu est révoqué",
        {{"session_presente", present}});
    // The persistence lock is released by now, so this network call does not hold up session
    // writes.
    revoke_token(*api.client(), api.config(), refreshed.refresh_token);
    // True if another session took the place, so that the caller retries with its token; false if
    // none is left.
    return present;
}

// Retries the disk write that refresh_session could not make. True means nothing is left to save;
// false means the write failed and the flag stays set for the next call.
bool save_unsaved_session(ApiState& api) {
    std::lock_guard persistence(api.persistence_lock());
    if (!api.session_unsaved()) return true;
    const auto session = api.session().get();
    auto store = api.session_store();
    // Signed out meanwhile, or a provisional session: nothing to keep.
    if (!session || session->user_id.empty() || !store) {
        api.session_unsaved() = false;
        return true;
    }
    if (auto persisted = store->persist(*session); !persisted) return false;
    api.session_unsaved() = false;
    log::info(kLogTarget, "session renouvelée enregistrée sur disque : son dossier est de nouveau inscriptible");
    return true;
}

}  // namespace tolvan::api
