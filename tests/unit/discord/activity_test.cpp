/*
 * Checks the way from a server's JSON answer to what Discord is sent. read_presence takes the
 * answer apart, build_activity turns it into an Activity, and activity_to_json writes that out,
 * while encode_frame puts a binary header before a payload. Privacy is parsed separately and meets
 * the presence in wants_invite, which decides whether an invitation is asked for. The functions
 * are called directly with values made here, so no connection is opened, and several tests feed
 * members of the wrong type to see them replaced by defaults.
 */
#include <gtest/gtest.h>

#include "discord/discord_rp.hpp"

namespace tolvan::discord {
namespace {

using Json = nlohmann::json;

TEST(DiscordFrame, OpcodeAndLengthAreLittleEndianBeforeThePayload) {
    // The header takes 4 bytes for the opcode and 4 for the length, so a payload of 2 makes 10.
    // That size is given to std::string because the literal holds zero bytes, where it would
    // otherwise end.
    EXPECT_EQ(encode_frame(Opcode::Frame, "{}"), std::string("\x01\x00\x00\x00\x02\x00\x00\x00{}", 10));
    // 0x0102 is 258, a length whose two low bytes differ, so 02 before 01 proves the byte order.
    const std::string big(0x0102, 'x');
    EXPECT_EQ(encode_frame(Opcode::Handshake, big).substr(0, 8), std::string("\x00\x00\x00\x00\x02\x01\x00\x00", 8));
}

TEST(DiscordNames, ServerDisplayName) {
    struct Case {
        const char* host;
        std::optional<std::string> expected;
    };
    // A host needs exactly one non-empty label before the domain, and that label gets a capital.
    // Anything else gives no name, and the caller can then show the host itself.
    const Case cases[] = {
        {"alpha.vellmoor.test", "Vellmoor Alpha"},
        {"Beta.vellmoor.test", "Vellmoor Beta"},
        {"\u00e9lan.vellmoor.test", "Vellmoor \u00c9lan"},  // upper-cased by Unicode's rules
        {"\u00dfeta.vellmoor.test", "Vellmoor SSeta"},      // one letter may give two
        {"a.b.vellmoor.test", std::nullopt},                // two labels before the domain
        {"vellmoor.test", std::nullopt},                    // the bare domain
        {".vellmoor.test", std::nullopt},                   // empty label
        {"alphavellmoor.test", std::nullopt},               // no dot before the domain
        {"alpha.quorral.test", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(server_display_name(c.host, "vellmoor.test"), c.expected);
    }
    // A tenant without a display name of its own comes back unchanged, even when empty.
    EXPECT_EQ(tenant_display_name("vellmoor"), "Vellmoor");
    EXPECT_EQ(tenant_display_name("quorral"), "Quorral");
    EXPECT_EQ(tenant_display_name("other"), "other");
    EXPECT_EQ(tenant_display_name(""), "");
}

TEST(DiscordPrivacy, OnlyFalseDisablesAndJoinableDefaultsToFriends) {
    struct Case {
        Json answer;
        Privacy expected;
    };
    // Only the JSON value false switches presence off; the text "false" and the number 0 leave it
    // on. A joinable_by that is missing or not a string becomes friends. Members may stand inside
    // data or at the top level, so the rows use both shapes.
    const Case cases[] = {
        {Json{{"data", {{"discord_rich_presence", false}, {"joinable_by", "nobody"}}}}, {"nobody", false}},
        {Json{{"discord_rich_presence", "false"}}, {"friends", true}},
        {Json{{"discord_rich_presence", 0}, {"joinable_by", 3}}, {"friends", true}},
        {Json::object(), {"friends", true}},
        {Json("garbage"), {"friends", true}},
        {Json{{"discord_rich_presence", true}, {"joinable_by", "everyone"}}, {"everyone", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        EXPECT_EQ(parse_privacy(c.answer), c.expected);
    }
}

Json in_game(const char* status, const char* server, bool joinable = true) {
    return Json{{"data",
                 {{"status", status},
                  {"presence",
                   {{"kind", "in_game"},
                    {"tenant", "vellmoor"},
                    {"game_session",
                     {{"server_name", server},
                      {"channel", "stable"},
                      {"joined_at", "2027-01-15T08:00:00Z"},
                      {"joinable", joinable}}}}}}}};
}

TEST(DiscordActivity, BuiltFromThePresenceAnswer) {
    const std::int64_t started = 1'800'000'000;
    // The same text as in in_game(), so the expected start follows from the parser and not from a
    // second constant.
    const auto joined_at = *parse_rfc3339_seconds("2027-01-15T08:00:00Z");
    struct Case {
        const char* name;
        Json answer;
        std::optional<std::string> url;
        // Filled by position: details, state, large image and its text, small text, button label
        // and link, kind, start.
        Activity expected;
    };
    // Surrounding spaces, Unicode ones included, and the port are removed before the host is
    // named, so " alpha.vellmoor.test:25565 " becomes Vellmoor Alpha. A blank server leaves the
    // state absent. With dnd a link is passed in, yet both button fields stay empty.
    const Case cases[] = {
        {"in launcher",
         Json{{"status", "online"}, {"presence", {{"kind", "in_launcher"}, {"tenant", "vellmoor"}}}},
         std::nullopt,
         {"Dans le launcher", std::nullopt, "vellmoor", "Vellmoor", "Dans le launcher", std::nullopt, std::nullopt,
          "in_launcher", started}},
        {"in game with its server and the invitation",
         in_game("online", " alpha.vellmoor.test:25565 "),
         "https://join.test/i/1",
         {"En jeu", "sur Vellmoor Alpha", "vellmoor", "Vellmoor", "En jeu \u00b7 Vellmoor Alpha", "Rejoindre",
          "https://join.test/i/1", "in_game", joined_at}},
        {"dnd: no button",
         in_game("dnd", "alpha.vellmoor.test"),
         "https://join.test/i/1",
         {"En jeu", "sur Vellmoor Alpha", "vellmoor", "Vellmoor", "En jeu \u00b7 Vellmoor Alpha", std::nullopt,
          std::nullopt, "in_game", joined_at}},
        {"foreign host shown as it is",
         in_game("online", "play.other.net:1"),
         std::nullopt,
         {"En jeu", "sur play.other.net", "vellmoor", "Vellmoor", "En jeu \u00b7 play.other.net", std::nullopt,
          std::nullopt, "in_game", joined_at}},
        {"server between Unicode spaces",
         in_game("online", "\u00a0alpha.vellmoor.test\u3000"),
         std::nullopt,
         {"En jeu", "sur Vellmoor Alpha", "vellmoor", "Vellmoor", "En jeu \u00b7 Vellmoor Alpha", std::nullopt,
          std::nullopt, "in_game", joined_at}},
        {"blank server",
         in_game("online", " \u2003\u00a0 "),
         std::nullopt,
         {"En jeu", std::nullopt, "vellmoor", "Vellmoor", "En jeu", std::nullopt, std::nullopt, "in_game", joined_at}},
        {"no presence details",
         Json{{"status", "away"}},
         std::nullopt,
         {"Dans le launcher", std::nullopt, std::nullopt, std::nullopt, "Dans le launcher", std::nullopt, std::nullopt,
          "in_launcher", started}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = read_presence(c.answer);
        // ASSERT and not EXPECT, because the next check dereferences the result.
        ASSERT_TRUE(view);
        EXPECT_EQ(build_activity(*view, c.url, started, "vellmoor.test"), c.expected);
    }
}

TEST(DiscordActivity, JoinedAtThatDoesNotParseKeepsTheLauncherStart) {
    auto answer = in_game("online", "alpha.vellmoor.test");
    answer["data"]["presence"]["game_session"]["joined_at"] = "yesterday";
    // The time cannot be read, so the start passed in, 42, is kept and the activity is still
    // built.
    EXPECT_EQ(build_activity(*read_presence(answer), std::nullopt, 42, "vellmoor.test").start, 42);
}

TEST(DiscordActivity, AnswersWithoutStatusOrPresenceShowNothing) {
    for (const auto& answer : {std::optional<Json>(), std::optional<Json>(Json(nullptr)),
                               std::optional<Json>(Json{{"data", {{"other", 1}}}}), std::optional<Json>(Json(3))}) {
        // The first answer holds no JSON at all, so it is tested before dump() is called on it.
        SCOPED_TRACE(answer ? answer->dump() : "none");
        EXPECT_FALSE(read_presence(answer));
    }
    // A presence object is enough for the answer to count, even with wrong types inside: status 5
    // becomes online and kind 1 is treated as absent.
    auto typed = read_presence(Json{{"status", 5}, {"presence", {{"kind", 1}, {"tenant", "q"}}}});
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->status, "online");
    EXPECT_FALSE(typed->kind);
}

TEST(DiscordActivity, InvitationOnlyForAJoinableVisibleGame) {
    struct Case {
        const char* name;
        Json answer;
        Privacy privacy;
        bool expected;
    };
    // {} is a default Privacy, which lets the invitation through. Each refusing row departs from
    // the first in one point: the status, the joinable flag, the server name or the privacy.
    const Case cases[] = {
        {"joinable game", in_game("online", "alpha.vellmoor.test"), {}, true},
        {"offline still asks", in_game("offline", "alpha.vellmoor.test"), {}, true},
        {"dnd", in_game("dnd", "alpha.vellmoor.test"), {}, false},
        {"invisible", in_game("invisible", "alpha.vellmoor.test"), {}, false},
        {"not joinable", in_game("online", "alpha.vellmoor.test", false), {}, false},
        {"blank server", in_game("online", "  "), {}, false},
        {"joinable by nobody", in_game("online", "alpha.vellmoor.test"), {"nobody", true}, false},
        {"rich presence off", in_game("online", "alpha.vellmoor.test"), {"friends", false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wants_invite(*read_presence(c.answer), c.privacy), c.expected);
    }
}

TEST(DiscordActivity, JsonCarriesOnlyTheKnownMembers) {
    // The first two settings do not appear in the JSON. The other two are small images picked by
    // the activity's kind, so in_game gives game_key.
    Settings settings{"1180000000000000001", "vellmoor.test", "launcher_key", "game_key"};
    Activity game{"En jeu",    "sur X",       "vellmoor", "Vellmoor", "En jeu \u00b7 X",
                  "Rejoindre", "https://j/1", "in_game",  7};
    // Comparing dumped text works because nlohmann::json keeps its keys sorted, and it also
    // catches an extra member.
    EXPECT_EQ(
        activity_to_json(game, settings).dump(),
        R"({"assets":{"large_image":"vellmoor","large_text":"Vellmoor","small_image":"game_key","small_text":"En jeu · X"},)"
        R"("buttons":[{"label":"Rejoindre","url":"https://j/1"}],"details":"En jeu","state":"sur X","timestamps":{"start":7}})");
    // A field without a value leaves its member out instead of writing null, so state, buttons and
    // the large image all disappear.
    Activity launcher{"Dans le launcher", std::nullopt,       std::nullopt,
                      std::nullopt,       "Dans le launcher", std::nullopt,
                      std::nullopt,       "in_launcher",      9};
    EXPECT_EQ(
        activity_to_json(launcher, settings).dump(),
        R"({"assets":{"small_image":"launcher_key","small_text":"Dans le launcher"},"details":"Dans le launcher","timestamps":{"start":9}})");
}

}  // namespace
}  // namespace tolvan::discord
