/*
 * Builds the shared state behind the backend calls and implements the in-memory session with its
 * generation count. The state is created only once a pin is configured and the HTTP client could
 * be made; the session store and the cleared hook are installed later, under a lock of their own.
 * Removing a session goes from memory to the store, and the persistence lock keeps two removals
 * from interleaving. The generation lets a late refusal be recognised as being about a session
 * already replaced.
 */
#include "api/api.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace tolvan::api {

ApiIdentity make_identity(std::string version) {
    // Every architecture other than Arm64 is reported as linux-x86_64.
    const bool arm = detect_host_arch().kind == ArchKind::Arm64;
    return ApiIdentity{std::move(version), arm ? "linux-arm64" : "linux-x86_64"};
}

ApiState::ApiState(config::LauncherConfig config, std::shared_ptr<SessionCell> session,
                   std::shared_ptr<net::HttpClient> client, ApiIdentity identity, Clock& clock)
    : m_config(std::move(config)),
      m_session(std::move(session)),
      m_client(std::move(client)),
      m_identity(std::move(identity)),
      m_clock(clock),
      m_skew(clock) {}

Result<std::shared_ptr<ApiState>> ApiState::create(config::LauncherConfig config, std::shared_ptr<SessionCell> session,
                                                   net::ClientConfig client_config, ApiIdentity identity,
                                                   Clock& clock) {
    // One host with a non-empty pin list is enough to pass; an empty list, or hosts that all lack
    // pins, is refused before a client is made.
    bool pinned = false;
    for (const auto& host : client_config.pins) pinned = pinned || !host.spki_sha256_base64.empty();
    if (!pinned) {
        log::error("tolvan_launcher_lib::security::tls_pinning", "tls_pinning: verifier init failed",
                   {{"error", "no SPKI pin configured"}});
        return fail(
            error::internal("api: tls_pinning init failed — refusing to build an HTTP client without SPKI pinning"));
    }
    // Must come before `identity` is moved into the state below. Version "0.1.197" gives
    // "TolvanLauncher/0.1.197".
    client_config.user_agent = "TolvanLauncher/" + identity.version;
    auto client = net::make_curl_client(std::move(client_config), clock);
    if (!client) {
        log::error("tolvan_launcher_lib::security::tls_pinning", "tls_pinning: verifier init failed",
                   {{"error", client.error().display()}});
        return fail(
            error::internal("api: tls_pinning init failed — refusing to build an HTTP client without SPKI pinning"));
    }
    return std::make_shared<ApiState>(std::move(config), std::move(session), std::move(*client), std::move(identity),
                                      clock);
}

void ApiState::set_session_store(std::shared_ptr<SessionStore> store) {
    std::unique_lock lock(m_store_mutex);
    m_store = std::move(store);
}

std::shared_ptr<SessionStore> ApiState::session_store() const {
    std::shared_lock lock(m_store_mutex);
    // The caller gets its own reference, so a store replaced meanwhile stays alive until that
    // caller has finished with it.
    return m_store;
}

void ApiState::set_session_cleared_hook(SessionClearedHook hook) {
    std::unique_lock lock(m_store_mutex);
    m_cleared_hook = std::move(hook);
}

ApiState::SessionClearedHook ApiState::session_cleared_hook() const {
    std::shared_lock lock(m_store_mutex);
    // Returned as a copy so that the caller runs it after this lock is released.
    return m_cleared_hook;
}

// ---- Session cell -----------------------------------------------------------

std::optional<StoredSession> SessionCell::get() const {
    std::shared_lock lock(m_mutex);
    return m_session;
}

bool SessionCell::has() const {
    std::shared_lock lock(m_mutex);
    return m_session.has_value();
}

void SessionCell::set(StoredSession session) {
    std::unique_lock lock(m_mutex);
    m_session = std::move(session);
    // Counted even when the new session equals the old one, and still under the lock, so
    // replacements and takes are numbered in the order they happen.
    m_generation.fetch_add(1);
}

std::optional<StoredSession> SessionCell::take() {
    std::unique_lock lock(m_mutex);
    std::optional<StoredSession> out = std::move(m_session);
    // A moved-from optional still holds a value, so without the reset has() would go on reporting
    // a session.
    m_session.reset();
    m_generation.fetch_add(1);
    return out;
}

std::optional<StoredSession> current_session(const SessionCell& cell) { return cell.get(); }
bool has_session(const SessionCell& cell) { return cell.has(); }
void set_session(SessionCell& cell, StoredSession session) { cell.set(std::move(session)); }

std::optional<std::string> current_access_token(const SessionCell& cell) {
    auto session = cell.get();
    if (!session) return std::nullopt;
    return session->access_token;
}

std::pair<std::optional<StoredSession>, Result<void>> take_session(ApiState& api) {
    // Memory is emptied first: if the store then fails to delete, the session is still gone from
    // memory and the failure is returned beside it. With no store installed the deletion counts as
    // a success.
    auto taken = api.session().take();
    Result<void> deleted{};
    if (auto store = api.session_store()) deleted = store->remove();
    return {std::move(taken), std::move(deleted)};
}

std::pair<std::optional<StoredSession>, Result<void>> take_session_locked(ApiState& api) {
    // take_session takes no persistence lock itself because drop_session_after_invalid_grant calls
    // it with that lock held, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(api.persistence_lock());
    return take_session(api);
}

void drop_session_after_invalid_grant(ApiState& api, std::uint64_t generation) {
    std::string user_id;
    {
        std::lock_guard lock(api.persistence_lock());
        // If the refused session had generation 4 and a sign-in has since made it 5, the newer
        // session stays, and neither the warning nor the hook below runs.
        if (api.session().generation() != generation || !api.session().has()) return;
        auto [taken, deleted] = take_session(api);
        if (taken) user_id = taken->user_id;
        if (!deleted)
            log::warn(kLogTarget, "session refusée : effacement du disque en échec",
                      {{"error", deleted.error().display()}});
    }
    log::warn(kLogTarget, "rafraîchissement refusé (invalid_grant) : session retirée, reconnexion requise");
    // Runs after the block above has released the persistence lock, so the hook may take it. The
    // id is empty if the dropped sign-in was still provisional.
    if (auto hook = api.session_cleared_hook()) hook(user_id);
}

}  // namespace tolvan::api
