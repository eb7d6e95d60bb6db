#pragma once

// The social mod's session: the game's social mod cannot sign in by itself,
// so every launch mints a short-lived mod token for the player and writes it,
// with the player's identity and the API root, to `config/tolvan/session.json`
// in the game's folder, where the mod reads it. While the game runs a refresh
// task mints a new token before the old one expires and rewrites the file.
// Everything here is best-effort: a failure is logged, never reported; the
// game then runs without a session (or keeps the previous file).
//
//   auto mods = social::ModSessions::create(request, api_root, clock, is_running, tasks);
//   auto minted = mods->mint(game_dir, tenant, player_uuid);   // before the game starts
//   if (minted) mods->start_refresh(tenant, player_uuid, game_dir, *minted);   // once it runs
//
// Thread-safe. The refresh tasks belong to the task group given at creation,
// which must be stopped (joined) before the clock goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/recent_tokens.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"

namespace tolvan::social {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::social";
inline constexpr std::string_view kModTokenPath = "/api/v1/launcher/mod-token";
// How often the refresh task looks at its deadline.
inline constexpr std::chrono::seconds kRefreshTick{60};
// Renew this long before the token expires, but never sooner than one tick.
inline constexpr std::chrono::seconds kExpiryMargin{1800};
// An answer without a usable expiry is renewed after four hours.
inline constexpr std::chrono::seconds kNoExpiryDelay{14400};
// After a failed renewal.
inline constexpr std::chrono::seconds kRetryDelay{300};

// The mint answer, read from its `data` member when present (as an object, or
// an array of the five values in this order).
struct ModTokenResponse {
    std::string token;
    std::string user_id;
    std::optional<std::string> handle;
    std::optional<std::string> expires_at;
    std::optional<std::string> base_url;
};
[[nodiscard]] Result<ModTokenResponse> parse_mod_token_response(const nlohmann::json& answer);

// `<game_dir>/config/tolvan/session.json`.
fs::path session_file_path(const fs::path& game_dir);
// The file's compact JSON: base_url (the answer's, else `default_base_url`),
// handle (or null), token, user_id; no trailing line feed.
std::string session_file_text(const ModTokenResponse& response, std::string_view default_base_url);

// When the next renewal is due: max(expiry − now − 1800 s, 60 s) in whole
// seconds, or 14400 s without an expiry.
std::chrono::seconds refresh_delay(std::optional<Clock::SystemTime> expires_at, Clock::SystemTime now);
Clock::Instant next_refresh_deadline(const Clock& clock, std::optional<Clock::SystemTime> expires_at);

struct MintedModSession {
    fs::path path;
    std::optional<Clock::SystemTime> expires_at;
};

// One authenticated backend request: method, path under /api/v1/, JSON body.
using Request =
    std::function<Result<nlohmann::json>(std::string_view method, std::string_view path, const nlohmann::json& body)>;
// Whether the tenant's game is still in the running-games registry.
using IsRunning = std::function<bool(const std::string& tenant)>;

class ModSessions : public std::enable_shared_from_this<ModSessions> {
public:
    // `api_root`: written as base_url when the answer names none. Without
    // `is_running` a refresh task behaves as if the game still ran (it ends
    // when the task group stops).
    static std::shared_ptr<ModSessions> create(Request request, std::string api_root, Clock& clock,
                                               IsRunning is_running, rt::TaskGroup& tasks);

    // Mints a token for the game about to start and writes the session file.
    // Nothing when any step failed (each failure is logged).
    std::optional<MintedModSession> mint(const fs::path& game_dir, const std::string& tenant,
                                         const std::string& runtime_id);

    // Starts the game's refresh task: every 60 s it ends when the game has
    // left the registry, or renews the token when its deadline has come.
    void start_refresh(const std::string& tenant, const std::string& runtime_id, const fs::path& game_dir,
                       const MintedModSession& first);

    // Every mod token minted in this run (the most recent few): crash reports mask them.
    std::vector<std::string> tokens() const { return m_tokens.all(); }
    // Refresh tasks still running.
    int running_refreshes() const { return m_running.load(); }
    // Ticks the refresh tasks have looked at so far (lets a caller follow the schedule).
    std::uint64_t refresh_ticks() const { return m_ticks.load(); }

private:
    ModSessions(Request request, std::string api_root, Clock& clock, IsRunning is_running, rt::TaskGroup& tasks);
    void refresh_loop(const std::string& tenant, const std::string& runtime_id, const fs::path& game_dir,
                      std::optional<Clock::SystemTime> first_expiry, std::stop_token stop);

    Request m_request;
    std::string m_api_root;
    Clock& m_clock;
    IsRunning m_is_running;
    rt::TaskGroup& m_tasks;
    RecentTokens m_tokens;
    std::atomic<int> m_running{0};
    std::atomic<std::uint64_t> m_ticks{0};
};

}  // namespace tolvan::social
