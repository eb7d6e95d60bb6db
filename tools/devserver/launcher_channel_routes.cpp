/*
 * Lists the launcher's release channels and keeps the one each signed-in player prefers. GET joins
 * the fixed table with the stored choice; PATCH accepts a slug from that same table and stores it
 * under the user's id. Both handlers hold the same map and mutex through a shared pointer, which
 * keeps them alive after the mounting function returns.
 */
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

struct Channel {
    const char* slug;
    const char* name;
    bool is_default;
};
constexpr Channel kChannels[] = {{"stable", "Stable", true}, {"beta", "Bêta", false}};

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

void mount_launcher_channels(DevServer& server) {
    auto& api = server.api;
    // The preference of each signed-in player, for as long as the demo runs.
    auto preferences = std::make_shared<std::pair<std::mutex, std::map<std::string, std::string>>>();

    api.server().Get(
        "/api/v1/me/launcher-channels", [&api, preferences](const httplib::Request& req, httplib::Response& res) {
            const auto user = api.oauth().require_bearer(req, res);
            if (!user) return;
            auto available = nlohmann::json::array();
            for (const auto& c : kChannels)
                available.push_back({{"slug", c.slug}, {"name", c.name}, {"is_default", c.is_default}});
            // Requests run on several server threads, so the lock is held from the lookup until
            // the found value has been copied into the answer.
            std::lock_guard lock(preferences->first);
            const auto found = preferences->second.find(user->id);
            answer(res, 200,
                   {{"available", available},
                    {"preferred",
                     found == preferences->second.end() ? nlohmann::json(nullptr) : nlohmann::json(found->second)}});
        });

    api.server().Patch("/api/v1/me/launcher-channel-preference", [&api, preferences](const httplib::Request& req,
                                                                                     httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        // With exceptions turned off, malformed JSON gives a discarded value that is not an
        // object, so it ends in the 422 below.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // get_ptr gives null when the value is not a string, so {"channel": 5} is refused like an
        // unknown slug instead of throwing.
        const auto* slug =
            body.is_object() && body.contains("channel") ? body["channel"].get_ptr<const std::string*>() : nullptr;
        bool known = false;
        for (const auto& c : kChannels) known = known || (slug && *slug == c.slug);
        if (!known) return answer(res, 422, {{"type", "about:blank"}, {"title", "Canal inconnu"}, {"status", 422}});
        std::lock_guard lock(preferences->first);
        preferences->second[user->id] = *slug;
        answer(res, 200, {{"preferred", *slug}});
    });
}

}  // namespace tolvan::devserver
