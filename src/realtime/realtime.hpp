#pragma once

// The realtime link: one websocket session at a time with the backend's
// realtime server (Pusher protocol 7) while a player is signed in.
//
//   RealtimeService service(context);   // once, at set-up
//   service.start();                     // realtime_start: spawns the loop
//   service.subscribe_public("launcher.vellmoor.stable");
//   service.stop();                      // realtime_stop: returns once the loop ended
//
// The loop waits for a sign-in (2 s polls), fetches the configuration once
// per start, runs sessions one after another and backs off 1, 2, 4, 8, 16 then
// 30 s after failures. A session subscribes the player's private channel (with
// the backend's authorisation) and every public channel of the service's set,
// pings every 25 s, gives up after 60 s without a frame, wakes the update
// checker on "build.published" and forwards application events to the front
// end as "realtime-event". Failures are only logged.
//
// Every public member is thread-safe. Waits go through the context's Clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "core/rt.hpp"
#include "net/http_client.hpp"

namespace tolvan::api {
class ApiState;
}

namespace tolvan::realtime {

inline constexpr std::string_view kLogTarget = "tolvan_launcher_lib::realtime";
inline constexpr std::string_view kEventName = "realtime-event";
inline constexpr std::string_view kAnnouncements = "launcher.announcements";

inline constexpr std::chrono::seconds kSignInPoll{2};
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{30'000};
inline constexpr std::chrono::seconds kConnectDeadline{15};  // TCP, TLS and upgrade together
inline constexpr std::chrono::seconds kWriteDeadline{15};
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
inline constexpr std::chrono::seconds kHandshakeReadLimit{5};
inline constexpr std::chrono::seconds kPingInterval{25};
inline constexpr std::chrono::seconds kIdleLimit{60};
// A session that the server ends cleanly sooner than this after connecting
// counts as a failure, so a server that accepts and hangs up at once is not
// reconnected in a tight loop.
inline constexpr std::chrono::seconds kShortSession{5};
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
// Frames read but not yet handled by the session; beyond either bound the
// reader drops frames (counted and logged) rather than grow without end.
inline constexpr std::size_t kMaxQueuedFrames = 1000;
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

// ---- Configuration (GET /api/v1/realtime/config) ----------------------------

struct ReverbChannels {
    std::string user;
};

struct ReverbConfig {
    std::string driver;
    std::string key;
    std::string host;
    std::uint16_t port = 0;
    std::string scheme;
    std::string auth_endpoint;
    ReverbChannels channels;
};

// Reads the configuration answer: the member "data" when the answer is an
// object that has one, else the whole answer. Strict: duplicate members,
// missing required members and ill-typed values are Json errors.
[[nodiscard]] Result<ReverbConfig> read_config_text(std::string_view text);

// ---- Protocol ----------------------------------------------------------------

struct PusherEnvelope {
    std::string event;
    std::optional<std::string> channel;
    // The data as JSON text. Servers send it either as a string holding JSON
    // text or, for pusher:pong, pusher:error and subscription errors, as a JSON
    // object; both end up here as text.
    std::optional<std::string> data;
};

// A server frame; a Json error when it is not a valid envelope (data that is
// not a string, an object or null, a duplicate member, not an object).
[[nodiscard]] Result<PusherEnvelope> parse_envelope(std::string_view text);

// The code and message of a pusher:error (either may be missing).
struct PusherError {
    std::optional<int> code;
    std::string message;
};
PusherError pusher_error_from(const std::optional<std::string>& data);

// What a Pusher error or close code asks of the client.
enum class Reconnect : std::uint8_t {
    Backoff,      // no code: the usual back-off
    NewSettings,  // 4000-4099: not with the same settings (the configuration is fetched again)
    Pause,        // 4100-4199: after a pause
    AtOnce,       // 4200-4299: at once
};
Reconnect reconnect_for(std::optional<int> code);
// The member socket_id (string) of the connection data; Network
// "connection_established: no socket_id" otherwise.
[[nodiscard]] Result<std::string> socket_id_from(const std::optional<nlohmann::json>& data);
// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper case).
std::string form_encode(std::string_view text);
// The member auth (string) of the authorisation answer; Network
// "broadcasting/auth: missing 'auth' field" otherwise.
[[nodiscard]] Result<std::string> auth_from_reply(const std::optional<nlohmann::json>& reply);

struct WebsocketUrl {
    bool secure = true;
    std::string host;
    std::uint16_t port = 443;
    std::string authority;  // host, or host:port when not the default
    std::string target;     // "/app/<key>?protocol=7&client=launcher&version=<v>"
    std::string text() const { return (secure ? "wss://" : "ws://") + authority + target; }
};
WebsocketUrl websocket_url(const ReverbConfig& config, std::string_view version);

std::string private_subscribe_frame(std::string_view auth, std::string_view channel);
std::string public_subscribe_frame(std::string_view channel);
std::string ping_frame();

// ---- Subscribe queue ---------------------------------------------------------

// Unbounded first-in first-out queue of public channel names: any number of
// senders, one receiver. A send fails once the receiver is closed.
class SubscribeQueue {
public:
    [[nodiscard]] bool send(std::string name);
    std::optional<std::string> try_receive();
    bool has_items() const;
    void close_receiver();
    // Called after every successful send, with no lock held (wakes the session).
    void set_listener(std::function<void()> listener);

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_items;
    bool m_receiver_closed = false;
    std::function<void()> m_listener;
};

// The public channel names every session subscribes to; names are only added.
class ChannelSet {
public:
    explicit ChannelSet(std::set<std::string> initial) : m_names(std::move(initial)) {}
    // False when the name was already there.
    bool add(const std::string& name);
    std::vector<std::string> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_names;
};

// ---- Service -----------------------------------------------------------------

// Where the websocket connects and whom it trusts: the HTTP client's roots,
// the service hosts' pins, and the demo's "host:port:address" entries (matched
// by host name, since the realtime server has a port of its own).
struct Trust {
    std::string extra_ca_pem;
    std::vector<net::PinnedHost> pins;
    std::vector<std::string> resolve;
    // Turns a host name into addresses (blocking; run on a thread of its own
    // that nothing waits for). Empty: the system's resolver.
    std::function<Result<std::vector<std::string>>(const std::string& host)> lookup;
};

struct Context {
    std::shared_ptr<api::ApiState> api;
    EventSink* events = nullptr;
    // Wakes the update checker; empty when no checker is registered.
    std::function<void()> wake_update_checker;
    Clock* clock = nullptr;
    std::string version;     // the launcher's version text
    std::string origin;      // sent as Origin
    std::string user_agent;  // sent as User-Agent
    Trust trust;
};

class RealtimeService {
public:
    explicit RealtimeService(Context context);
    ~RealtimeService();
    RealtimeService(const RealtimeService&) = delete;
    RealtimeService& operator=(const RealtimeService&) = delete;

    void start();
    void stop();
    void subscribe_public(const std::string& name);

    std::optional<ReverbConfig> cached_config() const;

    struct ConfigCell {
        std::mutex mutex;
        std::optional<ReverbConfig> config;
    };

private:
    std::shared_ptr<const Context> m_context;
    std::shared_ptr<ConfigCell> m_config;
    std::shared_ptr<ChannelSet> m_channels;
    std::mutex m_run_mutex;  // the run control
    std::optional<rt::Task> m_loop;
    std::mutex m_subscribe_mutex;
    std::shared_ptr<SubscribeQueue> m_subscribe_tx;
};

struct SessionEnd {
    Result<void> outcome;  // success when the server closed the link
    Reconnect reconnect = Reconnect::Backoff;
    bool stayed_up = false;  // the session was live for kShortSession or longer
};

// One session. Exposed for tests.
[[nodiscard]] SessionEnd run_session(const Context& context, const ReverbConfig& config, const ChannelSet& channels,
                                     SubscribeQueue& queue, bool reconnect, std::stop_token stop);

}  // namespace tolvan::realtime
