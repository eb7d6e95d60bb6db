/*
 * Turns a backend answer into a session file on disk and keeps that file renewed from a background
 * task. `mint` sends the request, decodes the answer, remembers the token and writes the file; it
 * returns a value only once the write has succeeded. The caller passes that value to
 * `start_refresh`, whose loop calls the same `mint` again whenever a deadline has come. Expiries
 * are system times while the loop waits on `Clock::Instant`, so `next_refresh_deadline` turns one
 * into the other. The tasks share the token list and two atomic counters through the `ModSessions`
 * object.
 */
#include "social/mod_session.hpp"

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tolvan::social {

namespace {

Result<ModTokenResponse> decode_response(const json::Value& v) {
    ModTokenResponse r;
    json::Record record(v, "struct ModTokenResponse", json::ArrayForm::Accepted);
    // Keep this order: the array form of the answer is read by position, so moving a field here
    // changes which value it receives.
    record.required("token", r.token)
        .required("user_id", r.user_id)
        .optional("handle", r.handle)
        .optional("expires_at", r.expires_at)
        .optional("base_url", r.base_url);
    // The field reads above are chained without a check of their own; a failure comes out here,
    // before `r` is handed on.
    TRY(record.finish());
    return r;
}

// A missing date and an unreadable one both give nothing, so a malformed expiry costs only the
// default renewal delay, not the session.
std::optional<Clock::SystemTime> parse_expiry(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto ms = parse_rfc3339_ms(*text);
    if (!ms) return std::nullopt;
    return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(std::chrono::milliseconds(*ms)));
}

}  // namespace

Result<ModTokenResponse> parse_mod_token_response(const nlohmann::json& answer) {
    // Written back to text so the strict reader judges types and shapes.
    const auto value = TRY(json::parse(json::write(answer)));
    // An array at the top has no members to look up and goes to the decoder whole.
    const json::Value* data = value.is_object() ? value.find("data") : nullptr;
    return decode_response(data ? *data : value);
}

fs::path session_file_path(const fs::path& game_dir) { return game_dir / "config" / "tolvan" / "session.json"; }

std::string session_file_text(const ModTokenResponse& response, std::string_view default_base_url) {
    nlohmann::ordered_json file;
    // Only an absent base_url takes the default; an empty string in the answer is written as it
    // is.
    file["base_url"] = response.base_url ? *response.base_url : std::string(default_base_url);
    file["handle"] = response.handle ? nlohmann::ordered_json(*response.handle) : nlohmann::ordered_json(nullptr);
    file["token"] = response.token;
    file["user_id"] = response.user_id;
    return json::write(file);
}

std::chrono::seconds refresh_delay(std::optional<Clock::SystemTime> expires_at, Clock::SystemTime now) {
    if (!expires_at) return kNoExpiryDelay;
    // With 7200 s left the result is 5400 s. With 1000 s left, or a token already expired, the
    // difference is negative and the one-tick minimum of 60 s applies.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expires_at - now);
    return std::max(left - kExpiryMargin, kRefreshTick);
}

Clock::Instant next_refresh_deadline(const Clock& clock, std::optional<Clock::SystemTime> expires_at) {
    return clock.now() + refresh_delay(expires_at, clock.system_now());
}

std::shared_ptr<ModSessions> ModSessions::create(Request request, std::string api_root, Clock& clock,
                                                 IsRunning is_running, rt::TaskGroup& tasks) {
    // The constructor is private, out of `std::make_shared`'s reach. The object must be owned by a
    // shared_ptr because `start_refresh` calls `shared_from_this`.
    return std::shared_ptr<ModSessions>(
        new ModSessions(std::move(request), std::move(api_root), clock, std::move(is_running), tasks));
}

ModSessions::ModSessions(Request request, std::string api_root, Clock& clock, IsRunning is_running,
                         rt::TaskGroup& tasks)
    : m_request(std::move(request)),
      m_api_root(std::move(api_root)),
      m_clock(clock),
      m_is_running(std::move(is_running)),
      m_tasks(tasks) {}

std::optional<MintedModSession> ModSessions::mint(const fs::path& game_dir, const std::string& tenant,
                                                  const std::string& runtime_id) {
    nlohmann::json body;
    body["runtime_id"] = runtime_id;
    body["tenant"] = tenant;
    // Without a request function the error takes the same path as a refused request.
    auto answer = m_request ? m_request("POST", kModTokenPath, body) : fail(error::internal("no backend client"));
    if (!answer) {
        log::warn(kLogTarget,
                  "social: mod-token mint failed — launching WITHOUT a mod session (TolvanSocialMod will show its "
                  "\"Compte Tolvan non lié\" empty-state). Non-blocking: the backend endpoint may not be deployed yet, "
                  "or the request was rejected (401/expired session/etc).",
                  {{"error", answer.error().display()}, {"tenant", tenant}});
        return std::nullopt;
    }
    auto response = parse_mod_token_response(*answer);
    if (!response) {
        log::warn(kLogTarget, "social: mod-token response parse failed — skipping session.json",
                  {{"error", response.error().display()}});
        return std::nullopt;
    }
    // Fields can be present yet empty. Returning here also keeps an empty string out of the
    // remembered tokens.
    if (response->token.empty() || response->user_id.empty()) {
        log::warn(kLogTarget, "social: mod-token response missing token/user_id — skipping session.json");
        return std::nullopt;
    }
    // Masked in crash reports from now on, even when the file cannot be written:
    // the game may still print it.
    m_tokens.remember(response->token);
    const auto expires_at = parse_expiry(response->expires_at);
    const auto path = session_file_path(game_dir);
    std::error_code ec;
    // The return value is no use as a test: it is also false when the folder already exists. Only
    // `ec` tells a failure.
    fs::create_directories(path.parent_path(), ec);
    auto written = ec ? fail(error::io("create " + path.parent_path().string(), ec))
                      : write_file_atomically(path, session_file_text(*response, m_api_root), FileAccess::OwnerOnly,
                                              Durability::ContentAndName);
    if (!written) {
        log::warn(kLogTarget, "social: session.json write failed — launching without mod session (best-effort)",
                  {{"error", written.error().display()}, {"path", path.string()}});
        return std::nullopt;
    }
    log::info(kLogTarget, "social: session.json written (mod-token minted, config/tolvan/)",
              {{"mod_path", path.string()}, {"tenant", tenant}, {"has_expiry", expires_at.has_value()}});
    return MintedModSession{path, expires_at};
}

void ModSessions::start_refresh(const std::string& tenant, const std::string& runtime_id, const fs::path& game_dir,
                                const MintedModSession& first) {
    // Counted before the spawn, so `running_refreshes` includes the task as soon as this method
    // returns.
    ++m_running;
    // The strings and the path are captured by value since the caller's may be gone when the task
    // runs; `self` keeps the object alive until the task ends.
    m_tasks.spawn("social-refresh", [self = shared_from_this(), tenant, runtime_id, game_dir,
                                     expiry = first.expires_at](std::stop_token stop) {
        // Lowers the count on every way out of the task, an exception included.
        struct Done {
            std::atomic<int>& running;
            ~Done() { --running; }
        } done{self->m_running};
        self->refresh_loop(tenant, runtime_id, game_dir, expiry, stop);
    });
}

void ModSessions::refresh_loop(const std::string& tenant, const std::string& runtime_id, const fs::path& game_dir,
                               std::optional<Clock::SystemTime> first_expiry, std::stop_token stop) {
    auto deadline = next_refresh_deadline(m_clock, first_expiry);
    // Ticks advance from the previous tick, not from the end of the work, so a slow request does
    // not shift the schedule. Deadlines are acted on only at ticks: one due after 90 s is served
    // at the 120 s tick.
    for (auto tick = m_clock.now() + kRefreshTick; m_clock.sleep_until(tick, stop); tick += kRefreshTick) {
        // The destructor counts the tick when the body is left, by `return`, `continue` or its
        // end, so a tick is counted only after its work is done.
        struct Count {
            std::atomic<std::uint64_t>& ticks;
            ~Count() { ++ticks; }
        } counted{m_ticks};
        // Asked before the deadline, so no token is minted for a game found to have ended.
        if (m_is_running && !m_is_running(tenant)) {
            log::debug(kLogTarget, "social: refresh task stopping (game no longer active)", {{"tenant", tenant}});
            return;
        }
        if (m_clock.now() < deadline) continue;
        if (auto minted = mint(game_dir, tenant, runtime_id)) {
            log::info(kLogTarget, "social: session.json refreshed", {{"tenant", tenant}});
            deadline = next_refresh_deadline(m_clock, minted->expires_at);
        } else {
            log::warn(kLogTarget, "social: refresh mint failed — will retry (existing session.json kept as-is)",
                      {{"tenant", tenant}, {"retry_in_secs", kRetryDelay.count()}});
            // Measured from after the failed attempt; the retry comes at the first tick at or past
            // that time.
            deadline = m_clock.now() + kRetryDelay;
        }
    }
}

}  // namespace tolvan::social
