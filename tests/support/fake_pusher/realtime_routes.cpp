/*
 * Gives a test client the HTTP half of the realtime link: it learns where to connect, has its
 * channel subscription signed and posts its presence. Each handler first turns the bearer token
 * into a user, then derives the channel or the status entry from that user's id. Signatures use
 * the key and secret copied from the FakePusher options, so that server accepts them. The
 * endpoint, the posts and the statuses are shared by handlers and test under one mutex.
 */
#include "fake_pusher/realtime_routes.hpp"

#include "fake_backend/oauth_server.hpp"

namespace tolvan::fake {
namespace {

// A socket id as the realtime server hands them out: digits, a dot, digits.
// Anything else is refused before signing, as the server SDK refuses it.
bool is_socket_id(const std::string& text) {
    // "12.34" passes with its dot at index 2; ".34" and "12." fail on the next line, and in
    // "1.2.3" the second dot fails the digit test.
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

void refuse(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(nlohmann::json{{"message", message}}.dump(), "application/json");
}

}  // namespace

RealtimeRoutes::RealtimeRoutes(const FakePusher::Options& pusher, RealtimeEndpoint endpoint)
    : m_key(pusher.app_key), m_secret(pusher.app_secret), m_endpoint(std::move(endpoint)) {}

void RealtimeRoutes::set_endpoint(RealtimeEndpoint endpoint) {
    std::lock_guard lock(m_mutex);
    m_endpoint = std::move(endpoint);
}

// The handlers hold this object and the backend's OAuth server by reference, so both must outlive
// the serving of requests.
void RealtimeRoutes::mount(FakeBackend& backend) {
    auto& server = backend.server();
    OAuthServer& oauth = backend.oauth();
    server.Get("/api/v1/realtime/config", [this, &oauth](const httplib::Request& req, httplib::Response& res) {
        const auto user = oauth.require_bearer(req, res);
        if (!user) return;
        std::lock_guard lock(m_mutex);
        nlohmann::ordered_json config;
        config["driver"] = "reverb";
        config["key"] = m_key;
        config["host"] = m_endpoint.host;
        config["port"] = m_endpoint.port;
        config["scheme"] = m_endpoint.scheme;
        config["auth_endpoint"] = std::string(kChannelAuthPath);
        config["channels"] = {{"user", user_channel(user->id)}};
        res.set_content(nlohmann::ordered_json{{"data", config}}.dump(), "application/json");
    });
    server.Post(std::string(kChannelAuthPath), [this, &oauth](const httplib::Request& req, httplib::Response& res) {
        const auto user = oauth.require_bearer(req, res);
        if (!user) return;
        // A prefix test, so a charset parameter after the media type still passes.
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
            return refuse(res, 415, "form body expected");
        const auto form = parse_form(req.body);
        const auto socket = form.find("socket_id");
        const auto channel = form.find("channel_name");
        if (socket == form.end() || channel == form.end() || socket->second.empty())
            return refuse(res, 422, "socket_id and channel_name are required");
        if (!is_socket_id(socket->second)) return refuse(res, 422, "Invalid socket id");
        if (channel->second != user_channel(user->id)) return refuse(res, 403, "This action is unauthorized.");
        res.set_content(
            nlohmann::json{{"auth", FakePusher::sign(m_key, m_secret, socket->second, channel->second)}}.dump(),
            "application/json");
    });
    server.Post("/api/v1/me/presence", [this, &oauth](const httplib::Request& req, httplib::Response& res) {
        const auto user = oauth.require_bearer(req, res);
        if (!user) return;
        // With exceptions off, malformed JSON gives a discarded value, which is no object and so
        // gets the 422 too.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 422, "JSON object expected");
        std::lock_guard lock(m_mutex);
        m_posts.push_back(body);
        auto& status = m_status[user->id];
        // A new entry starts empty, so a first post without a status string stores "online"; a
        // later one keeps what was stored.
        if (status.empty()) status = "online";
        if (body.contains("status") && body["status"].is_string()) status = body["status"];
        // The answer carries what the player is doing, as the backend holds it.
        nlohmann::json answer{{"status", status}};
        if (body.contains("presence") && body["presence"].is_object()) answer["presence"] = body["presence"];
        res.set_content(answer.dump(), "application/json");
        // Runs with the mutex held, so the hook must not call presence_posts(), status_of() or
        // set_endpoint(), which lock it again. The details go out as posted, whatever their JSON
        // type, or as null when absent.
        if (m_on_presence)
            m_on_presence(user->id, status, body.contains("presence") ? body["presence"] : nlohmann::json());
    });
}

std::vector<nlohmann::json> RealtimeRoutes::presence_posts() const {
    std::lock_guard lock(m_mutex);
    return m_posts;
}

std::string RealtimeRoutes::status_of(const std::string& user_id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_status.find(user_id);
    return it == m_status.end() ? "" : it->second;
}

}  // namespace tolvan::fake
