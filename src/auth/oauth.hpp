#pragma once

// The sign-in flow that ties `auth_start_pkce` to the deep-link callback: the
// flow state shared by the start command and every callback, the records kept
// in the box "oauth_pending" (a pending flow for 600 s, a completion for
// 300 s), the PKCE random strings and the code exchange. Codes, states,
// verifiers and tokens never reach a log line: only their lengths do.
//
// Thread-safety: every function may be called from any thread. `pending` and
// `completed` are short-held locks and no box access happens under them; the
// exchange lock serialises whole code exchanges, network request included.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/api.hpp"
#include "api/token.hpp"
#include "auth/sealed_box.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace tolvan::auth::oauth {

inline constexpr std::string_view kOAuthTarget = "tolvan::oauth";
inline constexpr std::int64_t kPendingValidMs = 600'000;
inline constexpr std::int64_t kCompletedValidMs = 300'000;
inline constexpr std::size_t kVerifierLength = 64;
inline constexpr std::size_t kStateLength = 32;

struct PendingFlow {
    std::string state;
    std::string verifier;
    std::string redirect_uri;
};

struct CompletedMemo {
    std::string state;
    std::int64_t completed_at_ms = 0;
};

struct PersistedPending {
    std::string state;
    std::string verifier;
    std::string redirect_uri;
    std::int64_t created_at_ms = 0;
};

struct PersistedCompleted {
    std::string completed_state;
    std::int64_t completed_at_ms = 0;
};

using PersistedFlow = std::variant<std::monostate, PersistedPending, PersistedCompleted>;

// Compact JSON, keys in declaration order.
std::string persisted_json(const PersistedPending& record);
std::string persisted_json(const PersistedCompleted& record);
// Strict readers; a JSON array of the values in field order is accepted too.
[[nodiscard]] Result<PersistedPending> parse_persisted_pending(std::string_view text);
[[nodiscard]] Result<PersistedCompleted> parse_persisted_completed(std::string_view text);

// One per process, made at set-up; `pending_box` is null when the box could
// not be opened (then only this process's memory counts).
class PkceFlowState {
public:
    PkceFlowState(std::shared_ptr<SealedBox> pending_box, Clock& clock)
        : m_box(std::move(pending_box)), m_clock(clock) {}

    const std::shared_ptr<SealedBox>& pending_box() const { return m_box; }
    Clock& clock() const { return m_clock; }
    // Unix ms on the injected clock.
    std::int64_t now_ms() const { return static_cast<std::int64_t>(m_clock.now_ms()); }

    std::optional<PendingFlow> pending() const;
    void set_pending(PendingFlow flow);
    // Removes the pending flow whatever its state.
    void clear_pending();
    std::optional<CompletedMemo> completed() const;
    void set_completed(CompletedMemo memo);

    // When the box's record may be spent (Unix ms on the clock; 0: none
    // known): a record written here is due once its time is over, and a
    // record found at start-up at once.
    void set_sweep_due(std::int64_t at_ms) { m_sweep_due.store(at_ms); }
    // The due time when it has come, cleared; 0 otherwise.
    std::int64_t take_due_sweep();

    // Held by a callback for its whole exchange.
    std::mutex& exchange_lock() { return m_exchange; }
    // Held by a callback from its exchange until its session is in place, so a
    // second delivery of the same link finds that session rather than none.
    std::mutex& callback_lock() { return m_callback; }

private:
    std::mutex m_callback;
    std::shared_ptr<SealedBox> m_box;
    Clock& m_clock;
    mutable std::mutex m_pending_mutex;
    std::optional<PendingFlow> m_pending;
    mutable std::mutex m_completed_mutex;
    std::optional<CompletedMemo> m_completed;
    std::mutex m_exchange;
    std::atomic<std::int64_t> m_sweep_due{0};
};

// n characters of the 66 unreserved characters of RFC 3986, from a
// cryptographically secure source (byte modulo 66).
std::string random_unreserved(std::size_t n);
// base64url without padding of SHA-256(verifier): the S256 challenge.
std::string code_challenge(std::string_view verifier);

// The record in the box, honouring the time limits; never fails (problems are
// logged). A record past its time (a pending flow after 600 s, a completion
// after 300 s) is deleted: nothing can use it any more.
PersistedFlow load_persisted(const PkceFlowState& flow);
// When a sweep is due, reads the box as load_persisted does, so a spent
// record goes, and notes when the record it finds (another process's, or
// one found at start-up) will be due. A sign-in thus leaves no record once
// its time is over, also when no callback ever comes.
void sweep_spent(PkceFlowState& flow);
// Deletes the box file; a failure is logged.
void clear_persisted(const std::shared_ptr<SealedBox>& box);
// True when a flow with exactly this state completed within the last 300 s,
// here or (through the box) in another process.
bool already_exchanged(const PkceFlowState& flow, std::string_view state);
void clear_pending_if_state(PkceFlowState& flow, std::string_view state);
// Records a successful exchange in memory and in the box.
void mark_completed(PkceFlowState& flow, std::string_view state);

struct ExchangeOutcome {
    // Set for a fresh exchange; empty when the flow was already exchanged.
    std::optional<api::TokenResponse> tokens;
    bool already_done() const { return !tokens.has_value(); }
};

// Checks `state` against the pending flow and exchanges `code` at the token
// endpoint with the flow's verifier (30 s deadline). Fails with
// LauncherError::OAuthFlow: NoPendingFlow, StateMismatch, TokenRefused,
// TokenUnreachable or TokenResponseInvalid.
[[nodiscard]] Result<ExchangeOutcome> exchange_code(api::ApiState& api, PkceFlowState& flow, const std::string& code,
                                                    const std::string& state);

}  // namespace tolvan::auth::oauth
