// The demo player's friends, friend requests and blocks, with the realtime
// events the real backend sends when they change. Every player who signs in
// gets the same small world: the demo friends (demo_people.hpp), one incoming
// request, and a few more players to find by search.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "delayed_work.hpp"
#include "demo_people.hpp"
#include "fake_backend/oauth_server.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The common form of a friend and a stranger, so that search, lookup and requests can treat rows
// of both tables alike.
struct Player {
    std::string id, handle, name;
    bool certified = false;
};

// The changeable copy of a person's presence; it starts from the fixed table and is then replaced
// whole by set_presence. An empty kind means there are no details to send.
struct Presence {
    std::string status;  // online, away, dnd, invisible, offline
    std::string kind;    // in_launcher, in_game
    std::string tenant;
    std::string server;
    bool joinable = false;
};

// Both sides are user ids, turned into names only when a record is sent. There is no status field:
// a request exists only while it is pending, and answering, cancelling or blocking erases it.
struct Request {
    int id = 0;
    std::string requester, recipient;
    std::string message;
    std::string created_at;
};

// Floored to whole seconds first, because %T would otherwise print the clock's fraction too.
std::string now_text() {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Takes each byte as unsigned char, since tolower is undefined for negative values and the names
// hold UTF-8 bytes above 127. It works byte by byte, so in the "C" locale accented letters keep
// their case.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Players who are not the demo friends at first.
const std::vector<Player>& strangers() {
    static const std::vector<Player> list = [] {
        std::vector<Player> out;
        for (const auto& p : demo_strangers()) out.push_back({p.id, p.handle, p.name, p.certified});
        return out;
    }();
    return list;
}

// Knows the demo friends and strangers only. A signed-in player who is in neither table gives
// nullopt, which is why request_record falls back on remembered handles.
std::optional<Player> find_player(const std::string& id) {
    if (const auto* p = demo_person(id)) return Player{p->id, p->handle, p->name, p->certified};
    for (const auto& p : strangers())
        if (p.id == id) return p;
    return std::nullopt;
}

// The whole handle must match, ignoring case: "Maelis" finds usr_0002, "mael" finds nobody.
// Partial matches are the search route's work.
std::optional<Player> find_handle(const std::string& handle) {
    const auto wanted = lower(handle);
    for (const auto& p : demo_people())
        if (lower(p.handle) == wanted) return Player{p.id, p.handle, p.name, p.certified};
    for (const auto& p : strangers())
        if (lower(p.handle) == wanted) return p;
    return std::nullopt;
}

// Used the first time somebody's presence is asked for. Anyone who is not a demo friend starts
// online in the launcher, so a stranger who becomes a friend has something to show.
Presence initial_presence(const std::string& id) {
    if (const auto* p = demo_person(id)) {
        if (p->status == "offline") return {"offline", "", "", "", false};
        if (p->tenant.empty()) return {p->status, "in_launcher", "", "", false};
        return {p->status, "in_game", p->tenant, p->server_name, p->joinable};
    }
    return {"online", "in_launcher", "quorral", "", false};
}

// Follows presence_details in demo_people.cpp, but reads the changeable presence and also hides
// the details of an invisible person. An empty tenant is sent as null, not as an empty string.
Json details(const Presence& p) {
    if (p.status == "offline" || p.status == "invisible" || p.kind.empty()) return nullptr;
    Json session = nullptr;
    if (!p.server.empty()) session = {{"server_name", p.server}, {"joinable", p.joinable}};
    return {{"kind", p.kind}, {"tenant", p.tenant.empty() ? Json(nullptr) : Json(p.tenant)}, {"game_session", session}};
}

Json user_ref(const Player& p) {
    return {{"id", p.id}, {"handle", p.handle}, {"name", p.name}, {"avatar_url", nullptr}, {"certified", p.certified}};
}

// One player's view of the demo world.
struct World {
    std::vector<std::string> friends;
    // Pending requests in both directions; the routes tell them apart by comparing requester and
    // recipient with the player's id.
    std::vector<Request> requests;
    std::set<std::string> blocks;
    bool announced = false;  // the later incoming request was scheduled
};

// Worlds are kept per player, while presences are shared by all players. The class takes no lock
// itself: each caller must hold the mutex of mount_friends during the call and for as long as it
// uses a World& it got.
class FriendsWorld {
public:
    // Creates and fills the world on a player's first call, then returns the same one. Only me.id
    // is read, so delayed work may pass a FakeUser with just the id. References stay valid when
    // other players are added, because std::map does not move its nodes.
    World& of(const fake::FakeUser& me) {
        auto [it, fresh] = m_worlds.try_emplace(me.id);
        if (fresh) {
            for (const auto& p : demo_people()) it->second.friends.push_back(p.id);
            it->second.requests.push_back({next_id(), "usr_0005", me.id, "On s'est croisés au hub hier !", now_text()});
        }
        return it->second;
    }

    // Returns a copy, so changing the result has no effect until it is given to set_presence.
    Presence presence(const std::string& id) {
        auto it = m_presence.find(id);
        if (it == m_presence.end()) it = m_presence.emplace(id, initial_presence(id)).first;
        return it->second;
    }
    void set_presence(const std::string& id, Presence p) { m_presence[id] = std::move(p); }

    Json friend_record(const Player& p) {
        const auto pr = presence(p.id);
        return {{"user_id", p.id},         {"handle", p.handle},        {"name", p.name},
                {"avatar_url", nullptr},   {"certified", p.certified},  {"status", pr.status},
                {"presence", details(pr)}, {"last_seen_at", now_text()}};
    }

    // A side is looked up among the demo people first, then among the handles seen at sign-in,
    // where the handle also serves as the name; an id found in neither becomes null.
    Json request_record(const Request& r) {
        auto side = [&](const std::string& id) -> Json {
            if (auto p = find_player(id)) return user_ref(*p);
            if (auto it = m_names.find(id); it != m_names.end()) return user_ref({id, it->second, it->second, false});
            return nullptr;
        };
        return {{"id", r.id},
                {"status", "pending"},
                {"message", r.message},
                {"requester", side(r.requester)},
                {"recipient", side(r.recipient)},
                {"created_at", r.created_at}};
    }

    // Called on every guarded request, so the stored handle follows the account's current one.
    void remember(const fake::FakeUser& me) { m_names[me.id] = me.handle; }
    // Lists the players whose world exists, that is, those who have made at least one signed-in
    // call to these routes.
    std::vector<std::string> players() const {
        std::vector<std::string> ids;
        for (const auto& [id, _] : m_worlds) ids.push_back(id);
        return ids;
    }
    int next_id() { return m_next_id++; }

private:
    std::map<std::string, World> m_worlds;
    std::map<std::string, Presence> m_presence;
    std::map<std::string, std::string> m_names;
    // One counter for all worlds, so a request id is never reused while the program runs. The
    // delayed acceptance relies on this.
    int m_next_id = 41;
};

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Returns nothing, so a handler can write "return refuse(...)" to answer and leave in one
// statement.
void refuse(httplib::Response& res, int status, const std::string& code) {
    send_json(res, status, {{"error", code}, {"message", code}});
}

// {"handle": ...} or {"user_id": ...}; nothing for anything else.
std::optional<Json> object_body(const httplib::Request& req) {
    // An empty body counts as {}, so the caller reports a missing member instead of bad JSON. With
    // exceptions off, a parse failure gives a discarded value, which is not an object and ends as
    // nullopt.
    auto body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    return body;
}

// A missing member and one of another type both give "", so callers have a single case to check.
std::string text_member(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Mounts the friends routes, the presence control and the background presence change. They all
// share one FriendsWorld and one mutex, and whatever touches the world, on a request or later,
// must hold that mutex.
void mount_friends(DevServer& server) {
    auto& api = server.api;
    auto& http = api.server();
    // Never destroyed: delayed events may still run while the program ends.
    static auto* mutex = new std::mutex;
    static auto* world = new FriendsWorld;
    // Copied now, so push_to_user must be set before this runs; a value set later is not seen.
    // When it is empty the routes still answer, but nothing is scheduled or announced.
    const auto push = server.push_to_user;

    using Handler = std::function<void(const fake::FakeUser&, World&, const httplib::Request&, httplib::Response&)>;
    // Wraps a handler with what the signed-in routes share: it checks the bearer token, takes the
    // lock, notes the handle and finds the player's world. The lock lasts until the handler
    // returns, so a handler must not take the mutex again: std::mutex is not recursive and it
    // would deadlock.
    auto guarded = [&api](Handler handler) {
        return [&api, handler](const httplib::Request& req, httplib::Response& res) {
            const auto me = api.oauth().require_bearer(req, res);
            if (!me) return;
            std::lock_guard lock(*mutex);
            world->remember(*me);
            handler(*me, world->of(*me), req, res);
        };
    };

    // A presence change pushed to every player who has the person as a friend.
    auto announce_presence = [push](const std::string& person) {
        if (!push) return;
        const auto pr = world->presence(person);
        const Json data = {{"user_id", person}, {"presence", {{"status", pr.status}, {"presence", details(pr)}}}};
        for (const auto& player : world->players()) {
            // The ids come from worlds that exist, so this call finds one and never adds one.
            auto& w = world->of({player, "", ""});
            if (std::find(w.friends.begin(), w.friends.end(), person) != w.friends.end())
                push(player, "presence.update", data);
        }
    };

    http.Get(
        "/api/v1/friends", guarded([push](const auto& me, World& w, const auto&, auto& res) {
            Json list = Json::array();
            // An id that find_player does not know is left out of the list.
            for (const auto& id : w.friends)
                if (auto p = find_player(id)) list.push_back(world->friend_record(*p));
            send_json(res, 200, {{"data", list}});
            // A little later, a new player asks to be friends, so the panel changes by itself.
            if (w.announced || !push) return;
            // Set before the wait begins, so reloading the list within the 20 seconds does not
            // schedule a second request.
            w.announced = true;
            const std::string player = me.id;
            // Runs after the handler has returned and its lock is gone, so it takes the mutex
            // itself. It captures the player's id and finds the world again instead of keeping the
            // handler's references.
            after(20s, [push, player] {
                std::lock_guard lock(*mutex);
                auto& pw = world->of({player, "", ""});
                // Checked after the wait, not before: in those 20 seconds the player may have
                // blocked this person or become their friend, and then no request must appear.
                const auto from = find_player("usr_0006");
                if (!from || pw.blocks.count(from->id) ||
                    std::find(pw.friends.begin(), pw.friends.end(), from->id) != pw.friends.end())
                    return;
                Request r{world->next_id(), from->id, player, "Tu cherches une équipe pour la saison ?", now_text()};
                pw.requests.push_back(r);
                push(player, "friend.request.incoming",
                     {{"id", r.id},
                      {"message", r.message},
                      {"requester", user_ref(*from)},
                      {"created_at", r.created_at}});
            });
        }));

    http.Get("/api/v1/friends/search", guarded([](const auto& me, World& w, const auto& req, auto& res) {
                 // Looks for the text anywhere in the handle or the name, ignoring case, friends
                 // first. "or" finds corentin and oriane by handle, then lysandre through the name
                 // Morvan.
                 const auto q = lower(req.get_param_value("q"));
                 Json hits = Json::array();
                 // Without this early answer an empty search would list everybody, since find("")
                 // matches at position 0.
                 if (q.empty()) return send_json(res, 200, {{"data", hits}});
                 auto consider = [&](const Player& p) {
                     // The player and the people they blocked are left out; present friends are
                     // still listed.
                     if (p.id == me.id || w.blocks.count(p.id)) return;
                     if (lower(p.handle).find(q) == std::string::npos && lower(p.name).find(q) == std::string::npos)
                         return;
                     hits.push_back({{"user_id", p.id},
                                     {"handle", p.handle},
                                     {"name", p.name},
                                     {"avatar_url", nullptr},
                                     {"certified", p.certified}});
                 };
                 for (const auto& p : demo_people()) consider({p.id, p.handle, p.name, p.certified});
                 for (const auto& p : strangers()) consider(p);
                 send_json(res, 200, {{"data", hits}});
             }));

    http.Get("/api/v1/friends/requests", guarded([](const auto& me, World& w, const auto& req, auto& res) {
                 const auto direction = req.get_param_value("direction");
                 // The direction has no default: a missing parameter reads as "" and is refused
                 // too.
                 if (direction != "incoming" && direction != "outgoing") return refuse(res, 422, "invalid_direction");
                 Json list = Json::array();
                 for (const auto& r : w.requests)
                     if ((direction == "incoming" ? r.recipient : r.requester) == me.id)
                         list.push_back(world->request_record(r));
                 send_json(res, 200, {{"data", list}});
             }));

    http.Post("/api/v1/friends/requests",
              guarded([push, announce_presence](const auto& me, World& w, const auto& req, auto& res) {
                  // The checks run from the input to the state: bad JSON, self, unknown player,
                  // blocked, already friends, request pending. The first that fails gives the
                  // answer, and nothing is stored before all have passed.
                  const auto body = object_body(req);
                  if (!body) return refuse(res, 400, "invalid_json");
                  const auto user_id = text_member(*body, "user_id");
                  // Comes before the lookup because find_player and find_handle know only the demo
                  // people: a player outside those tables who names themselves would otherwise get
                  // user_not_found. The handle counts only when user_id is empty.
                  if (user_id == me.id || (user_id.empty() && lower(text_member(*body, "handle")) == lower(me.handle)))
                      return refuse(res, 422, "cannot_befriend_self");
                  auto target = user_id.empty() ? find_handle(text_member(*body, "handle")) : find_player(user_id);
                  if (!target) return refuse(res, 404, "user_not_found");
                  if (w.blocks.count(target->id)) return refuse(res, 422, "user_blocked");
                  if (std::find(w.friends.begin(), w.friends.end(), target->id) != w.friends.end())
                      return refuse(res, 422, "already_friends");
                  // A request in either direction is enough to refuse. usr_0005's request is there
                  // from the start, so asking usr_0005 gives 409 until that one is answered.
                  for (const auto& r : w.requests)
                      if (r.requester == target->id || r.recipient == target->id)
                          return refuse(res, 409, "request_pending");
                  Request r{world->next_id(), me.id, target->id, "", now_text()};
                  w.requests.push_back(r);
                  send_json(res, 201, {{"data", world->request_record(r)}});
                  // The other player says yes a moment later.
                  if (!push) return;
                  const std::string player = me.id;
                  // Everything is captured by value, since the handler's references do not outlive
                  // the request. The acceptance then works on the world as it is three seconds
                  // later.
                  after(3s, [push, announce_presence, player, r, other = *target] {
                      std::lock_guard lock(*mutex);
                      auto& pw = world->of({player, "", ""});
                      // Searched by id because the list may have changed. If request 42 is
                      // cancelled and sent again as 43, the timer of 42 finds nothing and only the
                      // timer of 43 accepts.
                      const auto it = std::find_if(pw.requests.begin(), pw.requests.end(),
                                                   [&](const Request& q) { return q.id == r.id; });
                      if (it == pw.requests.end()) return;  // cancelled meanwhile
                      pw.requests.erase(it);
                      pw.friends.push_back(other.id);
                      push(player, "friend.request.resolved",
                           {{"id", r.id}, {"resolution", "accepted"}, {"friend", world->friend_record(other)}});
                  });
              }));

    // At most nine digits, so std::stoi cannot overflow: 999999999 still fits a 32-bit int. A
    // longer id does not match the route at all.
    const std::string request_path = R"(/api/v1/friends/requests/(\d{1,9}))";
    // Builds the accept and the decline handler from one body; both remove the request, and only
    // accept adds the friend.
    auto answer_request = [guarded](bool accept) {
        return guarded([accept](const auto& me, World& w, const auto& req, auto& res) {
            const int id = std::stoi(req.matches[1].str());
            // The player must be the recipient. The id of a request they sent themselves gives the
            // same 404 as an unknown id.
            const auto it = std::find_if(w.requests.begin(), w.requests.end(),
                                         [&](const Request& r) { return r.id == id && r.recipient == me.id; });
            if (it == w.requests.end()) return refuse(res, 404, "request_not_found");
            // Copied before the erase, which invalidates the iterator.
            const auto from = it->requester;
            w.requests.erase(it);
            // The list must hold each friend once, so somebody already in it is not added again.
            if (accept && std::find(w.friends.begin(), w.friends.end(), from) == w.friends.end())
                w.friends.push_back(from);
            send_json(res, 200, {{"data", {{"id", id}, {"status", accept ? "accepted" : "declined"}}}});
        });
    };
    http.Post(request_path + "/accept", answer_request(true));
    http.Post(request_path + "/decline", answer_request(false));
    http.Delete(request_path, guarded([](const auto& me, World& w, const auto& req, auto& res) {
                    const int id = std::stoi(req.matches[1].str());
                    // The reverse of answering: only the requester can withdraw. The acceptance
                    // scheduled for this request then finds it gone and does nothing.
                    const auto it = std::find_if(w.requests.begin(), w.requests.end(),
                                                 [&](const Request& r) { return r.id == id && r.requester == me.id; });
                    if (it == w.requests.end()) return refuse(res, 404, "request_not_found");
                    w.requests.erase(it);
                    res.status = 204;
                }));

    http.Get("/api/v1/friends/blocks", guarded([](const auto&, World& w, const auto&, auto& res) {
                 Json list = Json::array();
                 for (const auto& id : w.blocks) list.push_back(id);
                 send_json(res, 200, {{"data", list}});
             }));
    http.Post("/api/v1/friends/blocks", guarded([](const auto& me, World& w, const auto& req, auto& res) {
                  const auto body = object_body(req);
                  if (!body) return refuse(res, 400, "invalid_json");
                  // Only demo people can be blocked; a missing user_id reads as "" and gives 404.
                  // Blocking somebody twice answers 201 again, because the set keeps one entry.
                  const auto target = find_player(text_member(*body, "user_id"));
                  if (!target) return refuse(res, 404, "user_not_found");
                  if (target->id == me.id) return refuse(res, 422, "cannot_block_self");
                  // Blocking ends the friendship and any request between the two.
                  w.blocks.insert(target->id);
                  std::erase(w.friends, target->id);
                  // Covers both directions, and also stops an acceptance still waiting its three
                  // seconds, since that looks for the request by id.
                  std::erase_if(w.requests, [&](const Request& r) {
                      return r.requester == target->id || r.recipient == target->id;
                  });
                  send_json(res, 201, {{"data", {{"user_id", target->id}}}});
              }));
    http.Delete(R"(/api/v1/friends/blocks/([^/]+))", guarded([](const auto&, World& w, const auto& req, auto& res) {
                    // Only lifts the block; the friendship and the requests that blocking removed
                    // do not come back.
                    if (w.blocks.erase(req.matches[1].str()) == 0) return refuse(res, 404, "not_blocked");
                    res.status = 204;
                }));

    http.Delete(R"(/api/v1/friends/([^/]+))", guarded([](const auto&, World& w, const auto& req, auto& res) {
                    const auto id = req.matches[1].str();
                    // The return value is the number of entries removed, so 0 means the id was not
                    // in the list. Only this player's world changes; a new request can restore the
                    // friendship.
                    if (std::erase(w.friends, id) == 0) return refuse(res, 404, "not_friends");
                    res.status = 204;
                }));

    // Demo control (loopback only, like the other /dev routes): a friend's
    // presence changes and the players who have that friend are told.
    //   POST /dev/social/presence?user_id=usr_0003&status=online[&tenant=vellmoor&server=play.vellmoor.test:25565]
    http.Post("/dev/social/presence", [announce_presence](const httplib::Request& req, httplib::Response& res) {
        const auto id = req.get_param_value("user_id");
        const auto status = req.get_param_value("status");
        static const std::set<std::string> statuses = {"online", "away", "dnd", "invisible", "offline"};
        // Accepts demo people only, friends or strangers, and one of the five listed statuses;
        // anything else changes nothing.
        if (!find_player(id) || !statuses.count(status)) return refuse(res, 422, "invalid_presence");
        Presence p{status, "in_launcher", req.get_param_value("tenant"), req.get_param_value("server"), false};
        // A server or the in_game parameter puts the person in game. With tenant=vellmoor alone
        // the kind stays in_launcher; adding a server makes it in_game and joinable.
        if (!p.server.empty() || req.has_param("in_game")) p.kind = "in_game";
        p.joinable = !p.server.empty();
        // This route does not go through guarded, so it takes the lock itself. One lock covers the
        // change and the announcement, so no other change can come between them.
        std::lock_guard lock(*mutex);
        world->set_presence(id, p);
        announce_presence(id);
        send_json(res, 200, {{"data", {{"user_id", id}, {"status", status}}}});
    });

    // The second demo friend comes and goes every 30 s.
    if (push) {
        // Started only when there is a realtime channel, as its purpose is to push changes. It
        // keeps running until pause reports that the demo is stopping.
        in_background([announce_presence] {
            for (bool away = false;; away = !away) {
                // Waits before taking the lock; waiting with it held would block the friends
                // routes for 30 seconds. The first turn sets online, because usr_0003 starts away;
                // the next one, at about 60 seconds, sets away.
                if (!pause(30s)) return;
                std::lock_guard lock(*mutex);
                auto p = world->presence("usr_0003");
                // A status of dnd, invisible or offline therefore stays until the /dev route sets
                // online or away again. The turn is skipped but the loop goes on, so the
                // alternation then resumes by itself.
                if (p.status != "online" && p.status != "away") continue;  // changed by hand: leave it
                // Only the status changes; kind, tenant and server keep what was last set.
                p.status = away ? "away" : "online";
                world->set_presence("usr_0003", p);
                announce_presence("usr_0003");
            }
        });
    }
}

}  // namespace tolvan::devserver
