#pragma once

// The backend's side of the realtime link, mounted on a FakeBackend:
//   GET  /api/v1/realtime/config    the configuration, in a "data" envelope
//   POST /api/v1/broadcasting/auth  the private channel authorisation (form
//                                    body socket_id, channel_name); only the
//                                    signed-in player's own channel is granted,
//                                    and only for a socket id digits.digits
//   POST /api/v1/me/presence        stores the posted status (or keeps the
//                                    last one) and answers {"status": ...}
// Every route refuses a request without a valid bearer token (401), as the
// real backend does. Mount before the backend starts.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"
#include "fake_pusher/fake_pusher.hpp"

namespace tolvan::fake {

inline constexpr std::string_view kChannelAuthPath = "/api/v1/broadcasting/auth";

struct RealtimeEndpoint {
    std::string host;  // as handed out in the configuration
    int port = 0;
    std::string scheme;  // "https" (wss) or "http" (ws)
};

class RealtimeRoutes {
public:
    // `endpoint` may be filled in after mounting, once the pusher listens.
    RealtimeRoutes(const FakePusher::Options& pusher, RealtimeEndpoint endpoint);
    void mount(FakeBackend& backend);
    void set_endpoint(RealtimeEndpoint endpoint);

    // The private channel of a player.
    static std::string user_channel(const std::string& user_id) { return "private-user." + user_id; }

    // Told (user id, stored status, posted presence details) after each
    // presence post, as the backend then tells the player's other clients.
    // Set before the backend starts.
    using PresenceHook = std::function<void(const std::string&, const std::string&, const nlohmann::json&)>;
    void on_presence(PresenceHook hook) { m_on_presence = std::move(hook); }

    // Presence bodies received, in order, and the stored status per player.
    std::vector<nlohmann::json> presence_posts() const;
    std::string status_of(const std::string& user_id) const;

private:
    std::string m_key;
    std::string m_secret;
    mutable std::mutex m_mutex;
    RealtimeEndpoint m_endpoint;
    std::vector<nlohmann::json> m_posts;
    std::map<std::string, std::string> m_status;
    PresenceHook m_on_presence;
};

}  // namespace tolvan::fake
