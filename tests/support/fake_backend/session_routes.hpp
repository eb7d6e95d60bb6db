#pragma once

// The game-session side of the fake backend, with what it received on record:
//   POST /api/v1/sessions                        {"profile_id"} -> 201 {"data":{id, uuid, profile}}
//   POST /api/v1/sessions/{id}/handshake         -> {"data":{"handshake_token"}}
//   POST /api/v1/sessions/{id}/event             a heartbeat (or other event) body
//   POST /api/v1/sessions/{id}/invalidate        the end of the session
// Every route needs the player's bearer; a session of another player, or one
// never created, answers 404. Mounted by FakeBackend; thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tolvan::fake {

class OAuthServer;

struct SessionRecord {
    std::string id;
    std::string user_id;
    std::string profile_id;
    bool handshake = false;
    // Bodies of POST .../event in arrival order; heartbeats have kind "heartbeat".
    std::vector<nlohmann::json> events;
    bool invalidated = false;
    nlohmann::json invalidate_body;
    int heartbeats() const;
};

class SessionRoutes {
public:
    void mount(httplib::Server& server, const OAuthServer& oauth);

    std::vector<SessionRecord> sessions() const;
    std::optional<SessionRecord> session(std::string_view id) const;
    // Every session as JSON (the devserver's GET /dev/sessions).
    nlohmann::json to_json() const;

private:
    mutable std::mutex m_mutex;
    std::vector<SessionRecord> m_sessions;
    int m_serial = 0;
};

// A stable, well-formed UUID per profile (the game shows it, nothing checks it).
std::string player_uuid(const std::string& profile_id);

}  // namespace tolvan::fake
