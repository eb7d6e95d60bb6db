#pragma once

// The player's presence: what the launcher tells the backend (POST
// /api/v1/me/presence) at once whenever it changes and every 30 s while the
// realtime service runs, and the idle watcher that sets "away" after 5 min
// and "offline" after 20 min without input, and "online" again afterwards,
// but only over a status it set itself or "online".
//
//   auto presence = PresenceState::create(post, idle, clock, tasks);
//   presence->start();                      // realtime_start: heartbeat + idle watcher
//   presence->set_and_push(payload);        // presence_set_status, game launch, game end
//   presence->stop();                       // realtime_stop: both loops, one "offline" post
//
// Every backend answer is published on `replies()` (the Discord service
// listens there). Thread-safe; the loops run in the owner's task group, which
// must outlive the clock and the poster's captures' use: stopping the group
// ends both loops at once, as stop() does.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "platform/idle_time.hpp"

namespace tolvan::presence {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::presence";
inline constexpr std::string_view kIdleTarget = "tolvan_launcher_lib::presence::idle";
inline constexpr std::string_view kPresencePath = "/api/v1/me/presence";
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
inline constexpr std::chrono::seconds kIdleCycle{30};
inline constexpr std::uint64_t kAwayAfter = 300;
inline constexpr std::uint64_t kOfflineAfter = 1200;

struct PresenceDetails {
    std::optional<std::string> kind;
    std::optional<std::string> tenant;
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_username;
    std::optional<nlohmann::json> game_session;
    bool operator==(const PresenceDetails&) const = default;
};

struct PresencePayload {
    std::optional<std::string> status;
    std::optional<PresenceDetails> presence;
    std::string origin = "launcher";
    bool operator==(const PresencePayload&) const = default;
};

std::string default_origin();
PresencePayload in_launcher_payload();
// Members sorted by key; absent members left out, never null.
[[nodiscard]] Result<nlohmann::json> payload_to_json(const PresencePayload& payload);
// The front end's payload: status and presence optional (null: none), origin
// "launcher" when absent, unknown members ignored, a repeated member refused.
[[nodiscard]] Result<PresencePayload> decode_payload(const json::Value& value);
// Details given as JSON by the game launch and the re-attach.
PresenceDetails details_from_json(const nlohmann::ordered_json& details);

// What the idle watcher set by itself.
enum class AutoStatus : std::uint8_t { None = 0, Away = 1, Offline = 2 };

struct IdleDecision {
    std::optional<std::string> apply;  // the status to post, if any
    AutoStatus mode;                   // the mode afterwards
};
// The watcher's table: mode, the backend's current status and the idle time.
IdleDecision decide(AutoStatus mode, std::string_view current_status, std::uint64_t idle_seconds);

// One presence post: the backend's JSON answer or the failure.
using Poster = std::function<Result<nlohmann::json>(const nlohmann::json& body)>;

class PresenceState : public std::enable_shared_from_this<PresenceState> {
public:
    static std::shared_ptr<PresenceState> create(Poster post, std::shared_ptr<platform::IdleTime> idle, Clock& clock,
                                                 rt::TaskGroup& tasks);

    // Starts the heartbeat loop, then the idle watcher, unless the heartbeat
    // loop already runs (then nothing is started).
    void start();
    // Stops both loops (without waiting), resets the automatic mode and posts
    // {"origin":"launcher","status":"offline"} once, unpublished.
    void stop();
    // Makes `payload` (origin forced to "launcher") the current one, ends any
    // automatic status, posts at once and publishes the answer (null when the
    // post failed). Never fails.
    nlohmann::json set_and_push(PresencePayload payload);

    // One post of the current payload, the override's details in place of its
    // own; none when it failed (logged).
    std::optional<nlohmann::json> heartbeat();
    void publish_reply(const nlohmann::json& answer);
    // One cycle of the idle watcher: measure, then decide and post.
    void idle_cycle();

    void set_override(std::optional<PresenceDetails> details);
    std::optional<PresenceDetails> presence_override() const;
    PresencePayload payload() const;
    std::optional<std::string> last_server_status() const;
    AutoStatus auto_status() const;
    void set_auto_status(AutoStatus mode);
    std::uint64_t idle_seconds() const { return m_idle_seconds.load(); }
    // The last answer; the version moves with every publication.
    rt::Watch<std::optional<nlohmann::json>>& replies() { return m_replies; }
    // Whether a publication reaches anyone (the Discord service subscribes).
    void set_reply_listener(bool present) { m_reply_listener = present; }
    // Called after each publication (the listener's wake-up). Set once at set-up.
    void set_reply_hook(std::function<void()> hook) { m_reply_hook = std::move(hook); }

    PresenceState(Poster post, std::shared_ptr<platform::IdleTime> idle, Clock& clock, rt::TaskGroup& tasks);

private:
    using Loop = void (PresenceState::*)(std::stop_token);
    void spawn_loop(std::string name, const std::stop_source& own, Loop loop);
    void heartbeat_loop(std::stop_token stop);
    void idle_watcher(std::stop_token stop);
    void apply_auto_status(const std::string& status);

    Poster m_post;
    std::shared_ptr<platform::IdleTime> m_idle;
    Clock& m_clock;
    rt::TaskGroup& m_tasks;

    mutable std::mutex m_payload_mutex;
    PresencePayload m_payload = in_launcher_payload();
    mutable std::mutex m_override_mutex;
    std::optional<PresenceDetails> m_override;
    mutable std::mutex m_auto_mutex;  // held across an automatic post
    AutoStatus m_auto = AutoStatus::None;
    std::atomic<std::uint64_t> m_idle_seconds{0};
    mutable std::mutex m_status_mutex;
    std::optional<std::string> m_last_status;
    rt::Watch<std::optional<nlohmann::json>> m_replies;
    std::atomic<bool> m_reply_listener{false};
    std::function<void()> m_reply_hook;
    std::mutex m_heartbeat_slot;
    std::optional<std::stop_source> m_heartbeat_stop;
    std::mutex m_idle_slot;
    std::optional<std::stop_source> m_idle_stop;
};

}  // namespace tolvan::presence
