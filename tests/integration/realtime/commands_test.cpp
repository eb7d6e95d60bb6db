/*
 * Sends realtime and presence commands through the dispatcher and checks both the answers and what
 * reaches the fakes. The fixture puts a RealtimeService and a PresenceState into the shared
 * states, which the command handlers use. The link goes to a fake Pusher server, the presence
 * posts to the fake backend. Both services sleep on a manual clock while sockets and threads run
 * in real time, so the tests poll in real time and move the clock by hand.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/log.hpp"
#include "discord/discord_rp.hpp"
#include "fake_pusher/fake_pusher.hpp"
#include "fake_pusher/realtime_routes.hpp"
#include "integration/api/api_fixture.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/realtime_commands.hpp"
#include "presence/presence.hpp"
#include "realtime/realtime.hpp"

namespace tolvan::ipc {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// An idle time fixed at zero, so the presence under test does not depend on the machine that runs
// it.
struct NoInput final : platform::IdleTime {
    Result<std::uint64_t> idle_seconds() override { return 0; }
};

// Polls in real time, because the service threads work on while the manual clock stands still. The
// last call to ready() catches a condition that came true during the final sleep.
bool wait_real(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return ready();
}

// The commands through the dispatcher, with the services posting to the fake
// backend's bearer-guarded routes.
class RealtimeCommands : public api::testing::ApiFixture {
protected:
    RealtimeCommands() : ApiFixture(clock) {}

    void SetUp() override {
        // The manual clock starts from the real date, since the backend it talks to runs on real
        // time.
        clock.set_system_time(std::chrono::system_clock::now());
        routes.mount(backend);
        ApiFixture::SetUp();
        ASSERT_TRUE(pusher.start());
        // The routes hand out this endpoint, so it is set once the pusher runs and has a port; the
        // service then connects to the fake under the host name api.tolvan.test.
        routes.set_endpoint({"api.tolvan.test", pusher.port(), "https"});
        realtime::Context context;
        context.api = api;
        context.events = events.get();
        context.clock = &clock;
        context.version = "0.1.197";
        const auto client = backend.client_config();
        // Same roots, pins and name resolution as the API client, so the link to api.tolvan.test
        // accepts the fake's certificate.
        context.trust = {client.extra_ca_pem, client.pins, client.resolve, {}};
        states.realtime = std::make_shared<realtime::RealtimeService>(std::move(context));
        // Holds its own copy of the api pointer. A failed request leaves through TRY as the error
        // of this function, and the command then answers null.
        auto post = [api = api](const nlohmann::json& body) -> Result<nlohmann::json> {
            auto answer = TRY(api::request(*api, "POST", presence::kPresencePath, body));
            return nlohmann::json(answer);
        };
        states.presence = presence::PresenceState::create(post, std::make_shared<NoInput>(), clock, tasks);
        register_realtime_commands(dispatcher, sizes);
    }

    void TearDown() override {
        tasks.stop_and_join();
        // Dropped before the base is torn down, because its context holds a raw pointer to events.
        states.realtime.reset();
        ApiFixture::TearDown();
    }

    // Turns the callback of the dispatcher into a plain return value. After 10 s without an answer
    // the test is marked failed and a default Answer comes back, so the caller's comparisons still
    // run.
    Answer call(std::string name, std::string args = "{}") {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Answer> answer;
        dispatcher.handle({std::move(name), std::move(args), false, "main"}, [&](Answer a) {
            std::lock_guard lock(mutex);
            answer = std::move(a);
            cv.notify_all();
        });
        // Locked only after handle() has returned, so a command that answers on this same thread
        // can take the mutex in its callback. The predicate covers an answer that came before the
        // wait.
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return answer.has_value(); });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(Answer{});
    }

    std::vector<std::string> presence_bodies() {
        std::vector<std::string> out;
        for (const auto& body : routes.presence_posts()) out.push_back(body.dump());
        return out;
    }

    ManualClock clock;
    fake::FakePusher pusher{[this] {
        fake::FakePusher::Options o;
        o.clock = &clock;
        return o;
    }()};
    // Starts without an endpoint; SetUp gives it one.
    fake::RealtimeRoutes routes{fake::FakePusher::Options{}, {}};
    AppStates states;
    // Built on states before SetUp fills them, and a test may empty them again: the handlers must
    // look at the states when a command comes.
    Dispatcher dispatcher{states};
    std::shared_ptr<MissingJarBytesCache> sizes = std::make_shared<MissingJarBytesCache>();
    // The presence loops; joined before the clock and the backend go.
    rt::TaskGroup tasks;
};

TEST_F(RealtimeCommands, StartRunsLinkAndPresenceOnceAndStopEndsThemWithOneOfflineNotice) {
    sign_in();
    EXPECT_EQ(call("realtime_start").value, Json(true));
    EXPECT_EQ(call("realtime_start").value, Json(true));
    // Two channels: the player's private one and the public announcements.
    ASSERT_TRUE(wait_real([&] { return pusher.subscribed().size() == 2; }));
    ASSERT_TRUE(wait_real([&] { return routes.presence_posts().size() == 1; })) << "first heartbeat at once";
    EXPECT_TRUE(logs->contains("realtime: start called but already running"));
    EXPECT_EQ(presence_bodies()[0], R"({"origin":"launcher","presence":{"kind":"in_launcher"}})");

    // Planted so that the emptying of the cache by realtime_stop can be seen below.
    sizes->store({"vellmoor", "stable", "1.0.0", "x"}, 42);
    EXPECT_EQ(call("realtime_stop").value, Json(nullptr));
    EXPECT_TRUE(logs->contains("realtime: run_loop returned (task ended)")) << "answered once the loop ended";
    EXPECT_FALSE(sizes->find({"vellmoor", "stable", "1.0.0", "x"})) << "the size cache is emptied";
    // One heartbeat and one offline notice. The count is read without polling, so the notice must
    // have been posted before the command answered.
    ASSERT_EQ(routes.presence_posts().size(), 2u);
    EXPECT_EQ(presence_bodies()[1], R"({"origin":"launcher","status":"offline"})");
    EXPECT_EQ(routes.status_of("usr_0001"), "offline");
    // Neither loop goes on.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (clock.waiters() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.waiters(), 0) << "a loop still sleeps on the clock";
    // With no sleeper left, 90 s may pass without waking anybody; a surviving loop would add a
    // post or a connection.
    ASSERT_TRUE(clock.advance_waking_nothing(90s));
    EXPECT_EQ(routes.presence_posts().size(), 2u);
    EXPECT_EQ(pusher.accepted(), 1);
}

// The answer carries what the player does, as the backend holds it: the
// Discord presence made from it says the player is in game.
TEST_F(RealtimeCommands, ThePresenceAnswerCarriesTheGameToTheDiscordPresence) {
    sign_in();
    const auto answer = call("presence_set_status",
                             R"({"payload":{"status":"online","presence":{"kind":"in_game","tenant":"vellmoor"}}})");
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    // Goes through text because the answer is an ordered_json while read_presence is given a plain
    // nlohmann::json.
    const auto view = discord::read_presence(nlohmann::json::parse(answer.value.dump()));
    ASSERT_TRUE(view.has_value());
    const auto activity = discord::build_activity(*view, std::nullopt, 0, "vellmoor.test");
    EXPECT_EQ(activity.details, "En jeu");
    EXPECT_EQ(activity.kind_key, "in_game");
}

TEST_F(RealtimeCommands, PresenceSetStatusForcesTheLauncherOriginAndAnswersTheBackend) {
    sign_in();
    // realtime_start is not called in this test, so no heartbeat mixes with the posts and the
    // counts below are those of the commands alone.
    const auto answer = call("presence_set_status", R"({"payload":{"status":"away","origin":"web"}})");
    EXPECT_EQ(answer.value, Json({{"status", "away"}}));
    EXPECT_EQ(presence_bodies().back(), R"({"origin":"launcher","status":"away"})");

    // A key given twice makes the payload ambiguous: it is refused before anything is posted, and
    // the count stays at 1.
    const auto refused = call("presence_set_status", R"({"payload":{"status":"a","status":"b"}})");
    EXPECT_EQ(refused.kind, Answer::Kind::Refused);
    EXPECT_EQ(routes.presence_posts().size(), 1u);

    api->session().take();  // the backend refuses a post without a bearer: the command answers null
    EXPECT_EQ(call("presence_set_status", R"({"payload":{"status":"dnd"}})").value, Json(nullptr));
    EXPECT_EQ(routes.presence_posts().size(), 1u);
}

TEST_F(RealtimeCommands, MissingServicesAreTolerated) {
    // Both services are taken away after the commands were registered: the start then answers
    // false, the other two commands null, and nothing is posted.
    states.realtime.reset();
    states.presence.reset();
    EXPECT_EQ(call("realtime_start").value, Json(false));
    EXPECT_EQ(call("realtime_stop").value, Json(nullptr));
    EXPECT_EQ(call("presence_set_status", R"({"payload":{"status":"away"}})").value, Json(nullptr));
    EXPECT_TRUE(routes.presence_posts().empty());
}

}  // namespace
}  // namespace tolvan::ipc
