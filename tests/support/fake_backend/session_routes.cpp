/*
 * Registers the HTTP handlers that play the session API and keeps one record per session for tests
 * to read back. Creating a session appends a record owned by the bearer's user; the handshake,
 * event and invalidate actions find it again by id and owner and change it in place. Handlers and
 * readers share the list under one mutex, and readers get copies. The handlers keep `this` and a
 * reference to the OAuth server, so both must outlive the server's requests.
 */
#include "fake_backend/session_routes.hpp"

#include <cstdio>

#include "fake_backend/oauth_server.hpp"

namespace tolvan::fake {
namespace {

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

nlohmann::json record_json(const SessionRecord& s) {
    return {{"id", s.id},
            {"user_id", s.user_id},
            {"profile_id", s.profile_id},
            {"handshake", s.handshake},
            {"heartbeats", s.heartbeats()},
            {"events", s.events},
            {"invalidated", s.invalidated},
            {"invalidate_body", s.invalidate_body}};
}

}  // namespace

int SessionRecord::heartbeats() const {
    int n = 0;
    // is_object() is tested first because value() throws on anything else, and the list can hold
    // plain strings: the event route keeps an unparsable body as text.
    for (const auto& e : events) n += e.is_object() && e.value("kind", "") == "heartbeat";
    return n;
}

std::string player_uuid(const std::string& profile_id) {
    const auto h = std::hash<std::string>{}(profile_id);
    char text[40];
    // The 4 and the 8 are the fixed version and variant digits; the other digits are overlapping
    // slices of one hash. A hash of 0x0123456789abcdef gives 01234567-89ab-4def-8cde-456789abcdef.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(h >> 32),
                  static_cast<unsigned>(h >> 16) & 0xffff, static_cast<unsigned>(h) & 0xfff,
                  static_cast<unsigned>(h >> 4) & 0xfff, static_cast<unsigned long long>(h) & 0xffffffffffffULL);
    return text;
}

void SessionRoutes::mount(httplib::Server& server, const OAuthServer& oauth) {
    server.Post("/api/v1/sessions", [this, &oauth](const httplib::Request& req, httplib::Response& res) {
        const auto user = oauth.require_bearer(req, res);
        if (!user) return;
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // A body that does not parse becomes a discarded value instead of an exception, so it
        // fails is_object() and ends in the same 422 as a missing profile_id.
        const auto profile = body.is_object() ? body.find("profile_id") : body.end();
        if (!body.is_object() || profile == body.end() || !profile->is_string() || profile->get<std::string>().empty())
            return answer(res, 422, {{"error", "validation_failed"}, {"message", "profile_id is required"}});
        SessionRecord record;
        record.user_id = user->id;
        record.profile_id = profile->get<std::string>();
        {
            std::lock_guard lock(m_mutex);
            record.id = "session-" + std::to_string(++m_serial);
            // Stores a copy, so the answer can be built from `record` after the lock is released.
            m_sessions.push_back(record);
        }
        answer(res, 201,
               {{"data",
                 {{"id", record.id},
                  {"uuid", player_uuid(record.profile_id)},
                  {"profile", {{"id", record.profile_id}, {"username", user->handle}}}}}});
    });
    server.Post(R"(/api/v1/sessions/([^/]+)/(handshake|event|invalidate))",
                [this, &oauth](const httplib::Request& req, httplib::Response& res) {
                    const auto user = oauth.require_bearer(req, res);
                    if (!user) return;
                    const std::string id = req.matches[1];
                    const std::string action = req.matches[2];
                    // Held to the end of the handler: `found` points into the vector, and a
                    // session created meanwhile could reallocate it.
                    std::lock_guard lock(m_mutex);
                    SessionRecord* found = nullptr;
                    for (auto& s : m_sessions)
                        if (s.id == id && s.user_id == user->id) found = &s;
                    if (!found) return answer(res, 404, {{"error", "not_found"}, {"message", "Not found"}});
                    if (action == "handshake") {
                        found->handshake = true;
                        return answer(res, 200, {{"data", {{"handshake_token", "handshake-" + id}}}});
                    }
                    auto body = nlohmann::json::parse(req.body, nullptr, false);
                    // Text that is not JSON, an empty body included, is kept as a JSON string so
                    // that tests can still see what arrived.
                    if (body.is_discarded()) body = req.body;
                    if (action == "event") {
                        found->events.push_back(std::move(body));
                    } else {
                        found->invalidated = true;
                        // A repeated invalidate replaces the earlier body; events are still
                        // recorded afterwards.
                        found->invalidate_body = std::move(body);
                    }
                    answer(res, 200, {{"ok", true}});
                });
}

std::vector<SessionRecord> SessionRoutes::sessions() const {
    std::lock_guard lock(m_mutex);
    return m_sessions;
}

std::optional<SessionRecord> SessionRoutes::session(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& s : m_sessions)
        if (s.id == id) return s;
    return std::nullopt;
}

nlohmann::json SessionRoutes::to_json() const {
    std::lock_guard lock(m_mutex);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : m_sessions) out.push_back(record_json(s));
    return out;
}

}  // namespace tolvan::fake
