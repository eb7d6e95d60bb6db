/*
 * Exposes the in-memory chat world over HTTP under /api/v1/me, plus a social-ban and a report
 * endpoint. A request passes the bearer check, then meets the world so that its demo conversations
 * exist, then reaches a short handler that turns path, query and body into one ChatWorld call and
 * writes the returned Reply. Posting a message does more: it pushes the stored message to the
 * other players and starts a background task in which the demo friend types and answers. The world
 * is a single shared object, so handlers and background tasks act on the same state.
 */
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat_world.hpp"
#include "delayed_work.hpp"
#include "demo_people.hpp"
#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using Handler = std::function<void(const fake::FakeUser&, const httplib::Request&, httplib::Response&)>;

// A 204 carries no body, so the given one is dropped; callers may pass an error body along with a
// status that is chosen at run time, as the typing route does.
void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    if (status == 204) return;
    res.set_content(body.dump(), "application/json");
}

void send_reply(httplib::Response& res, const Reply& reply) { send_json(res, reply.status, reply.body); }

// The body as JSON; an empty body reads as an empty object.
std::optional<Json> json_body(const httplib::Request& req) {
    // Routes whose fields are all optional can then be called without a body; the world methods
    // see an object that lacks every key.
    if (req.body.empty()) return Json::object();
    // With exceptions turned off the parser returns a discarded value on bad input, which becomes
    // nullopt here and a 400 in with_body.
    auto value = Json::parse(req.body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A missing, non-numeric or overflowing parameter gives the fallback. std::stoi stops at the first
// non-digit, so "20abc" reads as 20. The range is not checked here: ChatWorld clamps its limits
// itself.
int int_param(const httplib::Request& req, const char* name, int fallback) {
    if (!req.has_param(name)) return fallback;
    try {
        return std::stoi(req.get_param_value(name));
    } catch (...) {
        return fallback;
    }
}

// Demo friend lines, in turn.
std::string friend_answer(const std::string& text, int turn) {
    static const char* lines[] = {"Bien reçu ! 😄", "Haha, carrément.", "Je te rejoins dans cinq minutes.",
                                  "On se retrouve à la porte nord ?", "Top, je préviens le reste de l'escouade."};
    // A question mark anywhere wins over the rotation, so the turn passed in has no effect on that
    // answer.
    if (text.find("?") != std::string::npos) return "Bonne question… je dirais oui !";
    // The modulus must equal the number of lines above: turn 7 gives index 2, and a sixth line
    // would stay unreachable until it is changed.
    return lines[turn % 5];
}

}  // namespace

// Registers the chat routes on the fake API's server. The handlers outlive this call, so the
// wrappers and the push function are captured by value, while the API object is held by reference
// and has to live as long as its server.
void mount_chat(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    // Never destroyed: the demo friend's answers may still run while the program ends.
    static auto* world = new ChatWorld(demo_api_origin(server));
    // A copy, because the friend's answer uses it on a background thread after the request has
    // ended. It may be empty, hence the test before the first push.
    auto push = server.push_to_user;

    // Every route: bearer first, then the player's demo conversations exist.
    auto guarded = [&api](Handler handler) {
        // The handler is copied into the route, since the parameter of guarded is gone once the
        // route has been registered.
        return [&api, handler](const httplib::Request& req, httplib::Response& res) {
            // On a failed check nothing more is written here; the response was handed to
            // require_bearer, and the handler must not run without a user.
            const auto user = api.oauth().require_bearer(req, res);
            if (!user) return;
            // Runs on every request but seeds only at the first one for a user. It has to come
            // before the handler, or a player's very first list would be empty.
            world->meet(user->id, user->handle);
            handler(*user, req, res);
        };
    };
    // Answers 400 itself when the body does not parse, so a caller that gets nullopt just returns
    // and must not write a second answer.
    auto with_body = [](const httplib::Request& req, httplib::Response& res) -> std::optional<Json> {
        auto body = json_body(req);
        if (!body) send_json(res, 400, {{"error", "invalid_json"}, {"message", "invalid_json"}});
        return body;
    };

    // The id class excludes the slash, and httplib matches a pattern against the whole path, so
    // the longer routes built from this one do not collide with it. The id is matches[1] in each
    // of them.
    const std::string conv = R"(/api/v1/me/conversations/([A-Za-z0-9_]+))";
    const std::string msg = R"(/api/v1/me/messages/([A-Za-z0-9_]+))";

    http.Get("/api/v1/me/conversations", guarded([](const auto& me, const auto&, auto& res) {
                 send_json(res, 200, {{"data", world->list(me.id)}});
             }));
    http.Post("/api/v1/me/conversations", guarded([with_body](const auto& me, const auto& req, auto& res) {
                  if (auto body = with_body(req, res)) send_reply(res, world->create(me.id, *body));
              }));
    http.Get(conv, guarded([](const auto& me, const auto& req, auto& res) {
                 send_reply(res, world->get(me.id, req.matches[1]));
             }));
    http.Patch(conv, guarded([with_body](const auto& me, const auto& req, auto& res) {
                   if (auto body = with_body(req, res)) send_reply(res, world->update(me.id, req.matches[1], *body));
               }));
    http.Delete(conv, guarded([](const auto& me, const auto& req, auto& res) {
                    send_reply(res, world->remove(me.id, req.matches[1]));
                }));
    // Without "before" the page is the newest one; with it, the page ends just ahead of that
    // message. The limit defaults to 50 and is clamped by the world.
    http.Get(conv + "/messages", guarded([](const auto& me, const auto& req, auto& res) {
                 std::optional<std::string> before;
                 if (req.has_param("before")) before = req.get_param_value("before");
                 send_reply(res, world->messages(me.id, req.matches[1], before, int_param(req, "limit", 50)));
             }));
    // Stores the message, answers the sender, then tells the others. The world fills "posted" with
    // one copy per recipient, because a message's JSON depends on who reads it.
    http.Post(
        conv + "/messages", guarded([with_body, push](const auto& me, const auto& req, auto& res) {
            auto body = with_body(req, res);
            if (!body) return;
            const std::string conv_id = req.matches[1];
            std::vector<std::pair<std::string, Json>> posted;
            const auto reply = world->send(me.id, conv_id, *body, &posted);
            send_reply(res, reply);
            // Only a newly stored message goes further. A retry with a known client id answers
            // 200, so it is neither pushed twice nor answered twice by the friend.
            if (reply.status != 201 || !push) return;
            for (const auto& [player, message] : posted)
                push(player, "chat.message.received", {{"conversation_id", conv_id}, {"message", message}});
            const auto answerer = world->answering_friend(conv_id, me.id);
            if (!answerer) return;
            // The demo friend types, then answers, through the realtime link.
            static std::atomic<int> turn{0};
            // The type is tested first because reading a non-string body as a string would throw;
            // an attachment-only message gives the friend an empty text.
            const std::string text = body->value("body", Json("")).is_string() ? body->value("body", "") : "";
            const std::string player = me.id;
            // Everything is captured by value, as the request objects are gone when the task runs.
            // The turn is taken here, on the request's thread, so it follows the order of posting
            // and not the order in which the tasks finish.
            in_background([conv_id, player, text, push, friend_id = *answerer, n = turn++] {
                const auto* person = demo_person(friend_id);
                // A false result from pause ends the task without a push. The two waits add up:
                // typing shows after 600 ms and the answer comes at about 2000 ms.
                if (!pause(std::chrono::milliseconds(600))) return;
                push(player, "chat.typing",
                     {{"conversation_id", conv_id}, {"user_id", friend_id}, {"handle", person->handle}});
                if (!pause(std::chrono::milliseconds(1400))) return;
                std::vector<std::pair<std::string, Json>> delivered;
                // The friend posts through the same send as a player, so the unread counts and the
                // order of conversations change as usual. If the conversation or the friend's
                // membership went away during the pauses, the status is not 201 and the task ends
                // quietly.
                const auto answered = world->send(friend_id, conv_id, {{"body", friend_answer(text, n)}}, &delivered);
                if (answered.status != 201) return;
                for (const auto& [to, message] : delivered)
                    push(to, "chat.message.received", {{"conversation_id", conv_id}, {"message", message}});
            });
        }));
    http.Post(conv + "/read", guarded([](const auto& me, const auto& req, auto& res) {
                  send_reply(res, world->read(me.id, req.matches[1]));
              }));
    // Only membership is checked; nothing is stored or pushed to the other members.
    http.Post(conv + "/typing", guarded([](const auto& me, const auto& req, auto& res) {
                  send_json(res, world->is_member(req.matches[1], me.id) ? 204 : 404, {{"error", "not_found"}});
              }));
    http.Post(conv + "/favorite", guarded([](const auto& me, const auto& req, auto& res) {
                  send_reply(res, world->favorite(me.id, req.matches[1], true));
              }));
    http.Delete(conv + "/favorite", guarded([](const auto& me, const auto& req, auto& res) {
                    send_reply(res, world->favorite(me.id, req.matches[1], false));
                }));
    http.Get(conv + "/pins", guarded([](const auto& me, const auto& req, auto& res) {
                 send_reply(res, world->pins(me.id, req.matches[1]));
             }));
    // An absent "q" reads as an empty prefix, which matches every other member up to the limit.
    http.Get(conv + "/members/search", guarded([](const auto& me, const auto& req, auto& res) {
                 send_reply(res, world->search_members(me.id, req.matches[1], req.get_param_value("q"),
                                                       int_param(req, "limit", 5)));
             }));
    http.Post(conv + "/members", guarded([with_body](const auto& me, const auto& req, auto& res) {
                  auto body = with_body(req, res);
                  if (body) send_reply(res, world->add_member(me.id, req.matches[1], body->value("user_id", "")));
              }));
    // matches[1] is the conversation and matches[2] the member, the order in which the two groups
    // stand in the joined pattern.
    http.Patch(conv + R"(/members/([A-Za-z0-9_]+))", guarded([with_body](const auto& me, const auto& req, auto& res) {
                   if (auto body = with_body(req, res))
                       send_reply(res, world->update_member(me.id, req.matches[1], req.matches[2], *body));
               }));
    http.Delete(conv + R"(/members/([A-Za-z0-9_]+))", guarded([](const auto& me, const auto& req, auto& res) {
                    send_reply(res, world->remove_member(me.id, req.matches[1], req.matches[2]));
                }));
    http.Post(conv + "/promote-to-group", guarded([with_body](const auto& me, const auto& req, auto& res) {
                  if (auto body = with_body(req, res)) send_reply(res, world->promote(me.id, req.matches[1], *body));
              }));
    http.Post(conv + "/transfer-ownership", guarded([with_body](const auto& me, const auto& req, auto& res) {
                  auto body = with_body(req, res);
                  if (body) send_reply(res, world->transfer(me.id, req.matches[1], body->value("user_id", "")));
              }));

    http.Patch(msg, guarded([with_body](const auto& me, const auto& req, auto& res) {
                   if (auto body = with_body(req, res)) send_reply(res, world->edit(me.id, req.matches[1], *body));
               }));
    http.Delete(msg, guarded([](const auto& me, const auto& req, auto& res) {
                    send_reply(res, world->remove_message(me.id, req.matches[1]));
                }));
    http.Post(msg + "/pin", guarded([](const auto& me, const auto& req, auto& res) {
                  send_reply(res, world->pin(me.id, req.matches[1], true));
              }));
    http.Delete(msg + "/pin", guarded([](const auto& me, const auto& req, auto& res) {
                    send_reply(res, world->pin(me.id, req.matches[1], false));
                }));
    http.Put(msg + "/reactions", guarded([with_body](const auto& me, const auto& req, auto& res) {
                 auto body = with_body(req, res);
                 if (body) send_reply(res, world->react(me.id, req.matches[1], body->value("emoji", ""), true));
             }));
    // Removal takes the emoji from the query string, whereas the PUT above reads it from the body.
    http.Delete(msg + "/reactions", guarded([](const auto& me, const auto& req, auto& res) {
                    send_reply(res, world->react(me.id, req.matches[1], req.get_param_value("emoji"), false));
                }));
    http.Post(msg + "/reveal", guarded([](const auto& me, const auto& req, auto& res) {
                  send_reply(res, world->reveal(me.id, req.matches[1]));
              }));
    http.Post(msg + "/appeal", guarded([](const auto& me, const auto& req, auto& res) {
                  send_reply(res, world->appeal(me.id, req.matches[1]));
              }));

    http.Get("/api/v1/me/social-ban", guarded([](const auto&, const auto&, auto& res) {
                 send_json(res, 200, {{"data", nullptr}});
             }));
    // Reports: a message report about an insult is confirmed by the demo's "AI".
    http.Post("/api/v1/reports", guarded([with_body](const auto&, const auto& req, auto& res) {
                  auto body = with_body(req, res);
                  if (!body) return;
                  const std::string type = body->value("target_type", "");
                  const std::string reason = body->value("reason", "");
                  // The shape is checked before existence: a report without a reason gets 422 even
                  // when its message is unknown.
                  if ((type != "message" && type != "user") || reason.empty() || body->value("target_id", "").empty())
                      return send_json(res, 422, {{"error", "invalid_report"}, {"message", "invalid_report"}});
                  // Only message targets are looked up; a user id is accepted as it stands.
                  if (type == "message" && !world->has_message(body->value("target_id", "")))
                      return send_json(res, 404, {{"error", "not_found"}, {"message", "not_found"}});
                  // The verdict exists only in this answer. A "harassment" report says "blocked",
                  // but the message's own moderation in the world does not change.
                  Json data = {{"id", "report-" + fake::random_hex(4)}, {"status", "received"}};
                  if (type == "message")
                      data["ai_verdict"] = {{"auto_action_taken", reason == "harassment"},
                                            {"status", reason == "harassment" ? "blocked" : "ok"}};
                  send_json(res, 201, {{"data", data}});
              }));
}

}  // namespace tolvan::devserver
