/*
 * Drives PresenceState against a fake backend, a fake idle source and a manual clock, and compares
 * the exact JSON it posts. A payload goes through payload_to_json to the poster; the status in the
 * backend's answer is kept and later decides what the idle watcher may change. Tests of single
 * steps call heartbeat(), set_and_push() or idle_cycle() directly, so the post has been made when
 * the call returns. Tests that call start() run two background loops on the manual clock and must
 * see both asleep on it before they move time or stop their group.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "presence/presence.hpp"

namespace tolvan::presence {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Answers like the backend: the posted status, or the one it holds.
struct FakeBackend {
    // Guards bodies and held: once start() has run, the loops post from other threads while the
    // test reads.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::string held = "online";
    // Tested after the body is recorded, so a refused post still counts in count() and posted().
    bool failing = false;
    Json answer_override;

    // The returned function keeps a pointer to this backend, so the backend must outlive any
    // PresenceState that was given it.
    Poster poster() {
        return [this](const Json& body) -> Result<Json> {
            std::lock_guard lock(mutex);
            bodies.push_back(body.dump());
            if (failing) return fail(error::network("backend unreachable"));
            if (!answer_override.is_null()) return answer_override;
            // A heartbeat without a status leaves held alone and gets the earlier one back: after
            // a post of "away", a body with details alone is answered with "away".
            if (body.contains("status")) held = body["status"];
            return Json{{"status", held}};
        };
    }
    // Hands out a copy made under the lock, so the caller can look through it while a loop goes on
    // posting.
    std::vector<std::string> posted() {
        std::lock_guard lock(mutex);
        return bodies;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }
};

struct FakeIdle final : platform::IdleTime {
    // Atomic because a running idle watcher reads these on its own thread while the test may
    // change them.
    std::atomic<std::uint64_t> seconds{0};
    std::atomic<bool> failing{false};
    Result<std::uint64_t> idle_seconds() override {
        if (failing) return fail(error::runtime("XScreenSaverQueryInfo failed: no display"));
        return seconds.load();
    }
};

PresenceDetails in_game() {
    PresenceDetails d;
    d.kind = "in_game";
    d.tenant = "vellmoor";
    d.profile_id = "p1";
    d.profile_username = "Ysolde";
    // The members are given out of order on purpose of the comparison: nlohmann::json sorts its
    // keys, so the expected bodies show joinable before server_name.
    d.game_session = Json{{"server_name", "play.example"}, {"joinable", true}};
    return d;
}

TEST(PresenceBody, HasSortedMembersAndLeavesAbsentOnesOut) {
    PresencePayload only_status;
    only_status.status = "away";
    // Carries details but no status, the opposite of only_status, so the two cases cover each
    // member being absent.
    PresencePayload no_status = in_launcher_payload();
    PresencePayload full;
    full.status = "dnd";
    full.presence = in_game();
    const std::pair<PresencePayload, std::string> cases[] = {
        {only_status, R"({"origin":"launcher","status":"away"})"},
        {no_status, R"({"origin":"launcher","presence":{"kind":"in_launcher"}})"},
        {full,
         R"({"origin":"launcher","presence":{"game_session":{"joinable":true,"server_name":"play.example"},)"
         R"("kind":"in_game","profile_id":"p1","profile_username":"Ysolde","tenant":"vellmoor"},"status":"dnd"})"},
    };
    for (const auto& [payload, expected] : cases) EXPECT_EQ(payload_to_json(payload)->dump(), expected);
}

TEST(PresencePayloadArgument, DecodesTheFrontEndsPayload) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
        const char* body;  // payload_to_json of the decoded payload
    };
    // Null counts as absent and a missing origin becomes "launcher", while an origin that was sent
    // is kept. Unknown members such as x are dropped inside presence, but game_session is passed
    // through as it came. A repeated member or a wrong type refuses the whole payload.
    const Case cases[] = {
        {"status only", R"({"status":"away"})", true, R"({"origin":"launcher","status":"away"})"},
        {"other origin kept for the caller", R"({"status":"away","origin":"web"})", true,
         R"({"origin":"web","status":"away"})"},
        {"nulls", R"({"status":null,"presence":null})", true, R"({"origin":"launcher"})"},
        {"details", R"({"presence":{"kind":"in_launcher","game_session":{"a":[1]},"x":1}})", true,
         R"({"origin":"launcher","presence":{"game_session":{"a":[1]},"kind":"in_launcher"}})"},
        {"repeated member", R"({"status":"a","status":"b"})", false, ""},
        {"status not text", R"({"status":3})", false, ""},
        {"presence not an object", R"({"presence":"in_game"})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = json::read<PresencePayload>(c.text, decode_payload);
        // Must stop the test on a mismatch, since the next step dereferences the decoded payload.
        ASSERT_EQ(decoded.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(payload_to_json(*decoded)->dump(), c.body);
        }
    }
}

// Members are destroyed in reverse order of declaration: state goes first, then the task group,
// and the backend and clock last. Moving clock or backend below tasks would let a loop outlive
// what it uses.
class PresenceTest : public ::testing::Test {
protected:
    ManualClock clock;
    FakeBackend backend;
    std::shared_ptr<FakeIdle> idle = std::make_shared<FakeIdle>();
    // Joined before the clock and the backend go.
    rt::TaskGroup tasks;
    std::shared_ptr<PresenceState> state = PresenceState::create(backend.poster(), idle, clock, tasks);

    // stop() can post an offline notice, so it runs here, while the backend still exists.
    void TearDown() override { state->stop(); }
};

TEST_F(PresenceTest, TheOverrideDecidesTheDetailsSentWithoutChangingThePayload) {
    state->set_override(in_game());
    ASSERT_TRUE(state->heartbeat());
    EXPECT_NE(backend.posted().back().find(R"("kind":"in_game")"), std::string::npos);
    EXPECT_EQ(state->payload(), in_launcher_payload());
    // An empty override brings back the payload's own details at the next heartbeat; nothing has
    // to be restored by hand.
    state->set_override(std::nullopt);
    ASSERT_TRUE(state->heartbeat());
    EXPECT_EQ(backend.posted().back(), R"({"origin":"launcher","presence":{"kind":"in_launcher"}})");
}

TEST_F(PresenceTest, PublishingRecordsTheStatusAndReachesOnlyAListener) {
    struct Case {
        const char* name;
        Json answer;
        std::optional<std::string> status_after;
    };
    // The order matters, because an answer without a text status keeps the earlier one. The
    // statuses run "dnd", "away", then "away" twice more, for the number and for the null.
    const Case cases[] = {
        {"top-level status", Json{{"status", "dnd"}}, "dnd"},
        {"status under data", Json{{"data", {{"status", "away"}}}}, "away"},
        {"numeric status", Json{{"status", 3}}, "away"},
        {"null answer", Json(nullptr), "away"},
    };
    const auto before = state->replies().version();
    for (const auto& c : cases) state->publish_reply(c.answer);
    EXPECT_EQ(state->replies().version(), before) << "nobody listens: the channel keeps its value";
    // From here each answer also goes to the replies channel, even a null one.
    state->set_reply_listener(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->publish_reply(c.answer);
        EXPECT_EQ(state->last_server_status(), c.status_after);
        EXPECT_EQ(state->replies().get(), std::optional<Json>(c.answer));
    }
}

TEST_F(PresenceTest, SetAndPushForcesTheOriginEndsAutoStatusAndAnswersNullOnFailure) {
    state->set_reply_listener(true);
    // Gives the push an automatic status to end; without it the later check for None would prove
    // nothing.
    state->set_auto_status(AutoStatus::Away);
    PresencePayload p;
    p.status = "away";
    p.origin = "somewhere";
    // The pushed payload replaces the old one whole: p has no details, so the body below has no
    // presence member either.
    EXPECT_EQ(state->set_and_push(p), (Json{{"status", "away"}}));
    EXPECT_EQ(backend.posted().back(), R"({"origin":"launcher","status":"away"})");
    EXPECT_EQ(state->auto_status(), AutoStatus::None);
    EXPECT_EQ(state->last_server_status(), "away");

    backend.failing = true;
    p.status = "dnd";
    // A failed post still publishes one null reply, so a listener learns that the push ended. The
    // version therefore rises by exactly one.
    const auto version = state->replies().version();
    EXPECT_TRUE(state->set_and_push(p).is_null());
    EXPECT_EQ(state->replies().version(), version + 1);
    EXPECT_EQ(state->replies().get(), std::optional<Json>(Json(nullptr)));
    EXPECT_EQ(state->last_server_status(), "away") << "a failed post records nothing";
    // The payload is stored even though the post failed, so it says "dnd" while the last server
    // status stays "away".
    EXPECT_EQ(state->payload().status, "dnd");
}

TEST_F(PresenceTest, IdleWatcherTable) {
    struct Row {
        AutoStatus mode;
        const char* status;  // the backend's; "" for none yet (counts as online)
        std::uint64_t idle;
        const char* posted;  // nullptr: nothing posted
        AutoStatus after;
    };
    using A = AutoStatus;
    // The steps are at 300 s for away and 1200 s for offline, both inclusive: 299 posts nothing
    // and 300 posts "away". From None the watcher acts only on an online status, compared with
    // case, so "Online" is left alone. In Away or Offline, a status such as "invisible" or "dnd"
    // makes it give up its mode without posting. Offline lasts until idle time falls below 300, so
    // 600 keeps it and 299 posts "online".
    const Row rows[] = {
        {A::None, "online", 299, nullptr, A::None},         {A::None, "online", 300, "away", A::Away},
        {A::None, "online", 1200, "offline", A::Offline},   {A::None, "", 300, "away", A::Away},
        {A::None, "dnd", 5000, nullptr, A::None},           {A::None, "away", 600, nullptr, A::None},
        {A::Away, "away", 1199, nullptr, A::Away},          {A::Away, "away", 1200, "offline", A::Offline},
        {A::Away, "away", 10, "online", A::None},           {A::Away, "online", 10, "online", A::None},
        {A::Away, "online", 600, nullptr, A::Away},         {A::Away, "invisible", 600, nullptr, A::None},
        {A::Away, "invisible", 10, nullptr, A::None},       {A::Offline, "offline", 600, nullptr, A::Offline},
        {A::Offline, "offline", 5000, nullptr, A::Offline}, {A::Offline, "offline", 299, "online", A::None},
        {A::Offline, "online", 299, "online", A::None},     {A::Offline, "dnd", 5000, nullptr, A::None},
        {A::None, "Online", 600, nullptr, A::None},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << int(r.mode) << ", status '" << r.status << "', idle " << r.idle);
        // A new state for each row keeps status and mode from carrying over. The backend is
        // shared, so posts are counted as a difference.
        auto s = PresenceState::create(backend.poster(), idle, clock, tasks);
        if (*r.status) s->publish_reply(Json{{"status", r.status}});
        s->set_auto_status(r.mode);
        s->set_override(in_game());
        idle->seconds = r.idle;
        const auto posts = backend.count();
        // Runs one pass on this thread, without start(), so the count can be compared straight
        // after.
        s->idle_cycle();
        EXPECT_EQ(s->idle_seconds(), r.idle);
        EXPECT_EQ(s->auto_status(), r.after);
        if (r.posted) {
            ASSERT_EQ(backend.count(), posts + 1);
            const auto body = Json::parse(backend.posted().back());
            EXPECT_EQ(body["status"], r.posted);
            EXPECT_EQ(body["origin"], "launcher");
            EXPECT_EQ(body["presence"]["kind"], "in_game") << "the game's presence is unchanged";
            EXPECT_EQ(s->payload().presence, in_launcher_payload().presence);
        } else {
            EXPECT_EQ(backend.count(), posts);
        }
    }
}

TEST_F(PresenceTest, AnUnreadableIdleTimeCountsAsActivity) {
    idle->seconds = 900;
    // With no status yet, 900 s lies between 300 and 1200, so this pass already posts "away".
    state->idle_cycle();
    EXPECT_EQ(state->idle_seconds(), 900u);
    // The fake still holds 900 seconds, so the 0 read below can come only from the failure.
    idle->failing = true;
    state->set_auto_status(AutoStatus::Away);
    state->idle_cycle();
    EXPECT_EQ(state->idle_seconds(), 0u);
    EXPECT_EQ(backend.posted().back(), R"({"origin":"launcher","presence":{"kind":"in_launcher"},"status":"online"})");
}

TEST_F(PresenceTest, HeartbeatsAtOnceThenEvery30SecondsUntilStopped) {
    // Polls in real time, because the loops run on their own threads and the manual clock says
    // nothing about when they get to run.
    auto wait_posts = [&](std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (backend.count() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return backend.count() >= n;
    };
    state->start();
    ASSERT_TRUE(wait_posts(1)) << "the first heartbeat goes out at once";
    state->start();  // already running: nothing more
    // Time moves only once both loops sleep on the clock, so that 29 s and then 1 s make up the
    // full 30 s heartbeat wait.
    ASSERT_TRUE(clock.wait_for_waiters(2));
    ASSERT_TRUE(clock.advance_waking_nothing(29s)) << "a loop woke before 30 s";
    EXPECT_EQ(backend.count(), 1u);
    clock.advance(1s);
    // Waits until the woken loops sleep again; by then the second heartbeat has been recorded and
    // the counts are steady.
    ASSERT_TRUE(clock.wait_until_parked());
    EXPECT_EQ(clock.waiters(), 2) << "heartbeat and idle watcher, once each";
    EXPECT_EQ(backend.count(), 2u) << "one loop only";

    state->stop();
    // Two heartbeats and the offline notice make three. The check needs no wait, since stop()
    // posts before it returns.
    ASSERT_EQ(backend.count(), 3u);
    EXPECT_EQ(backend.posted().back(), R"({"origin":"launcher","status":"offline"})");
    EXPECT_EQ(state->payload(), in_launcher_payload()) << "the offline notice leaves the payload alone";
    // The loops may still be ending when stop() returns, so their waits are given up to 5 s to
    // disappear.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (clock.waiters() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock.waiters(), 0) << "both loops ended";
    // Covers two heartbeat periods; a loop that had survived would wake here.
    ASSERT_TRUE(clock.advance_waking_nothing(60s));
    EXPECT_EQ(backend.count(), 3u);

    state->start();
    ASSERT_TRUE(wait_posts(4)) << "a new start sends its first heartbeat at once";
}

// The loops use the owner's clock and poster: once the owner's group is
// stopped, neither may touch them, so the clock can go at once.
TEST(PresenceOwner, StoppingTheOwnersGroupEndsBothLoopsBeforeTheClockGoes) {
    FakeBackend backend;
    // Held by pointer so that the test can destroy the clock while the state is still alive.
    auto clock = std::make_unique<ManualClock>();
    rt::TaskGroup tasks;
    auto state = PresenceState::create(backend.poster(), std::make_shared<FakeIdle>(), *clock, tasks);
    state->start();
    ASSERT_TRUE(clock->wait_for_waiters(2)) << "heartbeat and idle watcher asleep on the clock";
    tasks.stop_and_join();
    EXPECT_EQ(tasks.size(), 0u);
    EXPECT_EQ(clock->waiters(), 0) << "both loops ended with their group";
    clock.reset();
    // Counted after the join, when no heartbeat can slip in, so the one extra post must be the
    // notice from stop(), which has to work without the clock.
    const auto posts = backend.count();
    state->stop();
    ASSERT_EQ(backend.count(), posts + 1);
    EXPECT_EQ(backend.posted().back(), R"({"origin":"launcher","status":"offline"})");
}

}  // namespace
}  // namespace tolvan::presence
