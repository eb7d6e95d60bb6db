#pragma once

// The one door to the backend. `ApiState` holds the pinned HTTP client, the
// in-memory sign-in session, the clock-skew guard and the token-refresh gate.
// Every call to the REST interface goes through the functions below:
//
//   auto me = api::request(state, "GET", "/api/v1/me");          // JSON or error
//   auto raw = api::request_raw(state, "POST", "/api/v1/x", body); // any status
//
// They prefix the configured base URL, add the launcher headers and the bearer
// token (only towards the configured https service), choose the deadline by
// body size (30 s, or 600 s above 64 KiB), refuse to send while the clock-skew
// guard suspends requests, and refresh the access token once after a 401 that
// concerns it. All functions block on the calling thread and may be called
// from any thread at once. Nothing here logs a token.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/clock_skew.hpp"
#include "config/launcher_config.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace tolvan::api {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::api";
inline constexpr std::size_t kLargeBody = 65'536;
inline constexpr std::chrono::seconds kSmallBodyTimeout{30};
inline constexpr std::chrono::seconds kLargeBodyTimeout{600};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kTokenTimeout{30};

// ---- Session -----------------------------------------------------------------

struct StoredSession {
    std::string user_id;  // empty while the sign-in is provisional
    std::string handle;
    std::string name;
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // Unix ms
    std::vector<std::string> scopes;
    std::string access_token_jti;
    bool operator==(const StoredSession&) const = default;
};

// The in-memory session and its generation, increased by every replacement
// and every take (even of nothing). Thread-safe.
class SessionCell {
public:
    std::optional<StoredSession> get() const;
    bool has() const;
    std::uint64_t generation() const { return m_generation.load(); }
    void set(StoredSession session);
    std::optional<StoredSession> take();

private:
    mutable std::shared_mutex m_mutex;
    std::optional<StoredSession> m_session;
    std::atomic<std::uint64_t> m_generation{0};
};

// Where the session persists (the encrypted box "session"; see auth/).
class SessionStore {
public:
    virtual ~SessionStore() = default;
    [[nodiscard]] virtual Result<void> persist(const StoredSession& session) = 0;
    // Deletes the persisted copy; nothing there is no failure.
    [[nodiscard]] virtual Result<void> remove() = 0;
    // Whether a session could be persisted now (nothing of it is written).
    [[nodiscard]] virtual Result<void> check_writable() { return {}; }
};

// ---- State -------------------------------------------------------------------

// What the launcher headers and the user agent say.
struct ApiIdentity {
    std::string version;   // "0.1.197"
    std::string platform;  // "linux-x86_64" or "linux-arm64"
};
// The identity of this build on this host.
ApiIdentity make_identity(std::string version);

// The refresh rate limiter (see refresh_session).
struct RefreshGate {
    std::deque<Clock::Instant> recent;
    std::optional<Clock::Instant> cooldown_until;
    std::optional<LauncherError> last_failure;
    std::uint64_t failures = 0;
    bool cap_logged = false;
};

class ApiState {
public:
    // Uses `client` for every request; `client` must verify pins (see create).
    ApiState(config::LauncherConfig config, std::shared_ptr<SessionCell> session,
             std::shared_ptr<net::HttpClient> client, ApiIdentity identity, Clock& clock);

    // Builds the pinned libcurl client ("TolvanLauncher/<version>", TLS 1.2+,
    // the given roots, pins and resolve entries) and the state. Refuses, with
    // an ERROR logged, when no pin is configured: there is no unpinned client.
    [[nodiscard]] static Result<std::shared_ptr<ApiState>> create(config::LauncherConfig config,
                                                                  std::shared_ptr<SessionCell> session,
                                                                  net::ClientConfig client_config, ApiIdentity identity,
                                                                  Clock& clock);

    const config::LauncherConfig& config() const { return m_config; }
    const ApiIdentity& identity() const { return m_identity; }
    std::shared_ptr<net::HttpClient> client() const { return m_client; }
    SessionCell& session() { return *m_session; }
    std::shared_ptr<SessionCell> session_cell() const { return m_session; }
    clock_skew::ClockSkewState& skew() { return m_skew; }
    Clock& clock() const { return m_clock; }

    // Installed by the set-up; absent until then.
    void set_session_store(std::shared_ptr<SessionStore> store);
    std::shared_ptr<SessionStore> session_store() const;
    // Run (with no lock held) after a session was dropped for invalid_grant,
    // with the account of the session dropped.
    using SessionClearedHook = std::function<void(const std::string& user_id)>;
    void set_session_cleared_hook(SessionClearedHook hook);
    SessionClearedHook session_cleared_hook() const;

    // Lock order: refresh lock, then gate mutex / persistence lock, then the
    // session cell's own lock.
    std::mutex& refresh_lock() { return m_refresh_lock; }
    std::mutex& persistence_lock() { return m_persistence_lock; }
    std::mutex& gate_mutex() { return m_gate_mutex; }
    RefreshGate& gate() { return m_gate; }
    // Whether the session in memory is newer than the store's copy (a
    // refreshed session whose write failed); under the persistence lock.
    bool& session_unsaved() { return m_session_unsaved; }

private:
    config::LauncherConfig m_config;
    std::shared_ptr<SessionCell> m_session;
    std::shared_ptr<net::HttpClient> m_client;
    ApiIdentity m_identity;
    Clock& m_clock;
    clock_skew::ClockSkewState m_skew;

    mutable std::shared_mutex m_store_mutex;
    std::shared_ptr<SessionStore> m_store;
    SessionClearedHook m_cleared_hook;

    std::mutex m_refresh_lock;
    std::mutex m_gate_mutex;
    RefreshGate m_gate;
    std::mutex m_persistence_lock;
    bool m_session_unsaved = false;
};

// ---- Sending (one request each) ---------------------------------------------

std::optional<std::string> current_access_token(const SessionCell& cell);

// `base_url` without trailing "/" followed by `path` as given.
std::string api_url(std::string_view base_url, std::string_view path);

// Exactly one request. Fails with ClockSkew while suspended (nothing sent),
// Network "méthode HTTP invalide: <m>" for a bad method, Transport when the
// request cannot be sent or read, Cancelled once `stop` is requested. Any
// status is an answer.
[[nodiscard]] Result<net::Response> send_with_body(ApiState& api, std::string_view method, std::string_view path,
                                                   const net::Headers& extra_headers, std::string body,
                                                   std::string_view content_type, std::optional<std::string> bearer,
                                                   std::stop_token stop = {});
// JSON body (none: empty body) with the current access token.
[[nodiscard]] Result<net::Response> send_json(ApiState& api, std::string_view method, std::string_view path,
                                              const std::optional<nlohmann::json>& value,
                                              const net::Headers& extra_headers = {});
// Raw body with the current access token; no 401 handling.
[[nodiscard]] Result<net::Response> send_raw(ApiState& api, std::string_view method, std::string_view path,
                                             std::string body, std::string_view content_type,
                                             std::stop_token stop = {});

// ---- Answers -----------------------------------------------------------------

struct RawApiResponse {
    std::uint16_t status = 0;
    std::string body_text;  // UTF-8, invalid sequences replaced
    // {"status", "ok", "body_text"}
    nlohmann::ordered_json to_json() const;
};

using BufferedResponse = net::Response;

// 2xx: the body as JSON (empty: null; not JSON: Json error). Otherwise an Http
// error (reason, Retry-After, support code) or AccountBanned.
[[nodiscard]] Result<nlohmann::ordered_json> parse_json_response(const net::Response& response);
// Any status; logs a warning with a support code for non-2xx.
[[nodiscard]] RawApiResponse finish_raw_response(const net::Response& response);

std::optional<std::string> error_code_of(std::string_view body);
bool is_non_token_401(std::string_view body);
std::optional<HttpReason> outdated_kind(std::uint16_t status, std::string_view body);
std::optional<HttpReason> is_missing_launcher_permission(std::uint16_t status, std::string_view body);
std::optional<LauncherError> outdated_401(const net::Response& response);
LauncherError non_token_401_error(std::string_view body, std::string_view path);
std::optional<std::string> error_field_string(const nlohmann::json& value, std::string_view name);

// ---- Authenticated calls (one refresh and one resend after a token 401) ------

[[nodiscard]] Result<nlohmann::ordered_json> request(ApiState& api, std::string_view method, std::string_view path,
                                                     const std::optional<nlohmann::json>& value = std::nullopt);
[[nodiscard]] Result<RawApiResponse> request_raw(ApiState& api, std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& value = std::nullopt);

// ---- Session operations --------------------------------------------------------

std::optional<StoredSession> current_session(const SessionCell& cell);
bool has_session(const SessionCell& cell);
void set_session(SessionCell& cell, StoredSession session);
// Takes the session from memory and deletes its persisted copy.
std::pair<std::optional<StoredSession>, Result<void>> take_session(ApiState& api);
// The same under the persistence lock (sign-out).
std::pair<std::optional<StoredSession>, Result<void>> take_session_locked(ApiState& api);
// Removes the session only if the generation is still `generation`.
void drop_session_after_invalid_grant(ApiState& api, std::uint64_t generation);

// ---- Token refresh ------------------------------------------------------------

// One refresh at a time; callers that waited reuse its outcome. At most 5
// token requests per 60 s and a cool-down after a 429 (synthetic 429 errors).
// True: a session newer than the failed one is in place (resend). False: no
// session (sign in again).
[[nodiscard]] Result<bool> refresh_session(ApiState& api);
// Writes the session that a refresh kept in memory only (its store could not
// be written then). True once nothing is left unsaved; false while the store
// still refuses (then nothing is logged again).
bool save_unsaved_session(ApiState& api);

// What a caller saw before it sent the request that was refused: a refresh
// that completed (or failed) after this point answers it without a new token
// request. request()/request_raw() take one before sending, so a 401 that
// arrives after another caller's refresh never starts a second one.
struct RefreshTicket {
    std::uint64_t generation = 0;
    std::uint64_t failures = 0;
};
RefreshTicket refresh_ticket(ApiState& api);
[[nodiscard]] Result<bool> refresh_session(ApiState& api, RefreshTicket seen);

}  // namespace tolvan::api
