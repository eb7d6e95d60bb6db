// The demo backend's friends side: the demo world after sign-in, requests in
// both directions, blocks, removal and search, each refused without bearer.

#include "devserver_fixture.hpp"

namespace tolvan {
namespace {

using json = nlohmann::ordered_json;

// Walks the demo player's friend list through requests, blocks, search and removal, and reads each
// change back through the public routes. SetUp signs in, call sends with the bearer, and data,
// handles and friend_named reduce the answers to values that can be compared. The tests share one
// backend process and run in the order written: the long one expects the untouched demo world and
// leaves maelis a friend, whose presence the last one then changes.
class DemoFriends : public devserver_testing::Devserver {
protected:
    void SetUp() override {
        Devserver::SetUp();
        bearer = sign_in();
        ASSERT_FALSE(bearer.empty());
    }
    net::Response call(std::string method, const std::string& path, std::string body = {}) {
        return send(std::move(method), api + path,
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}}, std::move(body));
    }
    // Takes a path, not a response, and expects 200 itself. That check does not stop the test: a
    // failed read returns null, over which a loop simply does nothing.
    json data(const std::string& path) {
        const auto r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        const auto value = json::parse(r.body, nullptr, false);
        return value.is_object() && value.contains("data") ? value["data"] : json();
    }
    // Keeps the order of the list, so comparisons with the result check order as well as content.
    std::vector<std::string> handles(const json& list, const char* key = "handle") {
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item[key].get<std::string>());
        return out;
    }
    // Reads the list anew on each call, so it shows the state after the latest change. Null means
    // that the player is not a friend.
    json friend_named(const std::string& handle) {
        for (const auto& f : data("/api/v1/friends"))
            if (f["handle"] == handle) return f;
        return json();
    }
    std::string bearer;
};

TEST_F(DemoFriends, EveryRouteRefusesARequestWithoutBearer) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET", "/api/v1/friends"},
        {"GET", "/api/v1/friends/search?q=no"},
        {"GET", "/api/v1/friends/requests?direction=incoming"},
        {"POST", "/api/v1/friends/requests"},
        {"POST", "/api/v1/friends/requests/41/accept"},
        {"POST", "/api/v1/friends/requests/41/decline"},
        {"DELETE", "/api/v1/friends/requests/41"},
        {"DELETE", "/api/v1/friends/usr_0002"},
        {"GET", "/api/v1/friends/blocks"},
        {"POST", "/api/v1/friends/blocks"},
        {"DELETE", "/api/v1/friends/blocks/usr_0002"},
    };
    for (const auto& [method, path] : cases) {
        SCOPED_TRACE(std::string(method) + " " + path);
        EXPECT_EQ(send(method, api + path, {{"Content-Type", "application/json"}}, "{}").status, 401);
        // The second round sends a real bearer with one character too many, which must count as no
        // bearer at all.
        EXPECT_EQ(send(method, api + path, {{"Authorization", "Bearer " + bearer + "x"}}, "{}").status, 401);
    }
}

TEST_F(DemoFriends, TheDemoWorldThenRequestsBlocksAndRemoval) {
    // Three friends with their statuses, one in game on a demo tenant's server.
    EXPECT_EQ(handles(data("/api/v1/friends")), (std::vector<std::string>{"maelis", "corentin", "oriane"}));
    const auto maelis = friend_named("maelis");
    EXPECT_EQ(maelis["status"], "online");
    EXPECT_EQ(maelis["presence"]["kind"], "in_game");
    EXPECT_EQ(maelis["presence"]["tenant"], "vellmoor");
    EXPECT_EQ(maelis["presence"]["game_session"]["server_name"], "play.vellmoor.test:25565");
    EXPECT_EQ(maelis["presence"]["game_session"]["joinable"], true);
    EXPECT_EQ(friend_named("corentin")["presence"]["kind"], "in_launcher");

    // One incoming request; none sent.
    const auto incoming = data("/api/v1/friends/requests?direction=incoming");
    // Only a lower limit, but fatal, because the first entry is indexed below.
    ASSERT_GE(incoming.size(), 1u);
    EXPECT_EQ(incoming[0]["requester"]["handle"], "lysandre");
    EXPECT_EQ(incoming[0]["status"], "pending");
    EXPECT_TRUE(incoming[0]["id"].is_number_integer());
    EXPECT_TRUE(data("/api/v1/friends/requests?direction=outgoing").empty());
    EXPECT_EQ(call("GET", "/api/v1/friends/requests?direction=sideways").status, 422);

    // Ids are numbers in the JSON and have to become text for the path.
    const std::string first = std::to_string(incoming[0]["id"].get<int>());
    EXPECT_EQ(call("POST", "/api/v1/friends/requests/" + first + "/accept").status, 200);
    // Accepting used up the request, so the repeat finds nothing pending.
    EXPECT_EQ(call("POST", "/api/v1/friends/requests/" + first + "/accept").status, 404);
    EXPECT_EQ(friend_named("lysandre")["status"], "online");

    // Sending: by handle, then what the backend refuses.
    struct Case {
        std::string body;
        int status;
    };
    // The order matters. The first row creates a request to tiago, matched despite the capital
    // letter; the second names the same player by id and gets 409 because that request is pending.
    // maelis is already a friend, personne does not exist, and a list is no request body at all.
    const Case sends[] = {
        {R"({"handle":"Tiago"})", 201},    {R"({"user_id":"usr_0007"})", 409}, {R"({"handle":"maelis"})", 422},
        {R"({"handle":"personne"})", 404}, {R"({"user_id":"usr_0001"})", 422}, {"[1]", 400},
    };
    for (const auto& c : sends) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(call("POST", "/api/v1/friends/requests", c.body).status, c.status);
    }
    const auto outgoing = data("/api/v1/friends/requests?direction=outgoing");
    // Six bodies were sent and one request exists, so the refused ones left nothing behind.
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_EQ(outgoing[0]["recipient"]["handle"], "tiago");
    const std::string sent = std::to_string(outgoing[0]["id"].get<int>());
    // The sender gets the same 404 as for a missing request, and the request survives the attempt,
    // as the deletion that follows shows.
    EXPECT_EQ(call("POST", "/api/v1/friends/requests/" + sent + "/accept").status, 404) << "not the recipient";
    EXPECT_EQ(call("DELETE", "/api/v1/friends/requests/" + sent).status, 204);
    EXPECT_EQ(call("DELETE", "/api/v1/friends/requests/" + sent).status, 404);

    // Search by handle or name, never the player, never a blocked player.
    EXPECT_EQ(handles(data("/api/v1/friends/search?q=TIA")), std::vector<std::string>{"tiago"});
    // The match is on a name, since the query is no part of the handle maelis.
    EXPECT_EQ(handles(data("/api/v1/friends/search?q=Kerbrat")), std::vector<std::string>{"maelis"});
    EXPECT_EQ(call("POST", "/api/v1/friends/blocks", R"({"user_id":"usr_0007"})").status, 201);
    EXPECT_TRUE(data("/api/v1/friends/search?q=tia").empty());
    // Blocks are listed as bare user ids, not as player objects.
    EXPECT_EQ(data("/api/v1/friends/blocks"), json::array({"usr_0007"}));
    // The handle that got 201 before is refused with 422 while the block lasts.
    EXPECT_EQ(call("POST", "/api/v1/friends/requests", R"({"handle":"tiago"})").status, 422);
    EXPECT_EQ(call("DELETE", "/api/v1/friends/blocks/usr_0007").status, 204);
    EXPECT_EQ(call("DELETE", "/api/v1/friends/blocks/usr_0007").status, 404);

    // Blocking a friend ends the friendship; removal is answered once.
    EXPECT_EQ(call("POST", "/api/v1/friends/blocks", R"({"user_id":"usr_0004"})").status, 201);
    // Blocking alone took oriane, usr_0004, off the list, with no separate removal.
    EXPECT_TRUE(friend_named("oriane").is_null());
    EXPECT_EQ(call("DELETE", "/api/v1/friends/usr_0003").status, 204);
    EXPECT_EQ(call("DELETE", "/api/v1/friends/usr_0003").status, 404);
    // The sum of all steps: maelis, corentin and oriane at the start, lysandre added by accepting,
    // oriane lost to the block and corentin to the removal.
    EXPECT_EQ(handles(data("/api/v1/friends")), (std::vector<std::string>{"maelis", "lysandre"}));
}

// The control is called without a bearer and takes its values from the query, while its effect is
// read back as the signed-in player sees it.
TEST_F(DemoFriends, TheDemoControlChangesAFriendsPresence) {
    EXPECT_EQ(post("/dev/social/presence?user_id=usr_0002&status=dnd&tenant=quorral&server=arena.example:25565").status,
              200);
    const auto maelis = friend_named("maelis");
    EXPECT_EQ(maelis["status"], "dnd");
    EXPECT_EQ(maelis["presence"]["tenant"], "quorral");
    EXPECT_EQ(maelis["presence"]["game_session"]["server_name"], "arena.example:25565");
    EXPECT_EQ(post("/dev/social/presence?user_id=usr_0002&status=offline").status, 200);
    // Going offline clears the whole presence, including the tenant and server set just before.
    EXPECT_TRUE(friend_named("maelis")["presence"].is_null());
    // An unknown status and an unknown user are both answered with 422.
    EXPECT_EQ(post("/dev/social/presence?user_id=usr_0002&status=asleep").status, 422);
    EXPECT_EQ(post("/dev/social/presence?user_id=nobody&status=online").status, 422);
}

}  // namespace
}  // namespace tolvan
