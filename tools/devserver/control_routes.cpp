#include <charconv>
#include <chrono>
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

}  // namespace

void mount_controls(DevServer& server) {
    auto& api = server.api;
    api.server().Post("/dev/unauthorized-once", [&api](const httplib::Request& req, httplib::Response& res) {
        static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
        const std::string method = req.has_param("method") ? req.get_param_value("method") : "GET";
        const std::string path = req.get_param_value("path");
        if (!methods.contains(method) || !path.starts_with('/'))
            return answer(res, 400, {{"error", "expected ?method=GET&path=/api/..."}});
        api.unauthorized_once(method, path);
        answer(res, 200, {{"ok", true}});
    });
    api.server().Post("/dev/date-offset", [&api](const httplib::Request& req, httplib::Response& res) {
        const std::string text = req.get_param_value("seconds");
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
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
