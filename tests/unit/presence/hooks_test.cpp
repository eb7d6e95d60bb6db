#include <gtest/gtest.h>

#include <mutex>

#include "presence/presence.hpp"
#include "wiring/realtime_wiring.hpp"

namespace tolvan::wiring {
namespace {

using Json = nlohmann::json;

// A game's life as the launch, the re-attach and the session end drive it.
TEST(PresenceHooks, AGameOverridesTheDetailsUntilItEnds) {
    ManualClock clock;
    std::mutex mutex;
    std::vector<std::string> posted;
    auto post = [&](const Json& body) -> Result<Json> {
        std::lock_guard lock(mutex);
        posted.push_back(body.dump());
        return Json{{"status", "online"}};
    };
    rt::TaskGroup tasks;
    auto state = presence::PresenceState::create(post, nullptr, clock, tasks);
    const auto hooks = presence_hooks(state);
    nlohmann::ordered_json in_game;
    in_game["kind"] = "in_game";
    in_game["tenant"] = "vellmoor";
    in_game["profile_id"] = "p1";
    in_game["profile_username"] = "Ysolde";
    in_game["game_session"] = {{"server_name", "play.example"}, {"joinable", true}};

    // Launch: the override, then the in-launcher payload of that game, whose
    // post carries the in-game details.
    hooks.set_current_game(in_game);
    ASSERT_TRUE(hooks.push_in_launcher());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0],
              R"({"origin":"launcher","presence":{"game_session":{"joinable":true,"server_name":"play.example"},)"
              R"("kind":"in_game","profile_id":"p1","profile_username":"Ysolde","tenant":"vellmoor"}})");
    const auto payload = state->payload();
    ASSERT_TRUE(payload.presence);
    EXPECT_EQ(payload.presence->kind, "in_launcher");
    EXPECT_EQ(payload.presence->tenant, "vellmoor");
    EXPECT_EQ(payload.presence->profile_username, "Ysolde");
    ASSERT_TRUE(state->heartbeat());
    EXPECT_EQ(posted[1], posted[0]) << "every heartbeat during the game sends its details";

    // Game end: no override, the plain in-launcher payload.
    hooks.set_current_game(std::nullopt);
    ASSERT_TRUE(hooks.push_in_launcher());
    EXPECT_EQ(posted.back(), R"({"origin":"launcher","presence":{"kind":"in_launcher"}})");

    // Re-attach at start-up: only the override is set; the next heartbeat carries it.
    hooks.set_current_game(in_game);
    EXPECT_EQ(posted.size(), 3u);
    ASSERT_TRUE(state->heartbeat());
    EXPECT_NE(posted.back().find(R"("kind":"in_game")"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::wiring
