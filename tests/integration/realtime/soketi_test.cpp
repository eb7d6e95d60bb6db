// The realtime link against its real peer: soketi (npm) behind Debian's nginx
// as TLS front, with the backend's channel authorisation signed for soketi's
// app. Events triggered through soketi's HTTP API reach the page, and the
// link comes back, subscribed again, after the front closes it as idle,
// after soketi's own restart and after soketi dies. Where soketi or nginx
// cannot start the test fails under CI=true and is skipped elsewhere.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_pusher/realtime_routes.hpp"
#include "integration/api/api_fixture.hpp"
#include "integration/realtime/soketi_host.hpp"
#include "realtime/realtime.hpp"
#include "support/files/files.hpp"
#include "support/nginx_host.hpp"

namespace tolvan::realtime {
namespace {

using namespace std::chrono_literals;
using api::testing::ApiFixture;

const std::string kUserChannel = "private-user.usr_0001";
// How long the front lets a link carry nothing before closing it.
constexpr auto kFrontIdleClose = 1500ms;

bool on_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

fake::FakePusher::Options app_of(const testing::SoketiHost::App& app) {
    fake::FakePusher::Options options;
    options.app_key = app.key;
    options.app_secret = app.secret;
    return options;
}

class SoketiTest : public ApiFixture {
public:
    SoketiTest() : ApiFixture(clock) {}

    void SetUp() override {
        log::install(*log::Filter::parse("info,tolvan_launcher_lib::realtime=debug"), {});
        clock.set_system_time(std::chrono::system_clock::now());
        routes.mount(backend);
        ApiFixture::SetUp();
    }

    void TearDown() override {
        service.reset();
        if (HasFailure()) {
            std::lock_guard lock(logs->mutex);
            for (const auto& line : logs->lines) std::fprintf(stderr, "log: %s\n", line.c_str());
            if (soketi) std::fprintf(stderr, "soketi: %s\n", soketi->log_text().c_str());
        }
        ApiFixture::TearDown();
        log::install(log::Filter::info(), {});
    }

    // The events of the given name that reached the page.
    int received(std::string_view name) {
        std::lock_guard lock(events->mutex);
        int n = 0;
        for (const auto& [event, payload] : events->events)
            n += event == kEventName && payload.value("name", "") == name;
        return n;
    }

    // Waits, bounded in real time, for `confirmed` subscriptions in all;
    // whenever the link backs off after a failed attempt, moves the clock
    // past the longest back-off. Once live, the session is ten seconds old
    // on the link's clock (short of its 25 s ping), so that it counts as
    // one that stayed up when the front ends it.
    bool live_with(int confirmed) {
        for (int k = 0; k < 3000; ++k) {
            if (logs->count("realtime: subscription confirmed") >= confirmed) {
                clock.advance(10s);
                return true;
            }
            const int backoffs = logs->count("realtime: session error, backing off");
            if (backoffs > backoffs_passed && clock.waiters() >= 1) {
                backoffs_passed = backoffs;
                clock.advance(kMaxBackoff);
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Triggers `count` events on the player's channel and as many on the
    // announcements, and waits until all of them reached the page.
    void exchange(int count) {
        const int before_user = received("friend.request.accepted");
        const int before_public = received("announcement");
        for (int k = 0; k < count; ++k) {
            ++pushed;
            ASSERT_EQ(soketi->trigger("friend.request.accepted", kUserChannel,
                                      R"({"friend":{"id":"usr_)" + std::to_string(k) + R"(","name":"Odile"}})"),
                      200);
            ++pushed;
            ASSERT_EQ(soketi->trigger("announcement", std::string(kAnnouncements), R"({"text":"Bienvenue"})"), 200);
        }
        for (int k = 0; k < 1000; ++k) {
            if (received("friend.request.accepted") - before_user >= count &&
                received("announcement") - before_public >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(received("friend.request.accepted") - before_user, count);
        EXPECT_EQ(received("announcement") - before_public, count);
    }

    ManualClock clock;
    testing::TempDir temp;
    fake::RealtimeRoutes routes{app_of(testing::SoketiHost::App{}), {}};
    std::unique_ptr<testing::SoketiHost> soketi;
    std::unique_ptr<RealtimeService> service;
    int pushed = 0;
    int backoffs_passed = 0;
};

TEST_F(SoketiTest, TheLinkSubscribesReceivesAndComesBackAfterIdleClosesAndRestarts) {
    std::string why;
    const auto build = testing::SoketiHost::installed(why);
    if (!build) {
        if (on_ci()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    soketi = std::make_unique<testing::SoketiHost>(temp.path() / "soketi", testing::SoketiHost::App{});
    if (!soketi->start(why)) {
        if (on_ci()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    auto front = bench::NginxHost::start_front(temp.path() / "nginx", soketi->port(), kFrontIdleClose);
    if (!front) {
        if (on_ci()) FAIL() << "Debian's nginx (nginx-light) did not start as the TLS front";
        GTEST_SKIP() << "Debian's nginx (nginx-light, scripts/install-deps.sh) is the TLS front";
    }

    routes.set_endpoint({std::string(test_pki::kApiHost), front->port(), "https"});
    Context context;
    context.api = api;
    context.events = events.get();
    context.clock = &clock;
    context.version = "0.1.197";
    context.origin = "https://api.tolvan.test";
    context.user_agent = "TolvanLauncher/0.1.197";
    const auto client = backend.client_config();
    context.trust = {client.extra_ca_pem, client.pins, client.resolve, {}};
    service = std::make_unique<RealtimeService>(std::move(context));

    sign_in();
    service->start();
    // The player's channel, authorised by the backend, and the announcements.
    int confirmed = 2;
    ASSERT_TRUE(live_with(confirmed)) << "the link never became live";
    EXPECT_TRUE(logs->contains("realtime: subscription confirmed channel=" + kUserChannel));
    exchange(20);

    int sessions = 1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("idle close " + std::to_string(round));
        // Nothing more goes over the link: the front closes it once idle.
        confirmed += 2;
        ASSERT_TRUE(live_with(confirmed)) << "no new session after the front's idle close";
        ++sessions;
        exchange(5);
    }
    EXPECT_EQ(logs->count("realtime: session ended cleanly, reconnecting"), 3) << "the front's idle closes";

    struct Stop {
        const char* name;
        int signal;
    };
    for (const auto& stop : {Stop{"soketi restarted", SIGTERM}, Stop{"soketi killed", SIGKILL}}) {
        SCOPED_TRACE(stop.name);
        soketi->stop(stop.signal);
        ASSERT_TRUE(soketi->start(why)) << why;
        confirmed += 2;
        ASSERT_TRUE(live_with(confirmed)) << "no new session after " << stop.name;
        ++sessions;
        exchange(5);
    }

    EXPECT_TRUE(logs->contains("realtime: pusher protocol error code=4200")) << "soketi's own shutdown";

    const int user = received("friend.request.accepted");
    const int announcements = received("announcement");
    EXPECT_EQ(user + announcements, pushed);
    EXPECT_EQ(received("connection.restored"), sessions - 1);
    {
        std::lock_guard lock(events->mutex);
        std::vector<std::string> first;
        for (const auto& [event, payload] : events->events)
            if (event == kEventName && payload.value("name", "") != "connection.restored" && first.size() < 2)
                first.push_back(payload.dump());
        EXPECT_EQ(first, (std::vector<std::string>{
                             R"({"data":{"friend":{"id":"usr_0","name":"Odile"}},"name":"friend.request.accepted"})",
                             R"({"data":{"text":"Bienvenue"},"name":"announcement"})"}));
    }
    std::cout << "[ soketi ] soketi " << build->soketi << " with uWebSockets.js from " << build->uws_package << " "
              << build->uws_version << " on Node.js " << build->node << ", behind nginx: " << sessions << " sessions, "
              << pushed << " events triggered, " << user << " on " << kUserChannel << " and " << announcements << " on "
              << kAnnouncements << " received\n";
    service.reset();  // before the front goes
}

}  // namespace
}  // namespace tolvan::realtime
