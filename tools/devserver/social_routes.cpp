/*
 * Answers for a signed-in player's privacy settings and issues tokens for the game's social mod.
 * Each handler first has the bearer checked and stops if that yields no user; the user's id then
 * picks the settings. The two privacy routes share one in-memory state behind a mutex, and a
 * change is tried on a copy that replaces the stored settings only when accepted. The token route
 * neither reads nor changes that state, so it takes no lock.
 */
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using nlohmann::ordered_json;

// field tells the client which part of its request was refused.
void invalid(httplib::Response& res, std::string_view field) {
    answer_json(res, 422, {{"error", "validation_failed"}, {"field", field}});
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(time));
}

bool is_demo_tenant(const nlohmann::json& value) {
    return value.is_string() && (value == "vellmoor" || value == "quorral");
}

// The type is tested first because get<std::string>() throws on a value that is not a string.
bool non_empty_text(const nlohmann::json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// The initial values are what a player has until the first accepted change.
struct Privacy {
    std::string friend_request_policy = "friends_of_friends";
    std::string joinable_by = "friends";
    bool discord_rich_presence = true;

    ordered_json to_json() const {
        return {{"friend_request_policy", friend_request_policy},
                {"joinable_by", joinable_by},
                {"discord_rich_presence", discord_rich_presence}};
    }
};

// The players' privacy settings, in memory only.
struct SocialState {
    // Needed for reads as well: looking up a player with [] inserts the defaults when there is no
    // entry yet.
    std::mutex mutex;
    std::map<std::string, Privacy> privacy;  // by user id
};

// A PATCH names exactly one known setting with an allowed value.
bool apply_privacy_change(Privacy& privacy, const nlohmann::json& body, httplib::Response& res) {
    // On false the 422 is already written to res, so the caller only has to return. Bad JSON,
    // parsed without exceptions, is not an object and ends here too.
    if (!body.is_object() || body.size() != 1) {
        invalid(res, "body");
        return false;
    }
    // Copied out of the iterator: items() is a temporary view.
    const std::string key = body.begin().key();
    // Refers into body, which outlives this call.
    const nlohmann::json& value = body.begin().value();
    const auto one_of = [&](std::initializer_list<const char*> allowed) {
        if (!value.is_string()) return false;
        for (const char* a : allowed)
            if (value == a) return true;
        return false;
    };
    // A known setting with a wrong value falls through to the last branch like an unknown one, and
    // the answer names its key: "joinable_by" set to "friends_of_friends" is refused with field
    // "joinable_by".
    if (key == "friend_request_policy" && one_of({"everyone", "friends_of_friends", "nobody"}))
        privacy.friend_request_policy = value.get<std::string>();
    else if (key == "joinable_by" && one_of({"everyone", "friends", "nobody"}))
        privacy.joinable_by = value.get<std::string>();
    else if (key == "discord_rich_presence" && value.is_boolean()) privacy.discord_rich_presence = value.get<bool>();
    else {
        invalid(res, key);
        return false;
    }
    return true;
}

}  // namespace

void mount_social(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    // Shared by the handlers, which keep it alive after this function returns.
    auto state = std::make_shared<SocialState>();

    http.Get("/api/v1/me/privacy", [&api, state](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        std::lock_guard lock(state->mutex);
        answer_json(res, 200, {{"data", state->privacy[user->id].to_json()}});
    });
    http.Patch("/api/v1/me/privacy", [&api, state](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        std::lock_guard lock(state->mutex);
        auto changed = state->privacy[user->id];
        if (!apply_privacy_change(changed, body, res)) return;
        state->privacy[user->id] = changed;
        answer_json(res, 200, {{"data", changed.to_json()}});
    });

    // The game's social mod session: a short-lived token for the signed-in
    // player; the answer names no base_url, so the launcher writes its own.
    http.Post("/api/v1/launcher/mod-token", [&api](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // The object test comes first because value() throws on anything else. A missing
        // runtime_id becomes null and is refused like an empty one.
        if (!body.is_object() || !non_empty_text(body.value("runtime_id", nlohmann::json())))
            return invalid(res, "runtime_id");
        if (!is_demo_tenant(body.value("tenant", nlohmann::json()))) return invalid(res, "tenant");
        // The expiry is one hour from now, in UTC.
        answer_json(res, 200,
                    {{"data",
                      {{"token", "mt_" + fake::random_hex(24)},
                       {"user_id", user->id},
                       {"handle", user->handle},
                       {"expires_at", rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1))}}}});
    });
}

}  // namespace tolvan::devserver
