/*
 * Mounts the HTTP controls under /dev that let someone steer the demo backend while it runs. Two
 * POST routes script a single answer for a chosen method and path, one shifts the backend's date,
 * and a GET route reports the game sessions. The handlers keep no state of their own: they check
 * the query parameters, answer 400 when these are malformed, and otherwise pass the values to the
 * shared `api` object.
 */
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_backend/session_routes.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The request a scripted answer is for: ?method=GET&path=/api/..., the method GET when left out.
std::optional<std::pair<std::string, std::string>> scripted_request(const httplib::Request& req) {
    static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    std::string method = req.has_param("method") ? req.get_param_value("method") : "GET";
    std::string path = req.get_param_value("path");
    // Method names are case-sensitive, so "get" is refused. A missing path reads as an empty
    // string and fails the leading slash test.
    if (!methods.contains(method) || !path.starts_with('/')) return std::nullopt;
    return std::pair{std::move(method), std::move(path)};
}

}  // namespace

void mount_controls(DevServer& server) {
    // The handlers outlive this call; their captured reference names the server's own `api`, so
    // `server` must outlive them.
    auto& api = server.api;
    api.server().Post("/dev/unauthorized-once", [&api](const httplib::Request& req, httplib::Response& res) {
        auto request = scripted_request(req);
        if (!request) return answer(res, 400, {{"error", "expected ?method=GET&path=/api/..."}});
        api.unauthorized_once(request->first, request->second);
        answer(res, 200, {{"ok", true}});
    });
    // The next METHOD PATH is refused as for a banned account: the launcher shows its ban notice.
    api.server().Post("/dev/banned-once", [&api](const httplib::Request& req, httplib::Response& res) {
        // Leaving out the method still means GET here, so a ban on a POST route needs method=POST
        // spelled out.
        auto request = scripted_request(req);
        if (!request) return answer(res, 400, {{"error", "expected ?method=POST&path=/api/..."}});
        const nlohmann::json ban = {{"error", "account_banned"},
                                    {"message", "Compte suspendu"},
                                    {"public_reason_code", "triche"},
                                    {"reason", "Sanction de démonstration."},
                                    {"expires_at", "2099-04-01T00:00:00Z"},
                                    {"scope", "global"}};
        api.script_once(request->first, request->second, {.status = 403, .body = ban.dump()});
        answer(res, 200, {{"ok", true}});
    });
    api.server().Post("/dev/date-offset", [&api](const httplib::Request& req, httplib::Response& res) {
        const std::string text = req.get_param_value("seconds");
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The whole text must be one number in range: "-3600" passes, while "90s" stops at the "s"
        // and "+5" is refused.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return answer(res, 400, {{"error", "expected ?seconds=N"}});
        api.set_date_offset(std::chrono::seconds(seconds));
        answer(res, 200, {{"ok", true}});
    });
    // What the game sessions received: heartbeats and invalidation.
    api.server().Get("/dev/sessions", [&api](const httplib::Request&, httplib::Response& res) {
        answer(res, 200, {{"sessions", api.sessions().to_json()}});
    });
}

}  // namespace tolvan::devserver
