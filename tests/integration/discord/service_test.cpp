/*
 * The Discord service runs here against a scripted backend, a fake client and a clock that moves
 * only when told. Most tests call cycle() by hand with one presence answer and check three things:
 * the wait it returns, the activity the peer received and the requests the backend saw. State such
 * as the connection, the privacy setting and the invitation lives on between cycles of one Rig, so
 * the order of calls within a test matters. The last test starts the loop instead and checks that
 * a change of preference wakes it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "discord/discord_rp.hpp"
#include "fake_discord/fake_discord.hpp"
#include "support/files/files.hpp"

namespace tolvan::discord {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using Json = nlohmann::json;

constexpr const char* kAppId = "1180000000000000001";

// The backend's privacy and invitation routes.
struct FakeBackend {
    // Guards the call record and the answers, as the service may send requests from its loop as
    // well as from the test.
    std::mutex mutex;
    std::vector<std::string> calls;  // "METHOD path body"
    Json privacy = Json{{"data", {{"discord_rich_presence", true}, {"joinable_by", "friends"}}}};
    bool failing = false;
    int invites = 0;

    // The closure points back at this object, which must therefore outlive the service that holds
    // it. A call is recorded before `failing` is looked at, so failed attempts are counted too.
    Request request() {
        return [this](std::string_view method, std::string_view path, const std::optional<Json>& body) -> Result<Json> {
            std::lock_guard lock(mutex);
            calls.push_back(std::string(method) + " " + std::string(path) + (body ? " " + body->dump() : ""));
            if (failing) return fail(error::network("backend unreachable"));
            if (path == kPrivacyPath && method == "GET") return privacy;
            // A change is echoed as the new state, but `privacy` keeps its value, so a later GET
            // still gives what the test put there.
            if (path == kPrivacyPath) return Json{{"data", *body}};
            // Any other path is taken for an invitation. The running number ends up in the URL,
            // which shows whether a button carries a new invitation or a reused one.
            ++invites;
            return Json{{"data", {{"url", "https://join.test/i/" + std::to_string(invites)}}}};
        };
    }
    // Matches the start of "METHOD path body", so "POST" counts every POST, while a longer prefix
    // can pin down the body as well.
    int count(std::string_view prefix) {
        std::lock_guard lock(mutex);
        return static_cast<int>(
            std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); }));
    }
};

// Builds a presence answer as the service receives it. Only in_game carries a game session, which
// is where the server name and the channel come from.
Json answer(const char* status, const char* kind, bool joinable = true) {
    Json presence{{"kind", kind}, {"tenant", "vellmoor"}};
    if (std::string_view(kind) == "in_game")
        presence["game_session"] = {
            {"server_name", "alpha.vellmoor.test:25565"}, {"channel", "stable"}, {"joinable", joinable}};
    return Json{{"data", {{"status", status}, {"presence", presence}}}};
}

// The peer answers on a thread of its own; on a loaded machine it can take
// more than a few hundred milliseconds to be scheduled, so only the cases
// that wait for a silent peer use a short deadline.
struct Rig {
    explicit Rig(std::chrono::milliseconds io_deadline = kIoDeadline) : deadline(io_deadline) {}
    std::chrono::milliseconds deadline;
    testing::TempDir dir;
    FakeDiscord peer{dir.path(), kAppId};
    FakeBackend backend;
    ManualClock clock;
    // Declared last because it uses the members above: it is built after them and destroyed before
    // them. The connector reads the folder and the deadline at each connection, so a reconnect
    // finds the same peer.
    DiscordRpState rp{backend.request(), Settings{kAppId, "vellmoor.test"}, clock, [this](const std::string& id) {
                          return IpcClient::connect(id, IpcOptions{dir.path(), deadline, 4242});
                      }};
};

TEST(DiscordService, ActivityFollowsThePresenceAndPrivacy) {
    Rig rig;
    struct Step {
        const char* name;
        Json answer;
        Json expected;  // the last recorded activity (null: cleared); absent: nothing sent
        bool invite_requested;
    };
    // The steps share one rig and run in this order. The joinable game fetches an invitation. Do
    // not disturb keeps the game but loses the button, while offline and invisible clear
    // everything. The start time stays the same throughout.
    const Step steps[] = {
        {"in launcher", answer("online", "in_launcher"),
         Json{{"details", "Dans le launcher"},
              {"assets",
               {{"large_image", "vellmoor"},
                {"large_text", "Vellmoor"},
                {"small_image", "in_launcher"},
                {"small_text", "Dans le launcher"}}},
              {"timestamps", {{"start", rig.rp.started_at()}}}},
         false},
        {"in game, joinable", answer("online", "in_game"),
         Json{{"details", "En jeu"},
              {"state", "sur Vellmoor Alpha"},
              {"assets",
               {{"large_image", "vellmoor"},
                {"large_text", "Vellmoor"},
                {"small_image", "in_game"},
                {"small_text", "En jeu \u00b7 Vellmoor Alpha"}}},
              {"buttons", Json::array({{{"label", "Rejoindre"}, {"url", "https://join.test/i/1"}}})},
              {"timestamps", {{"start", rig.rp.started_at()}}}},
         true},
        {"do not disturb", answer("dnd", "in_game"),
         Json{{"details", "En jeu"},
              {"state", "sur Vellmoor Alpha"},
              {"assets",
               {{"large_image", "vellmoor"},
                {"large_text", "Vellmoor"},
                {"small_image", "in_game"},
                {"small_text", "En jeu \u00b7 Vellmoor Alpha"}}},
              {"timestamps", {{"start", rig.rp.started_at()}}}},
         false},
        {"offline", answer("offline", "in_game"), Json(nullptr), false /* cached invitation reused */},
        {"invisible", answer("invisible", "in_game"), Json(nullptr), false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const int invites_before = rig.backend.count("POST");
        const auto sent_before = rig.peer.commands().size();
        EXPECT_EQ(rig.rp.cycle(step.answer), kCycle);
        // A cycle sends exactly one command, also when it only clears, so the last activity is
        // sure to belong to this step.
        ASSERT_EQ(rig.peer.commands().size(), sent_before + 1);
        EXPECT_EQ(rig.peer.activities().back(), step.expected);
        EXPECT_EQ(rig.backend.count("POST") - invites_before, step.invite_requested ? 1 : 0);
    }
    {
        std::lock_guard lock(rig.backend.mutex);
        // Entry 0 is the privacy read of the first cycle, and the clock has not moved since to
        // cause another. The keys are in alphabetical order because nlohmann::json sorts them.
        EXPECT_EQ(
            rig.backend.calls[1],
            R"(POST /api/v1/social/invites {"expires_in_seconds":3600,"policy":"open_link","target_channel":"stable","target_server":"alpha.vellmoor.test:25565","tenant":"vellmoor"})");
    }
    // Privacy off (read again after 60 s): the activity is cleared.
    rig.backend.privacy = Json{{"discord_rich_presence", false}};
    // The first read was at time 0, so 60 s makes the next one due. The new answer has no "data"
    // wrapper, and the service must understand that form too.
    rig.clock.advance(60s);
    EXPECT_EQ(rig.rp.cycle(answer("online", "in_game")), kCycle);
    EXPECT_TRUE(rig.peer.activities().back().is_null());
    EXPECT_EQ(rig.backend.count("GET"), 2);
}

TEST(DiscordService, NothingPublishedYetClearsWithoutConnecting) {
    Rig rig;
    EXPECT_EQ(rig.rp.cycle(std::nullopt), kCycle);
    EXPECT_EQ(rig.rp.cycle(Json(nullptr)), kCycle);
    // With no connection open there is nothing to clear, so an idle launcher does not contact
    // Discord.
    EXPECT_EQ(rig.peer.handshakes(), 0);
}

// An invitation is reused while more than 300 s remain: at 3600 - 3299 = 301 it is kept, and one
// second later, at 300, a new one is requested.
TEST(DiscordService, InvitationReusedUntil301SecondsBeforeItsEnd) {
    Rig rig;
    const auto game = answer("online", "in_game");
    rig.rp.cycle(game);
    ASSERT_EQ(rig.backend.invites, 1);  // expires 3600 s from now (no expires_at in the answer)
    rig.clock.advance(3299s);           // 301 s left
    rig.rp.cycle(game);
    EXPECT_EQ(rig.backend.invites, 1);
    rig.clock.advance(1s);  // 300 s left
    rig.rp.cycle(game);
    EXPECT_EQ(rig.backend.invites, 2);
    EXPECT_EQ(rig.peer.activities().back()["buttons"][0]["url"], "https://join.test/i/2");
}

TEST(DiscordService, FailedSetRetriesIn15SecondsAndReconnects) {
    struct Case {
        const char* name;
        FakeDiscord::Mode mode;
    };
    for (const auto& c :
         {Case{"error answer", FakeDiscord::Mode::ErrorOnSet}, Case{"stalled peer", FakeDiscord::Mode::StallOnSet},
          Case{"closed after handshake", FakeDiscord::Mode::CloseAfterHandshake}}) {
        SCOPED_TRACE(c.name);
        // Only the stalled peer makes the client sit out its deadline, so only that case shortens
        // it.
        Rig rig{c.mode == FakeDiscord::Mode::StallOnSet ? 300ms : kIoDeadline};
        rig.peer.set_mode(c.mode);
        EXPECT_EQ(rig.rp.cycle(answer("online", "in_launcher")), kRetry);
        rig.peer.set_mode(FakeDiscord::Mode::Normal);
        EXPECT_EQ(rig.rp.cycle(answer("online", "in_launcher")), kCycle);
        // The failed set must drop the connection, even when the peer merely answered with an
        // error and the socket was still usable. The second cycle therefore shakes hands again.
        EXPECT_EQ(rig.peer.handshakes(), 2);
        EXPECT_EQ(rig.peer.activities().back()["details"], "Dans le launcher");
    }
    // Discord absent: no socket at all.
    testing::TempDir empty;
    FakeBackend backend;
    ManualClock clock;
    // Built by hand, since a Rig comes with a listening peer and this case needs a folder without
    // one.
    DiscordRpState rp{backend.request(), Settings{kAppId, "vellmoor.test"}, clock, [&](const std::string& id) {
                          return IpcClient::connect(id, IpcOptions{empty.path(), 300ms, 4242});
                      }};
    EXPECT_EQ(rp.cycle(answer("online", "in_launcher")), kRetry);
}

TEST(DiscordService, PrivacyReadFailureKeepsThePreferenceAndWaits60Seconds) {
    Rig rig;
    rig.backend.privacy = Json{{"discord_rich_presence", false}, {"joinable_by", "nobody"}};
    // Privacy is read even when there is no presence to show. This first read stores values that
    // differ from a friends/true setting, so a later fall back to such defaults would be noticed.
    rig.rp.cycle(std::nullopt);
    rig.backend.failing = true;
    rig.clock.advance(59s);
    rig.rp.cycle(std::nullopt);
    // At 59 s the stored setting is still fresh, and the broken backend is not even asked.
    EXPECT_EQ(rig.backend.count("GET"), 1);
    rig.clock.advance(1s);
    rig.rp.cycle(std::nullopt);
    // The second read failed but is counted all the same, which proves that it was tried and that
    // the values below were kept in spite of it.
    EXPECT_EQ(rig.backend.count("GET"), 2);
    EXPECT_EQ(rig.rp.privacy(), (Privacy{"nobody", false}));
}

TEST(DiscordService, SetEnabledAppliesAtOnceAndABackendErrorKeepsThePreference) {
    Rig rig;
    rig.rp.start([] { return std::optional<Json>(answer("online", "in_launcher")); });
    ASSERT_TRUE(rig.peer.wait_for_commands(1));
    // Once the loop sleeps on the clock its first pass is over, so a further command can only come
    // from set_enabled.
    ASSERT_TRUE(rig.clock.wait_for_waiters(1));

    rig.backend.failing = true;
    EXPECT_FALSE(rig.rp.set_enabled(false));
    // The preference changes only after the backend has accepted it, so the failed call leaves it
    // on.
    EXPECT_TRUE(rig.rp.privacy().discord_rich_presence);

    rig.backend.failing = false;
    ASSERT_TRUE(rig.rp.set_enabled(false));
    EXPECT_EQ(rig.backend.count(R"(PATCH /api/v1/me/privacy {"discord_rich_presence":false})"),
              2);  // refused, then taken
    // No clock movement: the wake-up alone ends the 60 s wait.
    ASSERT_TRUE(rig.peer.wait_for_commands(2));
    EXPECT_TRUE(rig.peer.activities().back().is_null());
    // Stops the loop while the peer, the backend and the clock are still there for it to use.
    rig.rp.stop();
}

}  // namespace
}  // namespace tolvan::discord
