#pragma once

// What the local Discord client shows of the player: "Dans le launcher", or
// "En jeu" with the server and, for a joinable server, a "Rejoindre" button
// opening an invitation made by the backend. It follows the backend's answer
// to the last presence post and the player's privacy settings.
//
//   auto rp = std::make_shared<DiscordRpState>(request, settings, clock);
//   rp->start(presence->replies());      // one loop for the program's life
//   rp->set_enabled(false);              // discord_rp_set_enabled

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "discord/ipc_client.hpp"

namespace tolvan::discord {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::discord_rp";
inline constexpr std::string_view kPrivacyPath = "/api/v1/me/privacy";
inline constexpr std::string_view kInvitesPath = "/api/v1/social/invites";
inline constexpr std::chrono::seconds kCycle{60};
inline constexpr std::chrono::seconds kRetry{15};
inline constexpr std::int64_t kInviteMargin = 301;

struct Settings {
    std::string application_id;  // 19 decimal digits
    std::string server_domain;   // the first tenant's game servers live under it
    std::string launcher_asset = "in_launcher";
    std::string game_asset = "in_game";
};

struct Privacy {
    std::string joinable_by = "friends";
    bool discord_rich_presence = true;
    bool operator==(const Privacy&) const = default;
};
Privacy parse_privacy(const nlohmann::json& answer);

struct JoinInvite {
    std::string target_server;
    std::string url;
    std::int64_t expires_at = 0;
};

struct Activity {
    std::string details;
    std::optional<std::string> state;
    std::optional<std::string> tenant;
    std::optional<std::string> tenant_name;
    std::optional<std::string> small_text;
    std::optional<std::string> button_label;
    std::optional<std::string> button_url;
    std::string kind_key;
    std::int64_t start = 0;
    bool operator==(const Activity&) const = default;
};
// The SET_ACTIVITY activity object.
nlohmann::json activity_to_json(const Activity& activity, const Settings& settings);

std::string tenant_display_name(std::string_view slug);
std::optional<std::string> server_display_name(std::string_view host, std::string_view server_domain);
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// What one cycle read from the backend's presence answer.
struct PresenceView {
    std::string status = "online";
    std::optional<std::string> kind;
    std::optional<std::string> tenant;
    std::optional<std::string> server_name;
    std::optional<std::string> channel;
    std::optional<std::string> joined_at;
    bool joinable = false;
};
// None when the answer holds neither status nor presence (or is absent/null).
std::optional<PresenceView> read_presence(const std::optional<nlohmann::json>& answer);
bool wants_invite(const PresenceView& view, const Privacy& privacy);
Activity build_activity(const PresenceView& view, const std::optional<std::string>& invite_url, std::int64_t started_at,
                        std::string_view server_domain);

// One authenticated backend call: method, path, optional JSON body.
using Request = std::function<Result<nlohmann::json>(std::string_view method, std::string_view path,
                                                     const std::optional<nlohmann::json>&)>;
// Makes a connected IPC client (default: discord-ipc-0..9 in the socket folder).
using Connector = std::function<Result<std::unique_ptr<IpcClient>>(const std::string& application_id)>;

class DiscordRpState {
public:
    DiscordRpState(Request request, Settings settings, Clock& clock, Connector connect = {});
    ~DiscordRpState();

    // Starts the loop once (later calls do nothing); each cycle reads the
    // latest presence answer from `latest`; wake() ends a wait early.
    void start(std::function<std::optional<nlohmann::json>()> latest);
    void stop();
    // Ends the current wait at once (presence answer, preference change).
    void wake() { m_wake.notify(); }

    // PATCH the preference; on success store it and wake the loop. A backend
    // failure leaves the stored preference as it was.
    [[nodiscard]] Result<void> set_enabled(bool enabled);

    // One cycle; returns how long to wait before the next.
    std::chrono::seconds cycle(const std::optional<nlohmann::json>& answer);

    Privacy privacy() const;
    std::optional<JoinInvite> invite() const;
    std::int64_t started_at() const { return m_started_at; }

private:
    void refresh_privacy();
    std::optional<std::string> invite_url(const PresenceView& view);
    Result<void> set_activity(const std::optional<Activity>& activity, bool connect_if_needed);

    Request m_request;
    Settings m_settings;
    Clock& m_clock;
    Connector m_connect;
    std::int64_t m_started_at;

    std::mutex m_ipc_mutex;
    std::unique_ptr<IpcClient> m_ipc;
    mutable std::mutex m_mutex;
    Privacy m_privacy;
    std::optional<JoinInvite> m_invite;
    std::optional<Clock::Instant> m_last_privacy_read;
    rt::Notify m_wake;
    std::mutex m_loop_mutex;
    rt::Task m_loop;
};

}  // namespace tolvan::discord
