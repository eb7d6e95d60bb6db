// `discord_rp_set_enabled` through the dispatcher, against the fake backend's
// bearer-guarded privacy route and the fake local Discord client.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/api.hpp"
#include "discord/discord_rp.hpp"
#include "fake_discord/fake_discord.hpp"
#include "integration/api/api_fixture.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/realtime_commands.hpp"
#include "support/files/files.hpp"

namespace tolvan::discord {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A command goes in at the dispatcher, and the tests look at each place it should reach: the
// answer, the PATCH received by the HTTP backend, the preference held by the Discord state and the
// activity seen by the fake client. SetUp joins these parts, with `privacy` as the backend's
// stored copy. The first test starts the publishing loop and lets it fall asleep before it sends
// the command. The second never starts the loop, since a refusal only has to leave both copies of
// the preference alone.
constexpr const char* kAppId = "1180000000000000001";

class DiscordCommand : public api::testing::ApiFixture {
protected:
    DiscordCommand() : ApiFixture(clock) {}

    void SetUp() override {
        clock.set_system_time(std::chrono::system_clock::now());  // no clock skew with the fake's Date
        // The fake answers every /api/v1/me route 401 without a valid bearer.
        backend.server().Get("/api/v1/me/privacy", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(Json{{"data", privacy}}.dump(), "application/json");
        });
        backend.server().Patch("/api/v1/me/privacy", [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions switched off, malformed JSON gives a discarded value. That is not an
            // object, so it ends in the 422 below instead of throwing inside the handler.
            const auto body = Json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex);
            if (!body.is_object() || body.size() != 1 || !body.contains("discord_rich_presence")) {
                res.status = 422;
                return;
            }
            privacy["discord_rich_presence"] = body["discord_rich_presence"];
            res.set_content(Json{{"data", privacy}}.dump(), "application/json");
        });
        ApiFixture::SetUp();
        auto request = [api = api](std::string_view method, std::string_view path,
                                   const std::optional<Json>& body) -> Result<Json> {
            return Json(TRY(api::request(*api, method, path, body)));
        };
        // The connector looks in this fixture's temporary folder, where `peer` listens, so a real
        // Discord client on the machine is not contacted.
        rp = std::make_shared<DiscordRpState>(
            request, Settings{kAppId, "vellmoor.test"}, clock, [this](const std::string& id) {
                return IpcClient::connect(id, IpcOptions{dir.path(), kIoDeadline, 4242});
            });
        states.api = api;
        states.discord = rp;
        ipc::register_realtime_commands(dispatcher, nullptr);
    }

    void TearDown() override {
        // Ends the loop first, while the backend, the peer and the folder it uses still exist.
        // This also runs after the test that never started it.
        rp->stop();
        ApiFixture::TearDown();
    }

    // Turns the dispatcher's callback into a blocking call. The predicate covers an answer given
    // before the wait begins. Without an answer in 10 s the test is marked failed and a default
    // answer is returned, so the caller can go on.
    ipc::Answer call(std::string args) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<ipc::Answer> answer;
        dispatcher.handle({"discord_rp_set_enabled", std::move(args), false, "main"}, [&](ipc::Answer a) {
            std::lock_guard lock(m);
            answer = std::move(a);
            // Notifying under the lock keeps the waiter from returning, and so from destroying
            // `cv`, before this call is done with it.
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return answer.has_value(); });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(ipc::Answer{});
    }

    std::vector<std::string> patches() {
        std::vector<std::string> out;
        for (const auto& r : backend.requests("PATCH", "/api/v1/me/privacy")) out.push_back(r.body);
        return out;
    }

    ManualClock clock;
    testing::TempDir dir;
    testing::FakeDiscord peer{dir.path(), kAppId};
    // Guards `privacy`, which the HTTP handlers touch while they serve a request and the tests
    // read directly.
    std::mutex mutex;
    Json privacy = Json{{"joinable_by", "friends"}, {"discord_rich_presence", true}};
    std::shared_ptr<DiscordRpState> rp;
    // Declared ahead of the dispatcher, which is built from it. SetUp fills in its members later.
    ipc::AppStates states;
    ipc::Dispatcher dispatcher{states};
};

TEST_F(DiscordCommand, SwitchingOffIsStoredWithTheBearerAndClearsTheActivityAtOnce) {
    sign_in();
    rp->start([] {
        return std::optional<Json>(Json{{"data", {{"status", "online"}, {"presence", {{"kind", "in_launcher"}}}}}});
    });
    ASSERT_TRUE(peer.wait_for_commands(1));
    ASSERT_FALSE(peer.activities().back().is_null());
    // The loop must already be asleep on the clock. Otherwise the second command could come from a
    // pass that was still running, and the test would not prove the wake-up.
    ASSERT_TRUE(clock.wait_for_waiters(1));

    const auto answer = call(R"({"enabled":false})");
    EXPECT_EQ(answer.kind, ipc::Answer::Kind::Ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    ASSERT_EQ(patches(), std::vector<std::string>{R"({"discord_rich_presence":false})"});
    EXPECT_TRUE(backend.requests("PATCH", "/api/v1/me/privacy")[0].header("Authorization").starts_with("Bearer "));
    EXPECT_FALSE(rp->privacy().discord_rich_presence);
    // No clock movement: the wake-up alone ends the loop's wait.
    ASSERT_TRUE(peer.wait_for_commands(2));
    EXPECT_TRUE(peer.activities().back().is_null());
}

TEST_F(DiscordCommand, RefusalsKeepThePreference) {
    struct Case {
        const char* name;
        bool signed_in;
        const char* args;
        std::optional<fake::Answer> scripted;
        ipc::Answer::Kind kind;
    };
    // Failed means that valid arguments met a missing session or a backend error. Refused means
    // that the arguments themselves were not accepted.
    const Case cases[] = {
        {"backend down", true, R"({"enabled":false})", fake::Answer{.status = 503, .body = R"({"error":"down"})"},
         ipc::Answer::Kind::Failed},
        {"signed out", false, R"({"enabled":false})", std::nullopt, ipc::Answer::Kind::Failed},
        {"no enabled argument", true, "{}", std::nullopt, ipc::Answer::Kind::Refused},
        {"enabled not a boolean", true, R"({"enabled":"off"})", std::nullopt, ipc::Answer::Kind::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the signed-out case has to drop the session left by the
        // case before it.
        if (c.signed_in) sign_in();
        else (void)api::take_session(*api);
        // Keeps the scripted 503 of the first case from answering a later one.
        backend.clear_scripts();
        if (c.scripted) backend.script("PATCH", "/api/v1/me/privacy", *c.scripted);
        EXPECT_EQ(call(c.args).kind, c.kind);
        EXPECT_TRUE(rp->privacy().discord_rich_presence);
        // The backend's own copy is checked as well as the client's, since the two could differ.
        std::lock_guard lock(mutex);
        EXPECT_EQ(privacy["discord_rich_presence"], true);
    }
}

}  // namespace
}  // namespace tolvan::discord
