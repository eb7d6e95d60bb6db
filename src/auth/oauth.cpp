/*
 * Carries a PKCE sign-in from its random strings to the exchanged tokens, keeping its state in
 * memory and, when a box is present, in one sealed record. exchange_code() drives it: it looks for
 * a completed mark, takes the pending flow from memory or the box, compares the state, posts the
 * code and then replaces the pending record with a completed mark. The sealed record is either
 * pending or completed; load_persisted() tells which and removes an expired one. The exchange lock
 * spans the whole exchange, while the memory mutexes guard single reads and writes.
 */
#include "auth/oauth.hpp"

#include <sodium.h>

#include <array>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::auth::oauth {
namespace {

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
// 26 + 26 + 10 + 4 characters; a slip in the literal would change what random_unreserved() can
// produce.
static_assert(kUnreserved.size() == 66);

// now - stamp without overflow; a stamp in the future gives a negative age.
std::int64_t saturating_age(std::int64_t now, std::int64_t stamp) {
    std::int64_t age = 0;
    // Overflow needs operands of opposite sign, so the sign of the stamp tells the direction: now
    // = 1 with the smallest stamp gives the maximum, now = -2 with the largest stamp gives the
    // minimum.
    if (__builtin_sub_overflow(now, stamp, &age))
        return stamp < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return age;
}

LauncherError flow_error(OAuthFlowError::Kind kind, std::uint16_t status = 0) {
    return errors::OAuthFlow{OAuthFlowError{kind, status}};
}

void ensure_sodium() {
    // Idempotent and thread-safe; a failure leaves randombytes on its own fallback.
    static const int ready = sodium_init();
    (void)ready;
}

}  // namespace

// The keys must stay the same as those parse_persisted_pending() requires, or a flow sealed by one
// run is unreadable to the next.
std::string persisted_json(const PersistedPending& r) {
    return json::write(nlohmann::ordered_json{{"state", r.state},
                                              {"verifier", r.verifier},
                                              {"redirect_uri", r.redirect_uri},
                                              {"created_at_ms", r.created_at_ms}});
}

// Shares no key with the pending record, which is how load_persisted() tells the two apart.
std::string persisted_json(const PersistedCompleted& r) {
    return json::write(
        nlohmann::ordered_json{{"completed_state", r.completed_state}, {"completed_at_ms", r.completed_at_ms}});
}

Result<PersistedPending> parse_persisted_pending(std::string_view text) {
    return json::read<PersistedPending>(text, [](const json::Value& v) -> Result<PersistedPending> {
        PersistedPending out;
        json::Record r(v, "struct PersistedPending", json::ArrayForm::Accepted);
        r.required("state", out.state)
            .required("verifier", out.verifier)
            .required("redirect_uri", out.redirect_uri)
            .required("created_at_ms", out.created_at_ms);
        TRY(r.finish());
        return out;
    });
}

Result<PersistedCompleted> parse_persisted_completed(std::string_view text) {
    return json::read<PersistedCompleted>(text, [](const json::Value& v) -> Result<PersistedCompleted> {
        PersistedCompleted out;
        json::Record r(v, "struct PersistedCompleted", json::ArrayForm::Accepted);
        r.required("completed_state", out.completed_state).required("completed_at_ms", out.completed_at_ms);
        TRY(r.finish());
        return out;
    });
}

// Hands out a copy, so the caller can work on the flow without holding the mutex.
std::optional<PendingFlow> PkceFlowState::pending() const {
    std::lock_guard lock(m_pending_mutex);
    return m_pending;
}

void PkceFlowState::set_pending(PendingFlow flow) {
    std::lock_guard lock(m_pending_mutex);
    m_pending = std::move(flow);
}

void PkceFlowState::clear_pending() {
    std::lock_guard lock(m_pending_mutex);
    m_pending.reset();
}

std::optional<CompletedMemo> PkceFlowState::completed() const {
    std::lock_guard lock(m_completed_mutex);
    return m_completed;
}

void PkceFlowState::set_completed(CompletedMemo memo) {
    std::lock_guard lock(m_completed_mutex);
    m_completed = std::move(memo);
}

std::string random_unreserved(std::size_t n) {
    ensure_sodium();
    std::string bytes(n, '\0');
    if (n > 0) randombytes_buf(bytes.data(), n);
    std::string out(n, '\0');
    // The cast reads the byte as 0 to 255: 0xFF gives 255 % 66 = 57, which is '5'.
    for (std::size_t i = 0; i < n; ++i) out[i] = kUnreserved[static_cast<unsigned char>(bytes[i]) % kUnreserved.size()];
    // Wipes the raw random bytes; a plain fill before the string dies could be optimised away.
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

// The S256 challenge of PKCE: the SHA-256 of the verifier in URL-safe base64 without padding, so
// 32 bytes become 43 characters.
std::string code_challenge(std::string_view verifier) {
    ensure_sodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(digest.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), digest.data(), digest.size(), variant);
    // The encoded length counts the closing NUL, 44 in all; it is cut off here so that it does not
    // end up in the challenge.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Gives monostate for a missing box, a failed read, an empty box, and an expired or corrupt
// record. Only an expired record is removed; one that cannot be read or parsed stays in the box.
PersistedFlow load_persisted(const PkceFlowState& flow) {
    const auto& box = flow.pending_box();
    if (!box) return std::monostate{};
    auto content = box->unseal();
    if (!content) {
        log::warn(kOAuthTarget, "failed to read persisted pending PKCE", {{"error", content.error().display()}});
        return std::monostate{};
    }
    if (!*content) return std::monostate{};
    const std::int64_t now = flow.now_ms();
    if (auto pending = parse_persisted_pending(**content)) {
        // The limit itself still counts as valid, which is why the sweeps are set one millisecond
        // past it.
        if (saturating_age(now, pending->created_at_ms) <= kPendingValidMs) return std::move(*pending);
        log::warn(kOAuthTarget, "persisted pending PKCE expired, ignoring");
        clear_persisted(box);
        return std::monostate{};
    }
    if (auto completed = parse_persisted_completed(**content)) {
        if (saturating_age(now, completed->completed_at_ms) <= kCompletedValidMs) return std::move(*completed);
        clear_persisted(box);
        return std::monostate{};
    }
    log::warn(kOAuthTarget, "persisted pending PKCE is corrupt, ignoring");
    return std::monostate{};
}

// Zero means that no sweep is planned. The exchange to zero lets one caller claim a due sweep, so
// two threads do not both run it.
std::int64_t PkceFlowState::take_due_sweep() {
    std::int64_t due = m_sweep_due.load();
    if (due == 0 || now_ms() < due) return 0;
    // A record written meanwhile set a later time: it waits for its own.
    return m_sweep_due.compare_exchange_strong(due, 0) ? due : 0;
}

void sweep_spent(PkceFlowState& flow) {
    if (flow.take_due_sweep() == 0) return;
    // Loading is what deletes an expired record. One that is still valid gets a new sweep at the
    // first millisecond at which it will have expired.
    const auto found = load_persisted(flow);
    if (const auto* pending = std::get_if<PersistedPending>(&found))
        flow.set_sweep_due(pending->created_at_ms + kPendingValidMs + 1);
    else if (const auto* completed = std::get_if<PersistedCompleted>(&found))
        flow.set_sweep_due(completed->completed_at_ms + kCompletedValidMs + 1);
}

// A failed removal is logged and not returned, so callers carry on as if the box were empty.
void clear_persisted(const std::shared_ptr<SealedBox>& box) {
    if (!box) return;
    if (auto removed = box->remove(); !removed)
        log::warn(kOAuthTarget, "failed to clear persisted pending PKCE", {{"error", removed.error().display()}});
}

// Memory is asked first, which spares unsealing the box. The box covers an exchange made by
// another process, and load_persisted() has already sorted out an expired mark.
bool already_exchanged(const PkceFlowState& flow, std::string_view state) {
    if (auto memo = flow.completed();
        memo && memo->state == state && saturating_age(flow.now_ms(), memo->completed_at_ms) <= kCompletedValidMs)
        return true;
    auto persisted = load_persisted(flow);
    const auto* completed = std::get_if<PersistedCompleted>(&persisted);
    return completed && completed->completed_state == state;
}

// The state is compared so that a late callback of an old flow does not wipe a newer sign-in that
// is still pending.
void clear_pending_if_state(PkceFlowState& flow, std::string_view state) {
    if (auto pending = flow.pending(); pending && pending->state == state) flow.clear_pending();
}

// Memory and box get the same time, so both marks expire together. Call it with the exchange lock
// held, as exchange_code() does, so that a second callback sees the mark.
void mark_completed(PkceFlowState& flow, std::string_view state) {
    const std::int64_t now = flow.now_ms();
    flow.clear_pending();
    flow.set_completed({std::string(state), now});
    const auto& box = flow.pending_box();
    if (!box) return;
    if (auto sealed = box->seal(persisted_json(PersistedCompleted{std::string(state), now})); !sealed) {
        // A pending record must not outlive a completed flow.
        log::warn(kOAuthTarget, "marque d'\u00e9change r\u00e9ussi non \u00e9crite, coffre vid\u00e9 \u00e0 la place",
                  {{"error", sealed.error().display()}});
        clear_persisted(box);
        return;
    }
    // Reached only when the mark was sealed; after a failed seal there is no record to sweep.
    flow.set_sweep_due(now + kCompletedValidMs + 1);
}

namespace {

// The token request's own failure, before the completion re-check.
Result<api::TokenResponse> request_tokens(api::ApiState& api, const PendingFlow& pending, const std::string& code) {
    const auto& config = api.config();
    net::Request request;
    request.method = "POST";
    request.url = config.token_url;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // The redirect address and verifier come from the pending flow, since the server checks them
    // against the values the sign-in began with.
    request.body = api::form_encode({{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", pending.redirect_uri},
                                     {"client_id", config.client_id},
                                     {"code_verifier", pending.verifier}});
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(api::kTokenTimeout);
    auto response = api.client()->send(request);
    if (!response) {
        log::warn(kOAuthTarget, "/oauth/token injoignable, flux laiss\u00e9 en attente",
                  {{"error", response.error().display()}});
        return fail(flow_error(OAuthFlowError::Kind::TokenUnreachable));
    }
    // Anything outside 2xx is a refusal, a redirect such as 302 included, and the status travels
    // with the error.
    if (response->status < 200 || response->status > 299) {
        log::warn(kOAuthTarget, "/oauth/token a refus\u00e9 l'\u00e9change",
                  {{"status", response->status},
                   {"body", log::escape_control(utf8_prefix(lossy_utf8(response->body), 200))}});
        return fail(flow_error(OAuthFlowError::Kind::TokenRefused, response->status));
    }
    auto tokens = api::parse_token_response(response->body);
    if (!tokens) {
        log::warn(kOAuthTarget, "r\u00e9ponse /oauth/token illisible", {{"error", tokens.error().display()}});
        return fail(flow_error(OAuthFlowError::Kind::TokenResponseInvalid));
    }
    return std::move(*tokens);
}

}  // namespace

Result<ExchangeOutcome> exchange_code(api::ApiState& api, PkceFlowState& flow, const std::string& code,
                                      const std::string& state) {
    // Held across the network call: a second callback with the same state waits here, then finds
    // the mark left by the first and sends no request.
    std::lock_guard exchange(flow.exchange_lock());

    // Must come before the pending lookup: a completed flow has no pending entry left, so a
    // repeated callback would otherwise fail with NoPendingFlow.
    if (already_exchanged(flow, state)) {
        clear_pending_if_state(flow, state);
        log::info(kOAuthTarget,
                  "retour de connexion d\u00e9j\u00e0 \u00e9chang\u00e9 : m\u00eame succ\u00e8s, aucun appel \u00e0 "
                  "/oauth/token");
        return ExchangeOutcome{};
    }

    // Memory wins over the box, which serves a process that did not start the flow itself, for
    // example after a restart.
    std::optional<PendingFlow> pending = flow.pending();
    if (!pending) {
        auto persisted = load_persisted(flow);
        if (auto* p = std::get_if<PersistedPending>(&persisted))
            pending = PendingFlow{std::move(p->state), std::move(p->verifier), std::move(p->redirect_uri)};
    }
    if (!pending) {
        log::warn(
            kOAuthTarget,
            "callback re\u00e7u sans flux PKCE en attente (m\u00e9moire vide, coffre vide, expir\u00e9 ou illisible)",
            {{"coffre", flow.pending_box() != nullptr}});
        return fail(flow_error(OAuthFlowError::Kind::NoPendingFlow));
    }

    // Lengths first, then bytes: the comparison says nothing about where they differ.
    if (pending->state.size() != state.size() || pending->state != state) {
        // A wrong state ends the flow in both places; the next attempt has to start a new sign-in.
        flow.clear_pending();
        clear_persisted(flow.pending_box());
        log::warn(kOAuthTarget,
                  "\u00e9tat OAuth re\u00e7u diff\u00e9rent de celui \u00e9mis : callback rejet\u00e9 (anti-CSRF)",
                  {{"expected_len", pending->state.size()}, {"received_len", state.size()}});
        return fail(flow_error(OAuthFlowError::Kind::StateMismatch));
    }

    auto tokens = request_tokens(api, *pending, code);
    if (!tokens) {
        // Another process may have completed this very flow meanwhile.
        if (already_exchanged(flow, state)) {
            clear_pending_if_state(flow, state);
            return ExchangeOutcome{};
        }
        // The pending flow is left in memory and in the box, so the callback can be tried again
        // after a failed request.
        return fail(std::move(tokens.error()));
    }
    // The mark is set before the lock is released and only after the tokens were parsed, so a
    // failed exchange is never taken for a completed one.
    mark_completed(flow, state);
    return ExchangeOutcome{std::move(*tokens)};
}

}  // namespace tolvan::auth::oauth
