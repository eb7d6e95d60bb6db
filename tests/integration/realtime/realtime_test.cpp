/*
 * Drives a RealtimeService against a fake Pusher server and a fake HTTP backend, and judges it by
 * the frames the server received, the events emitted and the log lines. The service reads time
 * from a manual clock, while sockets and threads run in real time. A test therefore waits in real
 * time until the service sleeps on the clock, then advances it; an advance made too early would
 * pass before the sleep had begun. use_pusher() builds a new server and a new service, which lets
 * the table tests run their cases one after another in one fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "fake_pusher/fake_pusher.hpp"
#include "fake_pusher/realtime_routes.hpp"
#include "integration/api/api_fixture.hpp"
#include "realtime/realtime.hpp"
#include "support/fake_file_ops/log_capture.hpp"

namespace tolvan::realtime {
namespace {

using namespace std::chrono_literals;
using api::testing::ApiFixture;

// Given both to the fake server and to the service, so that the two agree on the Origin header.
constexpr std::string_view kOrigin = "https://api.tolvan.test";
// The channel of the account that sign_in() uses; the authorisation request and the expected
// signature are both made for this name.
const std::string kUserChannel = "private-user.usr_0001";

// Measures real time, not the manual clock. Returns as soon as ready() holds, and asks once more
// after the deadline so that a change during the last sleep still counts.
bool wait_real(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return ready();
}

// Owns the fakes, the clock and the service under test. The inherited members are made public
// because the case tables hold functions that take a RealtimeTest& and reach them from outside the
// class.
class RealtimeTest : public ApiFixture {
public:
    using ApiFixture::api;
    using ApiFixture::backend;
    using ApiFixture::events;
    using ApiFixture::logs;
    using ApiFixture::sign_in;

    RealtimeTest() : ApiFixture(clock) {}

    // The tests count log lines, so a case must not find those of the case before it. The lock is
    // needed because other threads may be appending.
    void clear_logs() {
        std::lock_guard lock(logs->mutex);
        logs->lines.clear();
    }

    // A null chain makes the fake speak plain websocket, to go with the http scheme; otherwise it
    // serves TLS with the given chain. The fake shares the manual clock, so its time stamps can be
    // compared exactly.
    fake::FakePusher::Options pusher_options(const test_pki::Chain* chain = &test_pki::trusted()) {
        fake::FakePusher::Options options;
        options.chain = chain;
        options.origin = std::string(kOrigin);
        options.clock = &clock;
        return options;
    }

    void SetUp() override {
        // The tests wait on lines below INFO, so the filter opens this one module down to trace;
        // TearDown puts the plain info filter back.
        log::install(*log::Filter::parse("info,tolvan_launcher_lib::realtime=trace"), {});
        // The backend's Date header is real time; the skew guard compares it with ours.
        clock.set_system_time(std::chrono::system_clock::now());
        routes.mount(backend);
        ApiFixture::SetUp();
        use_pusher(pusher_options());
    }

    void TearDown() override {
        // The service goes first: it holds raw pointers to events and the clock, and its wake
        // callback uses this fixture.
        service.reset();
        if (HasFailure()) {
            std::lock_guard lock(logs->mutex);
            for (const auto& line : logs->lines) std::fprintf(stderr, "log: %s\n", line.c_str());
        }
        ApiFixture::TearDown();
        log::install(log::Filter::info(), {});
    }

    // Replaces the server and the service together. The old service is dropped before its server,
    // and the new one is created but not started. adjust runs last, so it can override any field
    // of the context set here.
    void use_pusher(fake::FakePusher::Options options, std::string scheme = "https",
                    const std::function<void(Context&)>& adjust = {}) {
        service.reset();
        pusher = std::make_unique<fake::FakePusher>(std::move(options));
        ASSERT_TRUE(pusher->start());
        // The service learns host, port and scheme from the backend's configuration route, so the
        // route must name the new port before a test starts the service.
        routes.set_endpoint({"api.tolvan.test", pusher->port(), scheme});
        Context context;
        context.api = api;
        context.events = events.get();
        // Counts the wake-ups of the update checker instead of running one.
        context.wake_update_checker = [this] { ++wakes; };
        context.clock = &clock;
        context.version = "0.1.197";
        context.origin = std::string(kOrigin);
        context.user_agent = "TolvanLauncher/0.1.197";
        const auto client = backend.client_config();
        context.trust = {client.extra_ca_pem, client.pins, client.resolve, {}};
        if (adjust) adjust(context);
        service = std::make_unique<RealtimeService>(std::move(context));
    }

    // Signs in, starts and waits until the session is live.
    void start_live() { start_live_with(2); }
    // The same, with this many subscriptions confirmed.
    void start_live_with(int confirmed) {
        sign_in();
        service->start();
        // Counts confirmations since the last clear_logs(), so a case that starts afresh must
        // clear the log first. Connections are numbered from 1, hence accepted() is also the
        // number of the newest one; its two frames are the two subscriptions.
        ASSERT_TRUE(wait_real([&] {
            return logs->count("realtime: subscription confirmed") >= confirmed &&
                   static_cast<int>(frames_of(pusher->accepted()).size()) >= 2;
        })) << "session never became live";
        // Live also means asleep on the clock: from here a test can advance time and know that the
        // session will notice.
        ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    }

    std::vector<std::string> frames_of(int connection) {
        std::vector<std::string> out;
        for (const auto& f : pusher->frames())
            if (f.connection == connection) out.push_back(f.text);
        return out;
    }

    // Counts the launcher's own ping messages, which are text frames, over the connections of the
    // current server. Pings of the websocket protocol are not among them.
    int pings() {
        int n = 0;
        for (const auto& f : pusher->frames()) n += f.text == ping_frame();
        return n;
    }

    // Copies the payloads sent under kEventName, in the order they were emitted. The lock is there
    // because the service emits from its own thread.
    std::vector<nlohmann::ordered_json> realtime_events() {
        std::lock_guard lock(events->mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : events->events)
            if (name == kEventName) out.push_back(payload);
        return out;
    }

    // The count runs from the last clear_logs(), so a later step has to ask for the running total:
    // two confirmations per session make 4 after the second session and 6 after the third.
    bool wait_log(std::string_view needle, int count = 1) {
        return wait_real([&] { return logs->count(needle) >= count; });
    }

    // Declared ahead of the server and the service, which both keep its address and are destroyed
    // before it.
    ManualClock clock;
    fake::RealtimeRoutes routes{fake::FakePusher::Options{}, {}};
    std::unique_ptr<fake::FakePusher> pusher;
    std::unique_ptr<RealtimeService> service;
    std::atomic<int> wakes{0};
};

TEST_F(RealtimeTest, ConnectsAuthorisesAndSubscribesWithTheExactFrames) {
    start_live();
    const auto upgrades = pusher->upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/app/tolvan-app-key?protocol=7&client=launcher&version=0.1.197");
    EXPECT_EQ(upgrades[0].origin, kOrigin);
    EXPECT_EQ(upgrades[0].status, 101);
    EXPECT_TRUE(logs->contains("realtime: connecting url=wss://api.tolvan.test:" + std::to_string(pusher->port()) +
                               "/app/tolvan-app-key?protocol=7&client=launcher&version=0.1.197"));

    const auto socket_id = pusher->last_socket_id();
    // One request although two channels are subscribed: only the private one needs a signature,
    // and that signature is bound to the socket id of this connection.
    const auto auth = backend.requests("POST", fake::kChannelAuthPath);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].body, "socket_id=" + socket_id + "&channel_name=private-user.usr_0001");
    EXPECT_EQ(auth[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(auth[0].header("Authorization").starts_with("Bearer "));

    const auto frames = frames_of(1);
    ASSERT_EQ(frames.size(), 2u);
    // The fake computes the signature it expects for this socket and channel, so the whole text
    // can be compared, order of keys included. The private channel comes first, then the public
    // one without an auth member.
    EXPECT_EQ(frames[0], R"({"data":{"auth":")" + pusher->sign(socket_id, kUserChannel) +
                             R"(","channel":"private-user.usr_0001"},"event":"pusher:subscribe"})");
    EXPECT_EQ(frames[1], R"({"data":{"channel":"launcher.announcements"},"event":"pusher:subscribe"})");
    EXPECT_EQ(pusher->subscribed(), (std::vector<std::string>{kUserChannel, "launcher.announcements"}));
    EXPECT_TRUE(realtime_events().empty()) << "the first session announces no reconnection";
    EXPECT_TRUE(logs->contains("realtime: config resolved host=api.tolvan.test"));
}

TEST_F(RealtimeTest, PingsEvery25SecondsAndGivesUpAfter60SecondsOfSilence) {
    struct Case {
        const char* name;
        bool silent;
    };
    for (const Case c : {Case{"answering server", false}, Case{"silent server", true}}) {
        SCOPED_TRACE(c.name);
        use_pusher(pusher_options());
        // Cleared after use_pusher(), because the old service it drops may still log on its way
        // out.
        clear_logs();
        start_live();
        // Silent only from here on: the handshake and the subscriptions needed their answers.
        pusher->set_silent(c.silent);
        const auto live_at = clock.now();

        // 24 s and then 1 s pin the first ping to exactly 25 s: an earlier one would show up here,
        // a later one would fail the wait below.
        ASSERT_TRUE(clock.advance_waking_nothing(24s)) << "the session woke before 25 s";
        EXPECT_EQ(pings(), 0) << "no ping before 25 s";
        std::uint64_t begun = 0;
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
            // Read before the advance, so that the waits the advance sets off are counted on top
            // of it.
            begun = clock.waits_begun();
            clock.advance(n == 1 ? 1s : 25s);
            ASSERT_TRUE(wait_real([&] { return pings() >= n; })) << "ping " << n;
            // The third ping has its own ending below, since in the silent case no further rest of
            // the same session follows it.
            if (n == 3) break;
            // The session waits for the ping's write, rests, and with an
            // answering server rests again once it has read the pong. A waiter
            // seen earlier may be the write, which the next 25 s would time out.
            ASSERT_TRUE(clock.wait_for_waits_begun(begun + (c.silent ? 2 : 3))) << "rest after ping " << n;
        }
        const auto frames = pusher->frames();
        std::vector<Clock::Instant> at;
        for (const auto& f : frames)
            if (f.text == ping_frame()) at.push_back(f.at);
        ASSERT_EQ(at.size(), 3u);
        // The stamps come from the shared manual clock, which moves only when the test moves it,
        // so exact equality can be asked for.
        EXPECT_EQ(at[0] - live_at, 25s);
        EXPECT_EQ(at[1] - at[0], 25s);
        EXPECT_EQ(at[2] - at[1], 25s);
        // At 75 s without a frame the silent server's session has ended; the
        // answering server's pongs keep it alive.
        if (c.silent) {
            // Silence is judged when the session wakes: at 50 s it is still under the limit of 60
            // s, at 75 s it is over.
            ASSERT_TRUE(wait_log("reverb idle timeout"));
            // It had been live for a minute: the next attempt is at once.
            EXPECT_TRUE(logs->contains(
                "realtime: session error, reconnecting at once error=network error: reverb idle timeout"));
        } else {
            ASSERT_TRUE(clock.wait_for_waits_begun(begun + 3)) << "rest after the third pong";
            EXPECT_FALSE(logs->contains("reverb idle timeout"));
            EXPECT_EQ(pusher->accepted(), 1);
        }
        service->stop();
    }
}

TEST_F(RealtimeTest, WebsocketPingsAreAnsweredAndKeepASilentSessionAlive) {
    start_live();
    pusher->set_silent(true);
    // The launcher's own pings go out at 40 s and 80 s. Each is waited for before
    // time moves on, or the next 20 s could pass its 15 s write deadline while
    // the frame is still on its way.
    constexpr int kOwnPingsBy[] = {0, 0, 1, 1, 2};
    // The clock moves in steps of 20 s. A ping due at 25 s therefore goes out at 40 s, and the
    // next, due at 65 s, at 80 s. The table is read from index 1; its entry 0 is not used.
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
        clock.advance(20s);
        ASSERT_TRUE(wait_real([&] { return pings() >= kOwnPingsBy[n]; })) << "own ping by " << 20 * n << " s";
        pusher->ping("beat-" + std::to_string(n));
        // The pong is awaited before time moves on. It shows that the session has read the ping,
        // which is what restarts its silence limit; it must carry the same text as the ping.
        ASSERT_TRUE(wait_real([&] { return static_cast<int>(pusher->pongs().size()) == n; }));
        EXPECT_EQ(pusher->pongs().back(), "beat-" + std::to_string(n));
    }
    // 80 s of pings from the server and no other frame: still the first session.
    ASSERT_TRUE(clock.wait_until_parked());
    EXPECT_FALSE(logs->contains("reverb idle timeout"));
    EXPECT_EQ(pusher->accepted(), 1);
}

TEST_F(RealtimeTest, FailuresBackOffOneTwoFourEightSixteenThenThirtySeconds) {
    pusher->set_refuse_connections(4100, "Over capacity");  // "reconnect after a pause"
    sign_in();
    service->start();
    // The wait doubles up to 16 s and is then capped: 30 s where doubling would give 32 s, and 30
    // s again after that.
    const std::chrono::milliseconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    int attempt = 1;
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        // attempt is both the number of failures logged so far and the number of connections made,
        // because each connection is refused once.
        ASSERT_TRUE(wait_log("realtime: session error, backing off", attempt));
        EXPECT_TRUE(logs->contains("backoff_ms=" + std::to_string(wait.count())));
        ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
        // Stops one millisecond short, so the single millisecond below is what ends the back-off.
        ASSERT_TRUE(clock.advance_waking_nothing(wait - 1ms)) << "woke before the back-off ended";
        EXPECT_EQ(pusher->accepted(), attempt) << "reconnected before the back-off ended";
        clock.advance(1ms);
        ++attempt;
        ASSERT_TRUE(wait_real([&] { return pusher->accepted() == attempt; }));
    }
    EXPECT_TRUE(logs->contains("reverb refused: 4100 Over capacity"));
    // Seven waits make eight connections, all from the one configuration fetched at the start.
    EXPECT_EQ(backend.count("GET", "/api/v1/realtime/config"), 1u) << "the configuration is fetched once per start";
}

TEST_F(RealtimeTest, ACleanEndResetsTheBackOffButAnEndRightAfterConnectingCountsAsAFailure) {
    start_live();
    // The clock has not moved since the connection opened, so the session is 0 s old and its clean
    // close counts as a failure with the first back-off of 1 s.
    pusher->close();  // within 5 s of connecting
    ASSERT_TRUE(wait_log("within 5 s of connecting"));
    EXPECT_TRUE(logs->contains("backoff_ms=1000"));
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    clock.advance(1s);
    ASSERT_TRUE(wait_log("realtime: subscription confirmed", 4));
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    // Takes the second session past the 5 s mark, so that the same close now counts as a clean
    // end.
    clock.advance(10s);
    pusher->close();
    ASSERT_TRUE(wait_log("realtime: session ended cleanly, reconnecting"));
    // Reconnected at once, without a wait.
    ASSERT_TRUE(wait_log("realtime: subscription confirmed", 6));
    // Three sessions: the second and third announce the reconnection.
    const auto restored = realtime_events();
    ASSERT_EQ(restored.size(), 2u);
    for (const auto& e : restored) EXPECT_EQ(e.dump(), R"({"data":{},"name":"connection.restored"})");
    EXPECT_EQ(logs->count("realtime: reconnect\u00e9 \u2014 connection.restored \u00e9mis"), 2);
}

TEST_F(RealtimeTest, ForwardsApplicationEventsAndWakesTheCheckerOnBuildPublished) {
    ::tolvan::testing::LogCapture capture;
    start_live();
    pusher->push("friend.online", "private-user.usr_0001", R"({"id":"usr_2","name":"Odile"})");
    // A frame without data is still an application event; the page gets null for it.
    pusher->send_text(R"({"event":"friend.offline","channel":"private-user.usr_0001"})");
    pusher->push("build.published", "launcher.vellmoor.stable", R"({"version":"2.0.0"})");
    // This frame and the next two belong to the protocol, as their prefixes say: they are logged
    // but not forwarded, so the page sees three events out of six frames.
    pusher->push("pusher:unknown_thing", "x", "{}");
    pusher->push("pusher_internal:subscription_succeeded", "launcher.other", "{}");
    pusher->push("pusher:error", "", R"({"code":4200})");
    ASSERT_TRUE(wait_real([&] { return realtime_events().size() >= 3; }));
    const auto seen = realtime_events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].dump(), R"({"data":{"id":"usr_2","name":"Odile"},"name":"friend.online"})");
    EXPECT_EQ(seen[1].dump(), R"({"data":null,"name":"friend.offline"})");
    EXPECT_EQ(seen[2].dump(), R"({"data":{"version":"2.0.0"},"name":"build.published"})");
    // Of the three forwarded events only build.published wakes the checker.
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(logs->contains("realtime: build.published received \u2192 trigger update_checker"));
    // The protocol error was the last frame sent and frames are handled in order. Once its line is
    // there, the lines of the two frames before it can be checked without waiting.
    ASSERT_TRUE(wait_log("realtime: pusher protocol error"));
    EXPECT_TRUE(logs->contains("realtime: protocol frame event=pusher:unknown_thing"));
    EXPECT_TRUE(logs->contains("realtime: subscription confirmed channel=launcher.other"));
    // Typing and presence must not fill the ring: an application event is a DEBUG line.
    const auto received = capture.with_message("realtime: event received");
    ASSERT_FALSE(received.empty());
    for (const auto& r : received) EXPECT_EQ(r.level, log::Level::Debug) << r.fields.at("event");
}

TEST_F(RealtimeTest, DataThatIsNotJsonReachesThePageAsAString) {
    start_live();
    pusher->push("chat.typing", "private-user.usr_0001", "Odile tape");
    // It begins with a complete object, but the text as a whole is not JSON. The page must get the
    // full string, not the object with its tail cut off.
    pusher->push("friend.online", "private-user.usr_0001", R"({"a":1} tail)");
    ASSERT_TRUE(wait_real([&] { return realtime_events().size() >= 2; }));
    const auto seen = realtime_events();
    EXPECT_EQ(seen[0].dump(), R"({"data":"Odile tape","name":"chat.typing"})");
    EXPECT_EQ(seen[1].dump(), R"({"data":"{\"a\":1} tail","name":"friend.online"})");
    // Text that fails to parse as JSON is a normal case here and must not raise the warning.
    EXPECT_EQ(logs->count("realtime: bad frame"), 0);
    // An empty text is still refused, and the warning says which event it dropped.
    pusher->send_text(R"({"event":"friend.online","channel":"private-user.usr_0001","data":""})");
    ASSERT_TRUE(wait_log("realtime: bad frame"));
    EXPECT_TRUE(logs->contains("event=friend.online channel=private-user.usr_0001"));
    EXPECT_EQ(pusher->accepted(), 1);
}

TEST_F(RealtimeTest, BadFramesAfterTheHandshakeAreDroppedAndTheSessionGoesOn) {
    start_live();
    // Six ways to be bad: not JSON, a key given twice, data that is an array, empty data, an
    // envelope that is an array, and an event name that is a number.
    const char* bad[] = {
        "{not json",
        R"({"event":"a","event":"b"})",
        R"({"event":"friend.online","data":[1]})",
        R"({"event":"friend.online","data":""})",
        R"([1,2,3])",
        R"({"event":5})",
    };
    for (const char* text : bad) pusher->send_text(text);
    // A good frame as an end marker. Frames are handled in order, so once its event is out the six
    // before it have been judged and can be counted.
    pusher->push("after.bad", "c", "{}");
    ASSERT_TRUE(wait_real([&] { return !realtime_events().empty(); }));
    EXPECT_EQ(logs->count("realtime: bad frame"), static_cast<int>(std::size(bad)));
    EXPECT_EQ(realtime_events().size(), 1u);
    EXPECT_EQ(realtime_events()[0]["name"], "after.bad");
    EXPECT_EQ(pusher->accepted(), 1);
}

TEST_F(RealtimeTest, FramesTheWebsocketLayerRefusesEndTheSessionAsAReadError) {
    struct Case {
        const char* name;
        std::string text;
    };
    // In the text below, byte C3 opens a two-byte sequence, but 28 is not a continuation byte.
    const Case cases[] = {
        // A text frame must be UTF-8: the websocket layer fails the connection.
        {"text frame not UTF-8", "{\"event\":\"\xc3\x28\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_pusher(pusher_options());
        clear_logs();
        start_live();
        pusher->send_text(c.text);
        // The session is 0 s old on the manual clock, so its failure is followed by a back-off.
        // The same bytes after 10 s of life lead to an immediate reconnect in
        // ASessionThatStayedUpEndsTheFailureStreak.
        ASSERT_TRUE(wait_log("realtime: session error, backing off"));
        EXPECT_TRUE(logs->contains("reverb recv: "));
        EXPECT_TRUE(realtime_events().empty());
        ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
        clock.advance(1s);
        ASSERT_TRUE(wait_real([&] { return pusher->accepted() == 2; })) << "backs off, then reconnects";
        service->stop();
        // Removes the signed-in session, so that a further case would begin signed out.
        api->session().take();
    }
}

TEST_F(RealtimeTest, AMessageOverTheBoundIsDroppedWithItsSizeAndTheLinkGoesOn) {
    start_live();
    const std::string head = R"({"event":"big","channel":"c","data":")";
    const std::string tail = R"("})";
    // The filler is what the head and the tail leave free, which makes the message exactly
    // kMaxFrameBytes long: the largest size that must still get through.
    const std::string at_bound = head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'x') + tail;
    const std::string over = head + std::string(kMaxFrameBytes + 4096, 'y') + tail;
    // The oversized message goes first, so the two events that follow prove that the link outlived
    // it.
    pusher->send_text(over);
    pusher->send_text(at_bound);
    pusher->push("after.big", "c", "{}");
    ASSERT_TRUE(wait_real([&] { return realtime_events().size() >= 2; }));
    const auto seen = realtime_events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["name"], "big");
    EXPECT_EQ(seen[0]["data"].get<std::string>().size(), kMaxFrameBytes - head.size() - tail.size());
    EXPECT_EQ(seen[1]["name"], "after.big");
    // The size logged is that of the whole message, not the part read before the bound was passed.
    EXPECT_EQ(logs->count("realtime: message too big, dropped size=" + std::to_string(over.size()) +
                          " bound=" + std::to_string(kMaxFrameBytes)),
              1);
    EXPECT_EQ(pusher->accepted(), 1) << "the link was dropped";
}

TEST_F(RealtimeTest, ASessionThatStayedUpEndsTheFailureStreak) {
    pusher->set_refuse_connections(4100, "Over capacity");
    sign_in();
    service->start();
    // Three refusals: the back-off has reached 8 s.
    for (const auto wait : {1s, 2s, 4s}) {
        // The log line is needed besides the waiter: a sleeper alone could be a connection attempt
        // with its deadline, and the advance would then miss the back-off.
        ASSERT_TRUE(wait_real([&] {
            return clock.waiters() >= 1 &&
                   logs->contains("backoff_ms=" + std::to_string(std::chrono::milliseconds(wait).count()));
        }));
        // Lifted while the third back-off still runs, so the fourth connection is the first one
        // accepted.
        if (wait == 4s) pusher->set_refuse_connections(0);
        clock.advance(wait);
    }
    ASSERT_TRUE(wait_log("realtime: subscription confirmed", 2));
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    // Ten seconds of life put the session beyond the 5 s within which an end counts as a failed
    // connection.
    clock.advance(10s);
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    // The healthy session then fails: it reconnects at once, not after 8 s.
    pusher->set_refuse_connections(4100, "Over capacity");
    // Invalid UTF-8 breaks the live session; the refusal set just above is for the next
    // connection.
    pusher->send_text("{\"event\":\"\xc3\x28\"}");
    ASSERT_TRUE(wait_log("realtime: session error, reconnecting at once"));
    // The clock is not moved here, so the fifth connection can come only without a back-off. The
    // four before it are three refusals and the session that lived.
    ASSERT_TRUE(wait_real([&] { return pusher->accepted() == 5; })) << "waited before reconnecting";
    // That attempt is refused: the back-off starts again from 1 s.
    ASSERT_TRUE(wait_log("realtime: session error, backing off", 4));
    EXPECT_EQ(logs->count("backoff_ms=8000"), 0);
    // Once for the very first refusal and once for the fifth connection; without the reset the
    // latter would have waited 8 s.
    EXPECT_EQ(logs->count("backoff_ms=1000"), 2);
}

TEST_F(RealtimeTest, HandshakeProblemsEndTheSession) {
    struct Case {
        const char* name;
        std::function<void(fake::FakePusher&)> act;  // once the connection is open
        std::chrono::seconds advance;
        const char* error;
    };
    // Before the handshake is done a bad frame ends the session, whereas
    // BadFramesAfterTheHandshakeAreDroppedAndTheSessionGoesOn shows the same kind of frame being
    // dropped later on.
    const Case cases[] = {
        {"invalid envelope", [](fake::FakePusher& p) { p.send_text(R"({"event":"x","data":[1]})"); }, 0s,
         "error=json: "},
        {"data not JSON",
         [](fake::FakePusher& p) { p.send_text(R"({"event":"pusher:connection_established","data":"{"})"); }, 0s,
         "error=json: "},
        {"no socket id", [](fake::FakePusher& p) { p.push("pusher:connection_established", "", R"({"x":1})"); }, 0s,
         "connection_established: no socket_id"},
        {"closed", [](fake::FakePusher& p) { p.close(); }, 0s, "reverb closed before handshake"},
        {"silent", [](fake::FakePusher&) {}, 5s, "reverb handshake timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_pusher(pusher_options());
        // Keeps the fake from greeting the client itself, so that what the case sends is the first
        // thing the session reads.
        pusher->set_silent(true);
        clear_logs();
        sign_in();
        service->start();
        ASSERT_TRUE(wait_log("realtime: websocket open"));
        // The client hears the upgrade before the fake's own handler has taken
        // the connection in: a frame sent earlier would reach nobody.
        ASSERT_TRUE(wait_real([&] { return pusher->open_sessions() == 1; }));
        // The session now waits for the greeting with its deadline on the clock. In the silent
        // case the 5 s advance must find that wait already begun.
        ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
        c.act(*pusher);
        if (c.advance > 0s) clock.advance(c.advance);
        ASSERT_TRUE(wait_log("realtime: session error, backing off"));
        EXPECT_TRUE(logs->contains(c.error)) << logs->lines.back();
        // The authorisation request needs the socket id from the greeting, so a failed handshake
        // must not have sent one.
        EXPECT_EQ(backend.count("POST", fake::kChannelAuthPath), 0u);
        service->stop();
        backend.clear_log();
    }
}

TEST_F(RealtimeTest, ChannelAuthRefusalCarriesTheFirst200CharactersOfTheBody) {
    // 300 characters, longer than the 200 that may be quoted.
    std::string body;
    for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
    backend.script("POST", std::string(fake::kChannelAuthPath),
                   {.status = 403, .body = body, .content_type = "text/plain"});
    sign_in();
    service->start();
    ASSERT_TRUE(wait_log("realtime: session error, backing off"));
    // The field after the quoted body is matched as well, so a 201st character in the log would
    // make this fail.
    EXPECT_TRUE(logs->contains("broadcasting/auth: 403 Forbidden \u2014 " + body.substr(0, 200) + " backoff_ms=1000"));
    EXPECT_TRUE(pusher->subscribed().empty());
}

TEST_F(RealtimeTest, TheFakeRefusesAForgedChannelAuthorisation) {
    // The backend answers normally but with a signature that the fake does not accept, so the
    // refusal comes from the websocket server and not from the HTTP request.
    backend.script("POST", std::string(fake::kChannelAuthPath),
                   {.status = 200, .body = R"({"auth":"tolvan-app-key:00"})"});
    sign_in();
    service->start();
    ASSERT_TRUE(
        wait_log("realtime: SUBSCRIPTION ERROR \u2014 channel not subscribed, no events will arrive "
                 "event=pusher:subscription_error channel=private-user.usr_0001"));
    // One refused channel neither ends the session nor holds up the other subscription.
    ASSERT_TRUE(wait_log("realtime: subscription confirmed channel=launcher.announcements"));
    EXPECT_EQ(pusher->subscribed(), std::vector<std::string>{"launcher.announcements"});
}

// The authorisation request belongs to the session: a stop cancels it, so
// nothing is left in flight using the client (and its clock) afterwards.
TEST_F(RealtimeTest, AStopWhileTheChannelAuthorisationHangsCancelsTheRequest) {
    // The held request's thread still reads the hold after it is released,
    // possibly once this test has returned: the hold is shared with it.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
    };
    const auto hold = std::make_shared<Hold>();
    backend.script("POST", std::string(fake::kChannelAuthPath), {.before = [hold] {
                       std::unique_lock lock(hold->mutex);
                       // Bounded at 10 s so that the server's thread gets free even if the test
                       // fails early, yet well above the 3 s allowed to the stop, so that a stop
                       // waiting for this answer would be noticed.
                       hold->cv.wait_for(lock, 10s, [&] { return hold->release; });
                   }});
    sign_in();
    service->start();
    ASSERT_TRUE(wait_real([&] { return backend.count("POST", fake::kChannelAuthPath) == 1; }));
    // Run on another thread so that a stop that hangs shows as a timeout here and the test can
    // still release the request.
    auto stopped = std::async(std::launch::async, [&] { service->stop(); });
    EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready) << "the stop waited for the held request";
    {
        // The flag is set under the mutex, so the waiting thread cannot check it and then fall
        // asleep just as the notification goes by.
        std::lock_guard lock(hold->mutex);
        hold->release = true;
    }
    hold->cv.notify_all();
    stopped.wait();
    EXPECT_TRUE(logs->contains("realtime: run_loop returned (task ended)"));
    // The stop came before the authorisation was answered, so neither subscription had been made.
    EXPECT_TRUE(pusher->subscribed().empty());
}

TEST_F(RealtimeTest, WatchWhileConnectedSubscribesLiveAndWhileStoppedOnTheNextSession) {
    start_live();
    // Added to the set of channels and subscribed on the running connection, without waiting for a
    // new session.
    service->subscribe_public("launcher.vellmoor.stable");
    ASSERT_TRUE(wait_real([&] { return pusher->subscribed().size() == 3; }));
    EXPECT_EQ(frames_of(1).back(), R"({"data":{"channel":"launcher.vellmoor.stable"},"event":"pusher:subscribe"})");
    EXPECT_TRUE(logs->contains("realtime: queued public subscribe channel=launcher.vellmoor.stable"));
    EXPECT_TRUE(logs->contains("realtime: live subscribing public channel channel=launcher.vellmoor.stable"));
    service->subscribe_public("launcher.vellmoor.stable");
    EXPECT_EQ(logs->count("realtime: queued public subscribe"), 1) << "a known name changes nothing";

    service->stop();
    // A stop forgets the configuration, and so the next start has to fetch it again.
    EXPECT_FALSE(service->cached_config());
    // With no session running the name is only kept; the next connection subscribes it.
    service->subscribe_public("launcher.quorral.stable");
    EXPECT_TRUE(
        logs->contains("realtime: no active session, will subscribe on next connect channel=launcher.quorral.stable"));
    service->start();
    // The fake's list runs on over its connections: three channels from the first session and four
    // from the second. The name watched before the stop is kept.
    ASSERT_TRUE(wait_real([&] { return pusher->subscribed().size() == 7; }));
    const auto second = frames_of(2);
    ASSERT_EQ(second.size(), 4u);
    // The first frame is the private channel. The public ones may come in another order, so they
    // are compared as a set.
    const std::set<std::string> publics(second.begin() + 1, second.end());
    EXPECT_EQ(publics, (std::set<std::string>{public_subscribe_frame("launcher.announcements"),
                                              public_subscribe_frame("launcher.quorral.stable"),
                                              public_subscribe_frame("launcher.vellmoor.stable")}));
    EXPECT_TRUE(realtime_events().empty()) << "a new start is not a reconnection";
    EXPECT_EQ(backend.count("GET", "/api/v1/realtime/config"), 2u) << "each start fetches the configuration";
}

// Brings the service into six different states and asks for a stop in each. A stop must interrupt
// the wait in progress, since nobody advances the clock while it runs.
TEST_F(RealtimeTest, StopAnswersPromptlyInEveryState) {
    struct Case {
        const char* name;
        std::function<void(RealtimeTest&)> reach;
    };
    const Case cases[] = {
        {"waiting for sign-in",
         [](RealtimeTest& t) {
             t.service->start();
             ASSERT_TRUE(t.wait_log("realtime: waiting for ApiState session (no token yet) iters=0"));
         }},
        {"backing off",
         [](RealtimeTest& t) {
             // The failure comes from the configuration request, so the service backs off before
             // it has ever connected to the pusher.
             t.backend.script("GET", "/api/v1/realtime/config", {.status = 503});
             t.sign_in();
             t.service->start();
             ASSERT_TRUE(t.wait_log("realtime: config fetch failed"));
         }},
        {"stalled after accept",
         [](RealtimeTest& t) {
             // The connection is accepted and then nothing more happens, which holds the client in
             // the middle of connecting.
             t.pusher->set_stall_after_accept(true);
             t.sign_in();
             t.service->start();
             ASSERT_TRUE(wait_real([&] { return t.pusher->accepted() == 1; }));
         }},
        {"mid-handshake",
         [](RealtimeTest& t) {
             t.pusher->set_silent(true);
             t.sign_in();
             t.service->start();
             ASSERT_TRUE(wait_real([&] { return t.pusher->open_sessions() == 1; }));
         }},
        {"connected", [](RealtimeTest& t) { t.start_live(); }},
        {"connected to a silent peer",
         [](RealtimeTest& t) {
             t.start_live();
             t.pusher->set_silent(true);
             // Past the 25 s of the ping, so the stop meets a session that waits for a reply that
             // will not come.
             t.clock.advance(30s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_pusher(pusher_options());
        // The 503 scripted by one case must not reach the cases after it.
        backend.clear_scripts();
        clear_logs();
        c.reach(*this);
        // Makes sure the loop is really asleep on the clock, so the stop is tested against a wait
        // and not against a loop that is just about to begin one.
        ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
        auto stopped = std::async(std::launch::async, [&] { service->stop(); });
        EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
        stopped.wait();
        EXPECT_TRUE(logs->contains("realtime: run_loop returned (task ended)"));
        // The next case has to begin signed out and sign in by itself.
        api->session().take();
    }
}

// Both calls may be repeated: the second start finds the loop running and the second stop finds
// nothing to end, so one loop is spawned and one return is logged.
TEST_F(RealtimeTest, StartTwiceRunsOneLoop) {
    service->start();
    service->start();
    EXPECT_EQ(logs->count("realtime: spawning loop"), 1);
    EXPECT_EQ(logs->count("realtime: start called but already running"), 1);
    service->stop();
    service->stop();
    EXPECT_EQ(logs->count("realtime: run_loop returned (task ended)"), 1);
}

// What a real server sends: data as an object in pongs, errors and
// subscription errors. None of it is a bad frame.
TEST_F(RealtimeTest, ObjectFormDataFromTheServerIsReadLikeTheStringForm) {
    auto options = pusher_options();
    options.object_data = true;
    use_pusher(options);
    // Refused once, so only the private channel is confirmed at first; that is why the next line
    // waits for one confirmation instead of two.
    pusher->refuse_channel("launcher.announcements", 1);
    start_live_with(1);
    ASSERT_TRUE(
        wait_log("realtime: SUBSCRIPTION ERROR \u2014 channel not subscribed, no events will arrive "
                 "event=pusher:subscription_error channel=launcher.announcements "
                 "data={\"type\":\"AuthError\",\"error\":\"Invalid signature\",\"status\":401}"));
    clock.advance(25s);  // a ping, answered {"event":"pusher:pong","data":{}}
    ASSERT_TRUE(wait_real([&] { return pings() == 1; }));
    pusher->send_text(R"({"event":"pusher:error","data":{"code":4301,"message":"Client event rejected"}})");
    pusher->send_text(R"({"event":"friend.online","channel":"private-user.usr_0001","data":{"id":"usr_2"}})");
    ASSERT_TRUE(wait_real([&] { return realtime_events().size() == 1; }));
    EXPECT_EQ(realtime_events()[0].dump(), R"({"data":{"id":"usr_2"},"name":"friend.online"})");
    EXPECT_TRUE(wait_log("realtime: pusher protocol error code=4301 message=Client event rejected"));
    ASSERT_TRUE(wait_log("realtime: protocol frame event=pusher:pong"));
    // Checked after the pong, the error, the refusal and an application event have come with
    // object data.
    EXPECT_EQ(logs->count("realtime: bad frame"), 0);
    EXPECT_EQ(pusher->accepted(), 1);
}

// Pusher error codes, sent as pusher:error and as the close code: 4000-4099
// not again with the same settings, 4100-4199 after a pause, 4200-4299 at once.
TEST_F(RealtimeTest, ServerErrorCodesDecideHowTheLinkReconnects) {
    struct Case {
        const char* name;
        std::function<void(RealtimeTest&)> act;
        const char* logged;          // the server's word in the log
        bool at_once;                // reconnected without a wait
        // 2 when the error code makes the launcher fetch its settings again, 1 when it reconnects
        // with those it has.
        std::size_t config_fetches;  // once the second connection came
    };
    const Case cases[] = {
        {"unknown app key during the handshake",
         [](RealtimeTest& t) {
             auto options = t.pusher_options();
             // The server now knows another key than the one the configuration hands out, so the
             // greeting is replaced by error 4001.
             options.app_key = "another-app";
             t.use_pusher(options);
             t.sign_in();
             t.service->start();
         },
         "realtime: pusher protocol error code=4001 message=App key tolvan-app-key not in this cluster", false, 2},
        {"over capacity during the handshake",
         [](RealtimeTest& t) {
             t.pusher->set_refuse_connections(4100, "Over capacity");
             t.sign_in();
             t.service->start();
         },
         "realtime: pusher protocol error code=4100 message=Over capacity", false, 1},
        {"server closing during the handshake",
         [](RealtimeTest& t) {
             t.pusher->set_refuse_connections(4200, "Server closing");
             t.sign_in();
             t.service->start();
         },
         "realtime: pusher protocol error code=4200 message=Server closing", true, 1},
        {"4200 close of a live session",
         [](RealtimeTest& t) {
             t.start_live();
             // Beyond the first 5 s, so it is the close code and not the age of the session that
             // decides what follows. The 4009 case below does the same.
             t.clock.advance(10s);
             t.pusher->close_with(4200, "Server closing");
         },
         "realtime: server closed the link code=4200 reason=Server closing", true, 1},
        {"4009 close of a live session",
         [](RealtimeTest& t) {
             t.start_live();
             t.clock.advance(10s);
             t.pusher->close_with(4009, "Connection is unauthorized");
         },
         "reverb closed by the server: 4009 Connection is unauthorized", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_pusher(pusher_options());
        // The fetches of the configuration are counted per case.
        backend.clear_log();
        clear_logs();
        c.act(*this);
        ASSERT_TRUE(wait_log(c.logged)) << "the server's message is logged";
        if (c.at_once) {
            // The clock is not advanced on this path, so a back-off of any length would keep the
            // second connection from coming.
            ASSERT_TRUE(wait_real([&] { return pusher->accepted() == 2; })) << "reconnects without a wait";
        } else {
            ASSERT_TRUE(wait_log("realtime: session error, backing off"));
            EXPECT_TRUE(logs->contains("backoff_ms=1000"));
            ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
            // An advance by nothing must wake nobody: it shows that the back-off has begun and
            // that its end still lies ahead.
            ASSERT_TRUE(clock.advance_waking_nothing(0s)) << "the back-off ended while time stood still";
            EXPECT_EQ(pusher->accepted(), 1) << "reconnected before the back-off ended";
            clock.advance(1s);
            ASSERT_TRUE(wait_real([&] { return pusher->accepted() == 2; }));
        }
        // Counted once the second connection is there, because a new fetch has to come before the
        // connection that uses it.
        EXPECT_EQ(backend.count("GET", "/api/v1/realtime/config"), c.config_fetches);
        service->stop();
        api->session().take();
    }
}

TEST_F(RealtimeTest, AServerThatKeepsAskingForAnImmediateReconnectIsBackedOffAfterTheFirst) {
    pusher->set_refuse_connections(4200, "Server closing");
    sign_in();
    service->start();
    // The first 4200 is obeyed at once. The second follows with no live session in between, so it
    // gets a back-off, or the two sides would reconnect in a tight loop.
    ASSERT_TRUE(wait_real([&] { return pusher->accepted() == 2; }));
    ASSERT_TRUE(wait_log("realtime: session error, backing off"));
    EXPECT_EQ(logs->count("realtime: session error, reconnecting at once"), 1);
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    ASSERT_TRUE(clock.advance_waking_nothing(0s)) << "the back-off ended while time stood still";
    EXPECT_EQ(pusher->accepted(), 2);
}

// The fake in the demo's mode: object-form frames and a 4200 close every
// third ping. The launcher reconnects at once each time and never logs a bad frame.
TEST_F(RealtimeTest, AgainstTheStrictFakeTheLinkSurvivesRepeated4200Closes) {
    // Plain ws: four sessions, without four TLS handshakes on a loaded machine.
    auto options = pusher_options(nullptr);
    options.object_data = true;
    options.close_4200_every_pings = 3;
    use_pusher(options, "http");
    start_live();
    // The session number is also the connection number, because no connection fails on the way.
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        for (int ping = 1; ping <= 3; ++ping) {
            ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
            const auto begun = clock.waits_begun();
            clock.advance(25s);
            // The first two frames of a connection are its subscriptions, so the ping numbered n
            // is frame 2 + n.
            ASSERT_TRUE(wait_real([&] { return static_cast<int>(frames_of(session).size()) >= 2 + ping; }));
            // After the advance the session waits for the ping's write, rests,
            // and rests again once it has read the pong. A waiter seen earlier
            // may be the write, which the next 25 s would time out, or a rest
            // before the pong, after which 50 s would pass with nothing read
            // and end the link as idle.
            ASSERT_TRUE(clock.wait_for_waits_begun(begun + 3));
        }
        ASSERT_TRUE(wait_real([&] { return pusher->accepted() == session + 1; }));
        // Two confirmations per session, counted since the start: 4, 6 and then 8.
        ASSERT_TRUE(wait_log("realtime: subscription confirmed", 2 * (session + 1)));
    }
    // By its third ping a session is 75 s old, far beyond the first 5 s, so each of the three
    // closes is a clean end.
    EXPECT_EQ(logs->count("realtime: session ended cleanly, reconnecting"), 3);
    EXPECT_EQ(logs->count("realtime: bad frame"), 0);
    EXPECT_FALSE(logs->contains("backing off"));
}

TEST_F(RealtimeTest, ARefusedSubscriptionIsTriedAgainWithTheBackOff) {
    // The two channels are refused a different number of times, to show that each keeps a back-off
    // of its own: 1 s and then 2 s for the private channel, 1 s for the public one.
    pusher->refuse_channel(kUserChannel, 2);
    pusher->refuse_channel("launcher.announcements", 1);
    // No confirmation can be expected yet, so this waits only for the two subscribe frames and the
    // sleep that follows.
    start_live_with(0);
    ASSERT_TRUE(wait_log("realtime: SUBSCRIPTION ERROR", 2));
    EXPECT_TRUE(
        logs->contains("channel=private-user.usr_0001 data={\"type\":\"AuthError\",\"error\":\"Invalid "
                       "signature\",\"status\":401} retry_ms=1000"));
    EXPECT_TRUE(
        logs->contains("channel=launcher.announcements data={\"type\":\"AuthError\",\"error\":\"Invalid "
                       "signature\",\"status\":401} retry_ms=1000"));
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    // One millisecond short of the 1 s both channels wait; the next advance completes it.
    ASSERT_TRUE(clock.advance_waking_nothing(999ms)) << "woke before the back-off ended";
    EXPECT_TRUE(pusher->subscribed().empty()) << "tried again before its back-off";
    clock.advance(1ms);
    ASSERT_TRUE(wait_real([&] { return pusher->subscribed() == std::vector<std::string>{"launcher.announcements"}; }));
    // The player's channel was refused a second time: authorised anew after 2 s.
    ASSERT_TRUE(wait_log("realtime: SUBSCRIPTION ERROR", 3));
    EXPECT_TRUE(
        logs->contains("channel=private-user.usr_0001 data={\"type\":\"AuthError\",\"error\":\"Invalid "
                       "signature\",\"status\":401} retry_ms=2000"));
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    clock.advance(2s);
    ASSERT_TRUE(wait_real([&] { return pusher->subscribed().size() == 2; }));
    EXPECT_EQ(pusher->subscribed().back(), kUserChannel);
    // One request at the start and one for each of the two retries: a retry fetches a new
    // signature instead of sending the refused one again.
    EXPECT_EQ(backend.count("POST", fake::kChannelAuthPath), 3u);
    EXPECT_EQ(logs->count("realtime: SUBSCRIPTION ERROR"), 3) << "each refusal is logged once";
    EXPECT_EQ(pusher->accepted(), 1) << "the session went on";
}

// A watch that arrives while the session subscribes the channels it read
// from the set must still be subscribed.
TEST_F(RealtimeTest, AWatchAddedWhileTheSessionSubscribesItsChannelsIsSubscribed) {
    // Uses a log line of the session as a trigger: the first time a public channel is being
    // subscribed, act runs at that very point in the session's work.
    struct WatchOnce final : log::Sink {
        std::function<void()> act;
        std::atomic<bool> done{false};
        void write(const log::Record& r) override {
            // The exchange is reached only for the matching message and lets act through once.
            // Later lines of the same text, such as the one for the added channel, pass without a
            // second watch.
            if (r.message != "realtime: subscribing public channel" || done.exchange(true)) return;
            // From another thread, as a command would; the log lock is shared.
            std::thread(act).join();
        }
    };
    auto hook = std::make_shared<WatchOnce>();
    hook->act = [this] { service->subscribe_public("launcher.vellmoor.stable"); };
    log::add_sink(hook);
    sign_in();
    service->start();
    // The result is kept and checked only after the sink is removed, so a failure cannot leave the
    // hook installed in the global log.
    const bool subscribed = wait_real(
        [&] {
            const auto names = pusher->subscribed();
            return std::find(names.begin(), names.end(), "launcher.vellmoor.stable") != names.end();
        },
        3s);
    log::remove_sink(hook);
    EXPECT_TRUE(subscribed) << "the watch was never subscribed in this session";
}

// The reader never queues more than kMaxQueuedFrames frames for the session:
// the rest are dropped, counted and logged.
TEST_F(RealtimeTest, IncomingFramesBeyondTheBoundAreDroppedAndCounted) {
    // Blocks the thread that emits until the test lets go, which stops the session while its
    // reader goes on receiving. After release is set, later events pass without waiting.
    struct HeldSink final : EventSink {
        std::mutex mutex;
        std::condition_variable cv;
        bool held = false;
        bool release = false;
        int emitted = 0;
        void emit(std::string_view, const nlohmann::ordered_json&) override {
            std::unique_lock lock(mutex);
            ++emitted;
            held = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return release; });
        }
    };
    auto sink = std::make_shared<HeldSink>();
    // The raw pointer is enough because the service is stopped before sink leaves the test.
    use_pusher(pusher_options(), "https", [&](Context& context) { context.events = sink.get(); });
    start_live();
    // The session is held inside the first event while the flood arrives.
    pusher->push("first", kUserChannel, "{}");
    {
        std::unique_lock lock(sink->mutex);
        // Once held is set, the first event has left the queue, so the flood finds the whole queue
        // free.
        ASSERT_TRUE(sink->cv.wait_for(lock, 10s, [&] { return sink->held; }));
    }
    // Has to be larger than kMaxQueuedFrames, or nothing would be dropped.
    constexpr int kSent = 1500;
    for (int i = 0; i < kSent; ++i) pusher->push("flood", kUserChannel, "{}");
    pusher->close();
    // The reader has read everything once the close handshake is over.
    ASSERT_TRUE(wait_real([&] { return pusher->open_sessions() == 0; }));
    {
        std::lock_guard lock(sink->mutex);
        sink->release = true;
    }
    sink->cv.notify_all();
    // The close is acted on after the queued frames. The clock has not moved, so the link is still
    // under 5 s old and its end counts as a failure.
    ASSERT_TRUE(wait_log("realtime: session error, backing off"));
    // Ends the loop, so emitted can be read below without the lock.
    service->stop();
    // The one event that was held plus a full queue; the rest of the 1500 must appear in the
    // dropped count.
    EXPECT_EQ(sink->emitted, 1 + static_cast<int>(kMaxQueuedFrames));
    EXPECT_TRUE(logs->contains("realtime: incoming frames dropped, the session fell behind dropped=" +
                               std::to_string(kSent - static_cast<int>(kMaxQueuedFrames))));
}

// The host name is looked up on a thread of its own: neither a stop nor the
// connect deadline waits for a look-up that hangs.
TEST_F(RealtimeTest, AHangingLookUpDelaysNeitherStopNorTheConnectDeadline) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> started{0};
    };
    // Shared with the look-up threads, which may still be using it after the service has stopped.
    const auto hold = std::make_shared<Hold>();
    use_pusher(pusher_options(), "https", [hold](Context& context) {
        context.trust.lookup = [hold](const std::string& host) -> Result<std::vector<std::string>> {
            ++hold->started;
            std::unique_lock lock(hold->mutex);
            // The 30 s bound frees the thread even if the test ends before the release, and is far
            // above the 3 s given to the stop.
            hold->cv.wait_for(lock, 30s, [&] { return hold->release; });
            return std::vector<std::string>{host};
        };
    });
    sign_in();
    service->start();
    ASSERT_TRUE(wait_real([&] { return hold->started == 1; }));
    // The connect deadline must be running on the clock before time is moved past it.
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    clock.advance(kConnectDeadline);
    EXPECT_TRUE(wait_log("reverb connect: no answer within 15 s", 1)) << "the deadline waited for the look-up";
    ASSERT_TRUE(wait_real([&] { return clock.waiters() >= 1; }));
    // Ends the first back-off. The second attempt starts a look-up of its own while the first one
    // still hangs.
    clock.advance(1s);
    ASSERT_TRUE(wait_real([&] { return hold->started == 2; }));
    auto stopped = std::async(std::launch::async, [&] { service->stop(); });
    EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready) << "the stop waited for the look-up";
    {
        std::lock_guard lock(hold->mutex);
        // One release frees both look-ups, as they wait on the same hold.
        hold->release = true;
    }
    hold->cv.notify_all();
    stopped.wait();
    EXPECT_EQ(pusher->accepted(), 0);
}

TEST_F(RealtimeTest, TlsTrustsTheConfiguredRootsAndChecksThePinsOfPinnedHosts) {
    struct Case {
        const char* name;
        const test_pki::Chain* chain;
        // Adds the other authority to the trusted roots, so that the chain itself verifies and
        // only the pins are left to refuse it.
        bool trust_rogue_root;
        const char* failure;  // none: connects
    };
    // The pinned intermediate's certificate for another host: only the name
    // check refuses it.
    static const test_pki::Chain other_host = [] {
        auto chain = test_pki::trusted();
        // Only the leaf is exchanged: roots and intermediate stay those that are trusted and
        // pinned.
        chain.leaf = chain.other_host_leaf;
        return chain;
    }();
    const Case cases[] = {
        {"trusted and pinned", &test_pki::trusted(), false, nullptr},
        {"unknown root", &test_pki::rogue(), false, "certificate verify failed"},
        {"trusted root but not pinned", &test_pki::rogue(), true, "pin"},
        {"pinned authority, issued for another host", &other_host, false,
         "certificate verify failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_pusher(pusher_options(c.chain));
        if (c.trust_rogue_root) {
            // Replaces the service that use_pusher() has just made, which was never started. The
            // context differs in its roots; the pins stay the same.
            Context context;
            context.api = api;
            context.events = events.get();
            context.clock = &clock;
            context.version = "0.1.197";
            context.origin = std::string(kOrigin);
            const auto client = backend.client_config();
            // Two certificates in one PEM text, so the backend's own root remains trusted beside
            // the added one.
            context.trust = {client.extra_ca_pem + test_pki::rogue().root.cert_pem, client.pins, client.resolve, {}};
            service = std::make_unique<RealtimeService>(std::move(context));
        }
        clear_logs();
        sign_in();
        service->start();
        if (!c.failure) {
            EXPECT_TRUE(wait_log("realtime: subscription confirmed", 2));
        } else {
            ASSERT_TRUE(wait_log("realtime: session error, backing off"));
            EXPECT_TRUE(logs->contains(c.failure)) << logs->lines.back();
            // The refusal comes during the TLS handshake, before the client has sent its upgrade
            // request.
            EXPECT_TRUE(pusher->upgrades().empty());
        }
        service->stop();
    }
}

TEST_F(RealtimeTest, PlainWebsocketWhenTheSchemeIsHttp) {
    // In capitals on purpose: the scheme is compared without regard to case, and the server is
    // given no chain to match.
    use_pusher(pusher_options(nullptr), "HTTP");
    start_live();
    EXPECT_TRUE(logs->contains("realtime: connecting url=ws://api.tolvan.test:"));
}

}  // namespace
}  // namespace tolvan::realtime
