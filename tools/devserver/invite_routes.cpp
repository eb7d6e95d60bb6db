/*
 * Lets a signed-in player create, preview and accept invitations, or join a demo friend directly.
 * Invitations live in one map in memory, keyed by token and guarded by one mutex, and a demo
 * invitation is there from the start. Accepting and joining both answer the HTTP request first;
 * intent_later then pushes join.intent on the player's realtime channel, which tells the launcher
 * where to go. Without that channel the answers are the same but no intent follows.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat_world.hpp"
#include "delayed_work.hpp"
#include "demo_people.hpp"
#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using Clock = std::chrono::system_clock;

// The demo invitation fills these fields by position, so changing the order of the first six
// changes what it means. The defaults give an invitation that does not expire and has no limit on
// uses.
struct Invite {
    std::string tenant;
    std::string target_server;
    std::string channel = "stable";
    std::string issuer_id;
    std::string policy;
    std::string target_user_id;
    Clock::time_point expires = Clock::time_point::max();
    int max_uses = 0;  // 0: unlimited
    int uses = 0;
};

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& code) {
    send_json(res, status, {{"error", code}, {"message", code}});
}

// Sends `join.intent` to the player a moment after the answer, as the real
// backend does once it has placed the player.
void intent_later(const DevServer::UserPush& push, std::string player, Json data) {
    if (!push) return;
    // The work owns copies of all it needs, since the request's objects are gone when it runs 400
    // ms later. It reads neither the invitation map nor its mutex.
    after(std::chrono::milliseconds(400),
          [push, player = std::move(player), data = std::move(data)] { push(player, "join.intent", data); });
}

}  // namespace

void mount_invites(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    const std::string origin = demo_api_origin(server);
    // Copied at mount time, so push_to_user must be set before this function is called.
    const auto push = server.push_to_user;
    static std::mutex mutex;
    // Issued by the first demo friend, usr_0002, so its preview shows the handle maelis.
    // Invitations created later are kept in this map only and are gone after a restart.
    static std::map<std::string, Invite> invites = {
        {kDemoInviteToken, {"vellmoor", "play.vellmoor.test:25565", "stable", demo_people().front().id, "public", {}}},
    };
    // Tokens from the URL are checked against this before the lookup; one that does not fit is
    // answered like an unknown token, with 404.
    static const std::regex token_form("[A-Za-z0-9._-]{8,128}");

    http.Post("/api/v1/social/invites", [&api](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        // Unlike the friends routes, an empty body is not read as {} here: it fails to parse and
        // gives 400.
        const auto body = Json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "invalid_json");
        Invite invite;
        invite.issuer_id = user->id;
        // The type is checked first because value() with a string default throws when the member
        // exists with another type. A tenant of 5 becomes "" and is refused below as
        // invalid_invite.
        invite.tenant = body.value("tenant", Json("")).is_string() ? body.value("tenant", "") : "";
        if (body.contains("target_server") && body["target_server"].is_string())
            invite.target_server = body["target_server"];
        if (invite.tenant.empty() || invite.target_server.empty()) return refuse(res, 422, "invalid_invite");
        invite.policy = body.value("policy", Json("public")).is_string() ? body.value("policy", "public") : "public";
        if (body.contains("target_user_id") && body["target_user_id"].is_string())
            invite.target_user_id = body["target_user_id"];
        // Kept between one minute and seven days: 10 becomes 60 and 1000000 becomes 604800. When
        // the member is missing or not an integer, the invitation keeps its default and does not
        // expire.
        if (body.contains("expires_in_seconds") && body["expires_in_seconds"].is_number_integer())
            invite.expires = Clock::now() + std::chrono::seconds(std::clamp(body["expires_in_seconds"].get<long long>(),
                                                                            60LL, 604800LL));
        // A negative number becomes 0, which means unlimited: -5 and 0 have the same effect.
        if (body.contains("max_uses") && body["max_uses"].is_number_integer())
            invite.max_uses = std::max(0, body["max_uses"].get<int>());
        const std::string token = "inv-" + fake::random_hex(12);
        {
            // Locked only to store the finished invitation; reading the body and making the token
            // need no shared state.
            std::lock_guard lock(mutex);
            invites[token] = invite;
        }
        send_json(res, 201, {{"data", {{"token", token}, {"url", "https://tolvan.app/join/" + token}}}});
    });

    http.Get(R"(/api/v1/social/invites/([^/]+)/preview)",
             [&api, origin](const httplib::Request& req, httplib::Response& res) {
                 if (!api.oauth().require_bearer(req, res)) return;
                 const std::string token = req.matches[1];
                 std::lock_guard lock(mutex);
                 // The iterator is used until the answer is written, so the lock taken above lasts
                 // to the end of the handler. Previewing does not count as a use.
                 const auto it = std::regex_match(token, token_form) ? invites.find(token) : invites.end();
                 if (it == invites.end()) return refuse(res, 404, "invite_not_found");
                 const auto* issuer = demo_person(it->second.issuer_id);
                 // The issuer is a demo friend for the demo invitation and a signed-in player for
                 // a created one, so the fixed table is asked first and the accounts after it.
                 const std::string handle =
                     issuer ? issuer->handle : api.oauth().user(it->second.issuer_id).value_or(fake::FakeUser{}).handle;
                 Json display = {{"title", "Serveur de " + handle},
                                 {"subtitle", it->second.tenant == "vellmoor" ? "Vellmoor · Survie" : "Quorral"},
                                 {"players", "3/20"},
                                 {"map", "Val-des-Brumes"},
                                 {"badges", Json::array({"PvE", "Coop", " "})},
                                 // No icon: the window cannot load images from the demo host.
                                 {"icon", nullptr}};
                 send_json(res, 200, {{"data", {{"display", display}, {"issuer", {{"handle", handle}}}}}});
             });

    http.Post(R"(/api/v1/social/invites/([^/]+)/accept)", [&api, push](const httplib::Request& req,
                                                                       httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        const std::string token = req.matches[1];
        Json data, intent;
        {
            // One lock covers the lookup, the checks and the count, so two players accepting at
            // once cannot both take the last use. What the answer and the intent need is copied
            // out before it is released.
            std::lock_guard lock(mutex);
            const auto it = std::regex_match(token, token_form) ? invites.find(token) : invites.end();
            if (it == invites.end()) return refuse(res, 404, "invite_not_found");
            auto& invite = it->second;
            // With max_uses 1, the first accept finds 0 uses and raises it to 1; the second finds
            // 1 >= 1 and gets 410. A max_uses of 0 skips this test.
            if (Clock::now() >= invite.expires || (invite.max_uses > 0 && invite.uses >= invite.max_uses))
                return refuse(res, 410, "invite_expired");
            // An empty target means anyone may accept. The check stands before the count, so the
            // wrong player does not use up the invitation.
            if (!invite.target_user_id.empty() && invite.target_user_id != user->id)
                return refuse(res, 403, "invite_not_for_you");
            ++invite.uses;
            data = {{"tenant", invite.tenant}, {"target_server", invite.target_server}, {"channel", invite.channel}};
            // Only demo people are looked up here, so the intent's issuer is null for an
            // invitation created by a signed-in player outside that table.
            const auto* issuer = demo_person(invite.issuer_id);
            intent = {{"tenant", invite.tenant},
                      {"target_server", invite.target_server},
                      {"channel", invite.channel},
                      {"source", "invite"},
                      {"issuer", issuer ? Json{{"handle", issuer->handle}} : Json(nullptr)},
                      {"invite_id", token}};
        }
        send_json(res, 200, {{"data", data}});
        // Comes after the answer is filled in and outside the lock; the push itself happens later,
        // on another task.
        intent_later(push, user->id, intent);
    });

    // Joining a friend: only a friend in a joinable game can be joined.
    http.Post(R"(/api/v1/social/join/([^/]+))", [&api, push](const httplib::Request& req, httplib::Response& res) {
        const auto user = api.oauth().require_bearer(req, res);
        if (!user) return;
        // Judged by the fixed demo table, not by the friends list or presences kept in
        // friends_routes.cpp. usr_0002 is accepted with 202; usr_0003, without a tenant, and
        // usr_0004, without a server, get 409; any other id gets 403.
        const auto* person = demo_person(req.matches[1].str());
        if (!person) return refuse(res, 403, "not_a_friend");
        if (person->tenant.empty() || person->server_name.empty()) return refuse(res, 409, "friend_not_in_game");
        if (!person->joinable) return refuse(res, 403, "game_not_joinable");
        send_json(res, 202, {{"data", {{"status", "intent_sent"}}}});
        // The same event as for an invitation, with source "friend" and a null invite_id, since no
        // token is involved.
        intent_later(push, user->id,
                     {{"tenant", person->tenant},
                      {"target_server", person->server_name},
                      {"channel", "stable"},
                      {"source", "friend"},
                      {"issuer", {{"handle", person->handle}}},
                      {"invite_id", nullptr}});
    });
}

}  // namespace tolvan::devserver
