/*
 * Drives the launcher's self-updater against scripted HTTP answers, a hand-moved clock and
 * recorded callbacks, so the update tests need neither a network nor a real install. Fixture
 * builds a SelfUpdater over its own fields; a test queues responses in the order the updater will
 * ask for them, calls a method, then reads the recorded requests, events, installs and restarts.
 * On the background road run_pass downloads and stages, and apply or apply_on_quit asks the
 * endpoint again before installing. On the interactive road check_now only asks, while install_now
 * downloads, installs and restarts in one call. Other tests read the host's own library levels and
 * check which game-launch refusal wakes the updater.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/rt.hpp"
#include "game_commands/game_launch.hpp"
#include "release_fixtures.hpp"
#include "self_update/self_updater.hpp"
#include "support/fake_file_host/scripted_http.hpp"
#include "support/fake_file_ops/log_capture.hpp"

namespace tolvan::self_update {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The endpoint and the host that may receive the bearer. kPackageUrl names a different host, which
// lets the tests see whether a token crosses from one to the other. Names under .test are reserved
// for testing.
constexpr const char* kServiceHost = "api.tolvan.test";
constexpr const char* kPackageUrl = "https://dl.tolvan.test/launcher/0.2.0.tar.gz";

// Keeps the emitted events in order. The loop can emit on its own thread while the test reads, so
// writer and readers both take the mutex.
class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    // Returns a copy, so the caller can walk the events without holding the lock while more
    // arrive.
    std::vector<std::pair<std::string, Json>> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Payloads of one event name, oldest first. The lock is taken inside events(); taking it here
    // as well would deadlock, because std::mutex is not recursive.
    std::vector<Json> named(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& [n, p] : events())
            if (n == name) out.push_back(p);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

// Holds the first request of a pass until released (a pass in progress).
class GatedHttp final : public net::HttpClient {
public:
    explicit GatedHttp(net::HttpClient& inner) : m_inner(inner) {}
    void arm() { m_armed = true; }
    // Returns once a request is parked in send_streaming, so what the test does next falls inside
    // a running pass. The 10 s limit turns a request that never comes into a failure instead of a
    // hang.
    void await_held() {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, 10s, [&] { return m_held; }));
    }
    // Lets the held request go, and later ones too, since m_armed stays false until arm is called
    // again. Changing the flag under the mutex keeps the waiter from missing it between its test
    // and its sleep.
    void release() {
        std::lock_guard lock(m_mutex);
        m_armed = false;
        m_cv.notify_all();
    }
    // Not gated: a request made through send passes even while the gate is armed.
    Result<net::Response> send(const net::Request& r, std::stop_token s) override { return m_inner.send(r, s); }
    Result<net::Response> send_streaming(const net::Request& r, net::BodySink& sink, std::stop_token s) override {
        {
            // m_held and the notify tell await_held that the pass has begun. The wait looks at
            // m_armed and not at the stop token, so a test must call release before it joins the
            // loop.
            std::unique_lock lock(m_mutex);
            if (m_armed) {
                m_held = true;
                m_cv.notify_all();
                m_cv.wait(lock, [&] { return !m_armed; });
            }
        }
        // Forwarded after the block above has dropped the lock, so release and await_held are not
        // blocked for as long as the inner client takes.
        return m_inner.send_streaming(r, sink, s);
    }

private:
    // Borrowed, so the inner client must outlive this one; Fixture declares scripted before http
    // for that reason.
    net::HttpClient& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_armed = false;
    bool m_held = false;
};

// Polls a condition another thread makes true (bounded).
template <typename F>
bool eventually(F condition) {
    // 10,000 sleeps of 1 ms give the other thread at least 10 s. A condition that already holds
    // returns without sleeping.
    for (int i = 0; i < 10'000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, so a change made during the final sleep still counts.
    return condition();
}

// One updater with its whole surroundings. The lambdas capture this and read the fields when they
// are called, so a test may change config, token or a failure text after construction and the next
// call sees it.
struct Fixture {
    Fixture() {
        config.endpoint = std::string("https://") + kServiceHost + std::string(kEndpointPath);
        config.service_host = kServiceHost;
        config.public_key = testing::demo_public_key_setting();
        config.current_version = "0.1.197";
        SelfUpdateDeps deps;
        // Reads config and the token at the time of the call. The token is copied under its lock
        // and the lock dropped before the build, because the call may come from the loop thread
        // while the test signs in.
        deps.build_updater = [this]() -> Result<Updater> {
            std::optional<std::string> bearer;
            {
                std::lock_guard lock(token_mutex);
                bearer = token;
            }
            return Updater::build(http_ptr, config, bearer);
        };
        // Asking can itself start the game: with start_game_at at 3, a call after two requests
        // answers false, and one after three sets game_running and answers true. That puts the
        // start between the updater's early check and its final one. The flag then stays set until
        // a test clears it.
        deps.game_active = [this] {
            if (start_game_at && scripted.requests().size() >= *start_game_at) game_running = true;
            return game_running.load();
        };
        // Works like game_active, with start_work_at as the threshold and work_running as the
        // flag.
        deps.work_active = [this] {
            if (start_work_at && scripted.requests().size() >= *start_work_at) work_running = true;
            return work_running.load();
        };
        // Records the attempt before deciding whether it fails, so installed also holds installs
        // that failed. The bytes are copied so that a test can compare them after the call.
        deps.install = [this](const Release& release, std::string_view bytes) -> Result<void> {
            installed.push_back({release.version, std::string(bytes)});
            if (install_failure) return fail(error::runtime(*install_failure));
            return {};
        };
        // Counted before it fails, so restarts is 1 after a failed restart too. A successful exec
        // never returns, but this callback does, so here the updater goes on past a restart that
        // worked.
        deps.restart = [this]() -> Result<void> {
            ++restarts;
            if (restart_failure) return fail(error::runtime(*restart_failure));
            return {};
        };
        deps.did_not_start = [this] { return did_not_start; };
        // The updater gets plain pointers to fields of this object, so sink and clock must stay
        // alive as long as it does.
        deps.events = &sink;
        deps.clock = &clock;
        updater = std::make_unique<SelfUpdater>(std::move(deps));
    }

    // The endpoint's description of a release. A null mandatory leaves the field out altogether
    // instead of writing null, so the default describes a release that says nothing about it. The
    // signature is not checked against the version here, which lets tests pair them wrongly.
    static Json release_json(const std::string& version, const std::string& signature, Json mandatory = nullptr,
                             const std::string& url = kPackageUrl) {
        Json j;
        j["version"] = version;
        j["notes"] = "## Nouveautés\n- mieux";
        if (!mandatory.is_null()) j["mandatory"] = mandatory;
        j["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
        return j;
    }
    void push_release(const Json& description) {
        scripted.push({200, {{"Content-Type", "application/json"}}, {description.dump()}});
    }
    // A 204 without a body is how the endpoint says that there is no release to offer.
    void push_no_release() { scripted.push({204, {}, {}}); }
    // Splits the package into pieces of 100 bytes, the last one shorter, so a download arrives in
    // several steps: 250 bytes become 100, 100 and 50. The progress test counts on this size.
    void push_package(const std::string& bytes, net::Headers headers = {}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < bytes.size(); at += 100) chunks.push_back(bytes.substr(at, 100));
        scripted.push({200, std::move(headers), std::move(chunks)});
    }
    // A good release of 0.2.0: its description and its package.
    void push_good_release(Json mandatory = nullptr) {
        push_release(release_json("0.2.0", signature, std::move(mandatory)));
        push_package(package);
    }
    // Takes the lock because build_updater may read the token on another thread. The new value
    // counts from the next build on.
    void sign_in(std::string value) {
        std::lock_guard lock(token_mutex);
        token = std::move(value);
    }

    ManualClock clock;
    fake::ScriptedHttp scripted;
    GatedHttp http{scripted};
    // Points at the http member without owning it: the aliasing constructor with an empty owner
    // never deletes. Fixture keeps ownership, and copies of this pointer must not outlive it.
    std::shared_ptr<net::HttpClient> http_ptr{std::shared_ptr<net::HttpClient>(), &http};
    RecordingSink sink;
    UpdaterConfig config;
    // Guards token, which the test writes and build_updater reads.
    std::mutex token_mutex;
    std::optional<std::string> token;
    std::atomic<bool> game_running{false};
    // An install, repair, games-folder move or import.
    std::atomic<bool> work_running{false};
    // Compared with the number of requests since the fixture was made, not since the last step, so
    // a test sets it to the current count plus one to mean the next request.
    std::optional<std::size_t> start_work_at;
    // The game starts once this many requests were made.
    std::optional<std::size_t> start_game_at;
    // Version and package bytes of each install attempt, in order.
    std::vector<std::pair<std::string, std::string>> installed;
    std::optional<std::string> install_failure;
    // The restart's exec failed (the process goes on).
    std::optional<std::string> restart_failure;
    std::optional<std::string> did_not_start;
    int restarts = 0;
    // Must stay above signature, whose initializer signs these bytes: members are initialized in
    // the order they are declared.
    const std::string package = testing::launcher_package("0.2.0");
    const std::string signature = testing::minisign_sign(package, testing::release_comment("0.2.0"));
    // Declared last so that it is destroyed first, while the fields its callbacks and pointers use
    // still exist.
    std::unique_ptr<SelfUpdater> updater;
};

// The loop sleeps 120 s before its first pass. A wake during that delay is remembered, not acted
// on early, and gives a second pass straight after the first.
TEST(SelfUpdaterLoop, FirstPassAfter120sAndAWakeMeanwhileGivesASecondPassAtOnce) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.push_no_release();
    auto loop = rt::spawn("self-update", [&](std::stop_token stop) { f.updater->run_loop(stop); });
    // Waits until the loop sleeps on the clock. Time moved before that would not count toward its
    // delay, and the sums below would be off.
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    f.updater->wake();
    f.clock.advance(119s);
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    EXPECT_TRUE(f.scripted.requests().empty()) << "the wake does not shorten the first delay";
    f.clock.advance(1s);
    // Two requests at the 120 s mark: the pass that was due and the one the wake asked for.
    // Waiting for a sleeper as well makes sure the next deadline is set before time moves again.
    ASSERT_TRUE(eventually([&] { return f.scripted.requests().size() == 2 && f.clock.waiters() == 1; }));
    // One second short of 4 h must bring nothing, and the second after it brings the third
    // request, which pins the period exactly.
    f.clock.advance(4h - 1s);
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    EXPECT_EQ(f.scripted.requests().size(), 2u);
    f.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return f.scripted.requests().size() == 3; }));
    loop.request_stop();
    loop.join();
}

// Wakes are not counted: however many arrive while a pass runs, one further pass follows it.
TEST(SelfUpdaterLoop, ThreeWakesDuringAPassGiveOneExtraPass) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.push_no_release();
    auto loop = rt::spawn("self-update", [&](std::stop_token stop) { f.updater->run_loop(stop); });
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    // The gate is armed while the loop still sleeps, so the request made at 120 s is held and the
    // three wakes surely land inside that pass.
    f.http.arm();
    f.clock.advance(120s);
    f.http.await_held();
    for (int i = 0; i < 3; ++i) f.updater->wake();
    f.http.release();
    // One held request plus one extra makes two. The third scripted 204 is there for a pass that
    // must not come.
    ASSERT_TRUE(eventually([&] { return f.scripted.requests().size() == 2 && f.clock.waiters() == 1; }));
    f.clock.advance(4h - 1s);
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    EXPECT_EQ(f.scripted.requests().size(), 2u);
    loop.request_stop();
    loop.join();
}

// The first status event announces the download, the second that the package is staged. From then
// on a pass repeats the second event and asks the endpoint nothing.
TEST(SelfUpdaterPass, ASuccessfulPassEmitsTwoEventsThenRepeatsTheStagedStatusWithoutNetwork) {
    Fixture f;
    testing::LogCapture logs;
    f.push_good_release();
    f.updater->run_pass();
    const auto events = f.sink.named(std::string(kStatusEvent));
    ASSERT_EQ(events.size(), 2u);
    // Compared as text, so the field order is pinned too: Json is an ordered_json, which keeps
    // keys in the order they were added.
    EXPECT_EQ(
        events[0].dump(),
        R"({"available":true,"version":"0.2.0","notes":"## Nouveautés\n- mieux","mandatory":false,"staged":false})");
    EXPECT_EQ(events[1]["staged"], true);
    EXPECT_EQ(logs.with_message("self_update: staged, ready to apply when safe").at(0).fields["size"],
              std::to_string(f.package.size()));

    // Offline now: every pass only repeats the staged status.
    const auto requests = f.scripted.requests().size();
    f.updater->run_pass();
    f.updater->run_pass();
    // The count stays at two, the description and the package. The script is empty by now, so a
    // new check could not have succeeded.
    EXPECT_EQ(f.scripted.requests().size(), requests);
    const auto after = f.sink.named(std::string(kStatusEvent));
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3], events[1]);
    EXPECT_EQ(serialize_status(f.updater->status()), events[1]);
}

// The string "true", the number 1, an empty object and a missing field all count as not mandatory;
// release_json turns the nullptr case into a missing field.
TEST(SelfUpdaterPass, OnlyTheLiteralTrueIsMandatory) {
    const std::vector<std::pair<Json, bool>> cases = {{true, true},   {"true", false},         {1, false},
                                                      {false, false}, {Json::object(), false}, {nullptr, false}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        Fixture f;
        f.push_good_release(value);
        f.updater->run_pass();
        const auto events = f.sink.named(std::string(kStatusEvent));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["mandatory"], expected);
        EXPECT_EQ(f.updater->status().mandatory, expected);
    }
}

TEST(SelfUpdaterPass, APackageThatDoesNotVerifyIsNeverStagedAndIsDownloadedAgainNextPass) {
    Fixture f;
    testing::LogCapture logs;
    auto tampered = f.package;
    // Flips one bit a third of the way in. The length stays the same, so the signature is what
    // catches it.
    tampered[tampered.size() / 3] ^= 0x20;
    f.push_release(Fixture::release_json("0.2.0", f.signature));
    f.push_package(tampered);
    f.updater->run_pass();
    EXPECT_EQ(f.sink.named(std::string(kStatusEvent)).size(), 1u) << "only the download-started status";
    EXPECT_FALSE(f.updater->status().available);
    ASSERT_EQ(logs.count("self_update: download failed"), 1u);
    EXPECT_NE(logs.with_message("self_update: download failed")[0].fields["error"].find("signature"),
              std::string::npos);

    // The failed package was not kept: the second pass makes two requests of its own, four in all,
    // and stages the good one.
    f.push_good_release();
    f.updater->run_pass();
    EXPECT_EQ(f.scripted.requests().size(), 4u);
    EXPECT_TRUE(f.updater->status().staged);
}

// Whatever step fails, a pass logs its message once and leaves no update available; the message
// tells whether the build, the check or the download failed.
TEST(SelfUpdaterPass, FailuresOfAPassAreLoggedAndEndIt) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> script;
        const char* message;
    };
    // The first case queues nothing, and a request with no scripted answer fails like an
    // unreachable host. The last one spoils the key after construction, which works because
    // build_updater reads config when it is called.
    const std::vector<Case> cases = {
        {"endpoint unreachable", [](Fixture&) {}, "self_update: check failed"},
        {"server error",
         [](Fixture& f) {
             f.scripted.push({503, {}, {"busy"}});
         },
         "self_update: check failed"},
        {"not JSON",
         [](Fixture& f) {
             f.scripted.push({200, {}, {"<html>"}});
         },
         "self_update: check failed"},
        {"version naming a path", [](Fixture& f) { f.push_release(Fixture::release_json("../../x", f.signature)); },
         "self_update: check failed"},
        {"package over http",
         [](Fixture& f) {
             f.push_release(Fixture::release_json("0.2.0", f.signature, nullptr, "http://dl.tolvan.test/p"));
         },
         "self_update: check failed"},
        {"package too large",
         [](Fixture& f) {
             f.push_release(Fixture::release_json("0.2.0", f.signature));
             // The header declares one byte more than the limit while the body holds a single
             // byte, so the refusal rests on the declared length.
             f.scripted.push({200, {{"Content-Length", std::to_string(kMaxPackageBytes + 1)}}, {"x"}});
         },
         "self_update: download failed"},
        {"package missing",
         [](Fixture& f) {
             f.push_release(Fixture::release_json("0.2.0", f.signature));
             f.scripted.push({404, {}, {"no"}});
         },
         "self_update: download failed"},
        {"unreadable key setting", [](Fixture& f) { f.config.public_key = "nope"; },
         "self_update: build updater failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        testing::LogCapture logs;
        c.script(f);
        f.updater->run_pass();
        EXPECT_EQ(logs.count(c.message), 1u);
        EXPECT_FALSE(f.updater->status().available);
    }
    // An older or equal release is no update.
    for (const char* version : {"0.1.197", "0.1.9", "0.1.197-rc.1"}) {
        SCOPED_TRACE(version);
        Fixture f;
        testing::LogCapture logs;
        // Versions compare by number, part by part: 0.1.9 is older than the running 0.1.197
        // because 9 is less than 197, though it sorts later as text. A pre-release such as
        // 0.1.197-rc.1 comes before its release.
        f.push_release(Fixture::release_json(version, f.signature));
        f.updater->run_pass();
        EXPECT_TRUE(f.sink.events().empty());
        // The description is the one request made; the package of a release that is not newer is
        // not fetched.
        EXPECT_EQ(f.scripted.requests().size(), 1u);
    }
}

// Three situations: not signed in, signed in with a package on the service host that redirects
// away, and signed in with a package on the other host from the start.
TEST(SelfUpdaterPass, TheBearerGoesOnlyToTheServiceHost) {
    Fixture f;
    f.push_good_release();
    f.updater->run_pass();
    auto requests = f.scripted.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_FALSE(net::find_header(r.headers, "Authorization")) << r.url;
    EXPECT_NE(requests[0].url.find("platform=linux&arch=x86_64&current_version=0.1.197"), std::string::npos);

    // Signed in: the check carries it, the package host does not; nor does a
    // redirect from the service host.
    Fixture g;
    g.sign_in("tok-1");
    // The package sits on the service host here, so the first package request may carry the bearer
    // and the 302 after it shows whether the token leaks to the next host.
    g.push_release(Fixture::release_json("0.2.0", g.signature, nullptr,
                                         std::string("https://") + kServiceHost + "/api/v1/launcher/package"));
    g.scripted.push({302, {{"Location", kPackageUrl}}, {}});
    g.push_package(g.package);
    g.updater->run_pass();
    requests = g.scripted.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(net::find_header(requests[0].headers, "Authorization"), "Bearer tok-1");
    EXPECT_EQ(net::find_header(requests[1].headers, "Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[2].url, kPackageUrl);
    EXPECT_FALSE(net::find_header(requests[2].headers, "Authorization"));
    // The HTTP client is told not to follow redirects. The updater makes a request of its own for
    // each hop, which is what lets it drop the bearer and check the scheme on the way.
    EXPECT_FALSE(requests[2].follow_redirects);
    EXPECT_TRUE(g.updater->status().staged);

    // Signed in, with the package named on the file host itself.
    Fixture h;
    h.sign_in("tok-1");
    h.push_good_release();
    h.updater->run_pass();
    requests = h.scripted.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(net::find_header(requests[0].headers, "Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[1].url, kPackageUrl);
    EXPECT_FALSE(net::find_header(requests[1].headers, "Authorization"));
    EXPECT_TRUE(h.updater->status().staged);
}

// A Location must lead to an https address, for the description as well as for the package.
// Another scheme, a scheme-less host and a bare file name are refused before a request goes out to
// them.
TEST(SelfUpdaterPass, EveryRedirectHopStaysOnHttps) {
    struct Case {
        const char* name;
        bool on_description;  // else on the package
        const char* location;
    };
    const Case cases[] = {
        {"description to plain http", true, "http://api.tolvan.test/api/v1/launcher/releases/latest"},
        {"package to plain http", false, "http://dl.tolvan.test/launcher/0.2.0.tar.gz"},
        {"package to another scheme", false, "ftp://dl.tolvan.test/launcher/0.2.0.tar.gz"},
        {"package to a scheme-less host", false, "//dl.tolvan.test/launcher/0.2.0.tar.gz"},
        {"package to a bare name", false, "0.2.0.tar.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.sign_in("tok-1");
        if (c.on_description) {
            f.scripted.push({302, {{"Location", c.location}}, {}});
        } else {
            f.push_release(Fixture::release_json("0.2.0", f.signature));
            f.scripted.push({301, {{"Location", c.location}}, {}});
        }
        // What a followed hop would get: a good release and package.
        f.push_good_release();
        // A good release and package are queued behind the redirect, so a hop followed by mistake
        // would end in an install. The error, the request count and the empty installed list
        // together show that it was not.
        auto result = f.updater->install_now();
        ASSERT_FALSE(result);
        EXPECT_STREQ(result.error().kind(), "network");
        EXPECT_NE(result.error().display().find("https"), std::string::npos) << result.error().display();
        for (const auto& request : f.scripted.requests())
            EXPECT_TRUE(request.url.starts_with("https://")) << request.url;
        // A bad hop on the description stops after one request. On the package it stops after two:
        // the description and the package request that got the redirect.
        EXPECT_EQ(f.scripted.requests().size(), c.on_description ? 1u : 2u);
        EXPECT_TRUE(f.installed.empty());
        EXPECT_EQ(f.restarts, 0);
    }
    // A relative hop on the same https origin is followed without the bearer.
    Fixture f;
    f.sign_in("tok-1");
    // A path starting with a slash is resolved against the service host, giving three requests:
    // the description, its redirected copy and the package. The bearer is dropped on the hop even
    // though the host is the same.
    f.scripted.push({307, {{"Location", "/api/v1/launcher/releases/0.2.0"}}, {}});
    f.push_good_release();
    ASSERT_TRUE(f.updater->install_now());
    const auto requests = f.scripted.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].url, std::string("https://") + kServiceHost + "/api/v1/launcher/releases/0.2.0");
    EXPECT_FALSE(net::find_header(requests[1].headers, "Authorization"));
}

// Covers two early refusals, nothing staged and a game running. Both come before the re-check, so
// the request count does not move.
TEST(SelfUpdateCommands, ApplyAndApplyOnQuitRefuseWithoutTouchingTheNetworkWhenTheyMust) {
    Fixture f;
    testing::LogCapture logs;
    auto nothing = f.updater->apply();
    ASSERT_TRUE(nothing);
    // The result has two layers: apply did not fail, and the value inside says that nothing was
    // applied. apply_on_quit answers a plain bool instead.
    EXPECT_FALSE(*nothing);
    EXPECT_FALSE(f.updater->apply_on_quit());
    EXPECT_TRUE(f.scripted.requests().empty());
    EXPECT_EQ(serialize_status(f.updater->status()).dump(),
              R"({"available":false,"version":null,"notes":null,"mandatory":false,"staged":false})");

    f.push_good_release();
    f.updater->run_pass();
    const auto after_pass = f.scripted.requests().size();
    f.game_running = true;
    EXPECT_FALSE(*f.updater->apply());
    EXPECT_EQ(logs.count("self_update: apply bloqué (early), un jeu est actif"), 1u);
    EXPECT_FALSE(f.updater->apply_on_quit());
    EXPECT_EQ(f.scripted.requests().size(), after_pass);
    EXPECT_TRUE(f.installed.empty());
    EXPECT_TRUE(f.updater->status().staged);
}

TEST(SelfUpdateCommands, ApplyInstallsTheStagedBytesAndRestarts) {
    Fixture f;
    testing::LogCapture logs;
    f.push_good_release();
    f.updater->run_pass();
    // Only the description is queued for the re-check. No package follows it, so the installed
    // bytes must be the ones staged by the pass.
    f.push_release(Fixture::release_json("0.2.0", f.signature));
    auto applied = f.updater->apply();
    ASSERT_TRUE(applied);
    ASSERT_EQ(f.installed.size(), 1u);
    EXPECT_EQ(f.installed[0].first, "0.2.0");
    EXPECT_EQ(f.installed[0].second, f.package);
    EXPECT_EQ(f.restarts, 1);
    EXPECT_EQ(logs.count("updater: mise à jour installée, relance du launcher"), 1u);
}

// An install, repair, move or import blocks a restart just as a game does, whether it ran before
// apply was called or began while the endpoint was being asked.
TEST(SelfUpdateCommands, AnInstallOrMoveInProgressHoldsEveryRestart) {
    struct Case {
        const char* name;
        bool running_before;  // else it starts during the recheck
    };
    for (const Case c : {Case{"running before", true}, Case{"starts during the recheck", false}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.push_good_release();
        f.updater->run_pass();
        const auto after_pass = f.scripted.requests().size();
        if (c.running_before) {
            f.work_running = true;
        } else {
            // The pass made two requests, so the threshold is 3: the early check still sees no
            // work, and the check after the re-check does.
            f.start_work_at = after_pass + 1;
            f.push_release(Fixture::release_json("0.2.0", f.signature));
        }
        auto applied = f.updater->apply();
        ASSERT_TRUE(applied);
        EXPECT_FALSE(*applied);
        EXPECT_TRUE(f.installed.empty());
        EXPECT_EQ(f.restarts, 0);
        EXPECT_TRUE(f.updater->status().staged) << "applied later, once the work is done";

        // The update dialog's install is refused with a clear reason too.
        f.work_running = true;
        f.push_good_release();
        auto now = f.updater->install_now();
        ASSERT_FALSE(now);
        EXPECT_NE(now.error().display().find("installation ou un déplacement est en cours"), std::string::npos)
            << now.error().display();
        EXPECT_TRUE(f.installed.empty());
        EXPECT_EQ(f.restarts, 0);

        f.work_running = false;
        // The old threshold has been passed already, so without this reset the next work_active
        // call would set work_running again.
        f.start_work_at.reset();
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        // The answer is false even though the install ran, because the restart callback returned.
        // The restart count is what shows that the update was applied.
        EXPECT_FALSE(*f.updater->apply());
        EXPECT_EQ(f.restarts, 1);
    }
}

// Each block has its own fixture and sets one outcome of the re-check against both apply and
// apply_on_quit, which differ in what they keep and how they report.
TEST(SelfUpdateCommands, ApplyOutcomesAfterTheRecheck) {
    // Withdrawn release: apply drops the staged update; apply_on_quit keeps it.
    {
        Fixture f;
        f.push_good_release();
        f.updater->run_pass();
        f.push_no_release();
        // The quit road runs first because it leaves the update staged, so the same fixture can
        // then show apply dropping it.
        EXPECT_FALSE(f.updater->apply_on_quit());
        EXPECT_TRUE(f.updater->status().staged);
        f.push_no_release();
        EXPECT_FALSE(*f.updater->apply());
        EXPECT_FALSE(f.updater->status().available);
    }
    // A game launched during the re-check: final guard, staged kept.
    {
        Fixture f;
        testing::LogCapture logs;
        f.push_good_release();
        f.updater->run_pass();
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        // The next request is the re-check itself, so the game appears after the early check has
        // let apply through and the final guard has to catch it.
        f.start_game_at = f.scripted.requests().size() + 1;
        EXPECT_FALSE(*f.updater->apply());
        EXPECT_EQ(
            logs.count("self_update: apply ABORT (final guard) — un jeu a démarré pendant le check, retry plus tard"),
            1u);
        EXPECT_TRUE(f.updater->status().staged);
        EXPECT_TRUE(f.installed.empty());
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        f.game_running = false;
        // The threshold must move along with the cleared flag: the old one has been reached, and
        // the early check would start the game again before the re-check.
        f.start_game_at = f.scripted.requests().size() + 1;
        EXPECT_FALSE(f.updater->apply_on_quit());
        EXPECT_EQ(logs.count("self_update: install-on-quit ABORT (final guard), un jeu est actif"), 1u);
    }
    // Endpoint unreachable: apply fails as network, apply_on_quit answers false.
    {
        Fixture f;
        f.push_good_release();
        f.updater->run_pass();
        // Nothing is queued, so the re-check fails. Unlike a withdrawn release, an unreachable
        // endpoint says nothing about the update, and it stays staged.
        auto applied = f.updater->apply();
        ASSERT_FALSE(applied);
        EXPECT_STREQ(applied.error().kind(), "network");
        EXPECT_FALSE(f.updater->apply_on_quit());
        EXPECT_TRUE(f.updater->status().staged);
    }
    // A failed install: apply fails as network with the text; quit logs it.
    {
        Fixture f;
        testing::LogCapture logs;
        f.install_failure = "mise à jour automatique indisponible pour cette installation";
        f.push_good_release();
        f.updater->run_pass();
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        auto applied = f.updater->apply();
        ASSERT_FALSE(applied);
        // The install callback fails as runtime; apply reports it as network and keeps the text.
        EXPECT_STREQ(applied.error().kind(), "network");
        EXPECT_NE(applied.error().display().find(*f.install_failure), std::string::npos);
        // Each attempt asks the endpoint anew, so the quit road needs a description of its own.
        // The failed apply left the package staged for it.
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        EXPECT_FALSE(f.updater->apply_on_quit());
        EXPECT_EQ(logs.count("self_update: install au quit échouée"), 1u);
        EXPECT_EQ(f.restarts, 0);
        EXPECT_TRUE(f.updater->status().staged);
    }
    // Quit with everything in order installs without restarting.
    {
        Fixture f;
        f.push_good_release();
        f.updater->run_pass();
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        EXPECT_TRUE(f.updater->apply_on_quit());
        EXPECT_EQ(f.installed.size(), 1u);
        EXPECT_EQ(f.restarts, 0);
    }
}

// Between the download and the apply the endpoint may offer something else:
// the staged 0.2.0 bytes are installed only as a release whose signature
// verifies over them and names its version in the trusted comment.
TEST(SelfUpdateCommands, TheStagedBytesAreNeverInstalledAsAnotherRelease) {
    // A second package with different bytes, so that a signature can be genuine for 0.3.0 and
    // still not cover the staged 0.2.0.
    const std::string other = testing::launcher_package("0.3.0");
    struct Case {
        const char* name;
        Json offered;
    };
    // Three ways to mismatch: a signature that cannot be read, a real one whose trusted comment
    // names 0.2.0 instead of the offered 9.9.9, and a real one made over other bytes.
    const std::vector<Case> cases = {
        {"relabelled 9.9.9 with a garbage signature", Fixture::release_json("9.9.9", "untrusted comment: x\nAAAA\n")},
        {"relabelled 9.9.9 with the 0.2.0 signature",
         Fixture::release_json(
             "9.9.9", testing::minisign_sign(testing::launcher_package("0.2.0"), testing::release_comment("0.2.0")))},
        {"a genuine 0.3.0 whose package differs",
         Fixture::release_json("0.3.0", testing::minisign_sign(other, testing::release_comment("0.3.0")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        testing::LogCapture logs;
        f.push_good_release();
        f.updater->run_pass();
        ASSERT_TRUE(f.updater->status().staged);

        f.push_release(c.offered);
        EXPECT_FALSE(f.updater->apply_on_quit());
        f.push_release(c.offered);
        auto applied = f.updater->apply();
        ASSERT_TRUE(applied) << applied.error().display();
        EXPECT_FALSE(*applied);
        EXPECT_TRUE(f.installed.empty()) << f.installed.front().first;
        EXPECT_EQ(f.restarts, 0);
        // Two refusals, one for each road. The quit road leaves the staged package in place, so
        // apply finds it and refuses it in turn; apply then drops it.
        EXPECT_EQ(logs.count("self_update: paquet préparé refusé, la version re-vérifiée ne le couvre pas"), 2u);
        EXPECT_FALSE(f.updater->status().staged) << "the next pass stages what is offered now";
    }
}

// check_now answers the caller directly and emits no event. An endpoint that offers nothing is a
// normal answer, while one that cannot be reached is a network error.
TEST(InteractiveUpdate, CheckAnswersWhatTheEndpointOffers) {
    Fixture f;
    f.push_no_release();
    EXPECT_EQ(f.updater->check_now()->dump(), R"({"available":false,"version":null,"notes":null})");
    f.push_release(Fixture::release_json("0.2.0", f.signature));
    EXPECT_EQ(f.updater->check_now()->dump(),
              R"({"available":true,"version":"0.2.0","notes":"## Nouveautés\n- mieux"})");
    EXPECT_FALSE(net::find_header(f.scripted.requests()[0].headers, "Authorization"));
    auto offline = f.updater->check_now();
    ASSERT_FALSE(offline);
    EXPECT_STREQ(offline.error().kind(), "network");
    EXPECT_TRUE(f.sink.events().empty());
}

// A program built for a newer system is not offered to an older one: the
// release names the glibc, the libstdc++ level and the libraries it needs.
TEST(InteractiveUpdate, AReleaseThisSystemCannotRunIsNotOffered) {
    struct Case {
        const char* name;
        Json needs;  // merged into the platform entry
        bool offered;
        const char* host_glibcxx = "3.4.30";  // what this system's libstdc++ defines
    };
    // A need that cannot be read counts as one that is not met, so a mistake in a description
    // hides the release instead of offering it. Levels compare by number: 3.4.4 is met by a system
    // with 3.4.33, though as text the 4 would sort after the 3.
    const Case cases[] = {
        {"an older release names no needs", Json::object(), true},
        {"the same glibc", {{"glibc", "2.36"}}, true},
        {"an older glibc", {{"glibc", "2.34"}}, true},
        {"a newer glibc", {{"glibc", "2.41"}}, false},
        {"an unreadable glibc", {{"glibc", "neuf"}}, false},
        {"every library there", {{"glibc", "2.36"}, {"needs", {"libgtk-3.so.0", "libssl.so.3"}}}, true},
        {"a library this system lacks", {{"needs", {"libgtk-3.so.0", "libfmt.so.10"}}}, false},
        {"an unreadable library list", {{"needs", "libgtk-3.so.0"}}, false},
        {"an older libstdc++ level", {{"glibcxx", "3.4.29"}}, true},
        {"the same libstdc++ level", {{"glibcxx", "3.4.30"}}, true},
        {"a newer libstdc++ level", {{"glibcxx", "3.4.32"}}, false},
        {"a level two digits long", {{"glibcxx", "3.4.4"}}, true, "3.4.33"},
        {"a libstdc++ level as a number", {{"glibcxx", 3.4}}, false},
        {"a libstdc++ level with its prefix", {{"glibcxx", "GLIBCXX_3.4.30"}}, false},
        {"a libstdc++ level without digits", {{"glibcxx", "3..4"}}, false},
        {"a level asked of a system whose libstdc++ did not read", {{"glibcxx", "3.4.29"}}, false, ""},
        {"no level asked of a system whose libstdc++ did not read", {{"glibc", "2.36"}}, true, ""},
        {"a newer level beside a glibc this system has", {{"glibc", "2.36"}, {"glibcxx", "3.4.31"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Fixed host values replace those of the machine running the test, so the outcomes do not
        // depend on it. They are set before check_now, whose build reads config.
        f.config.glibc = "2.36";
        f.config.glibcxx = c.host_glibcxx;
        f.config.has_library = [](std::string_view soname) {
            return soname == "libgtk-3.so.0" || soname == "libssl.so.3";
        };
        auto description = Fixture::release_json("0.2.0", f.signature);
        // Adds the needs beside the url and signature of the platform entry; an empty object
        // changes nothing, as in an older description.
        description["platforms"]["linux-x86_64"].update(c.needs);
        f.push_release(description);
        auto answer = f.updater->check_now();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["available"], c.offered);
    }
}

// Runs against the real machine. The expected libstdc++ level is not written down but taken from
// this program's own symbols, so the test holds on newer and older systems alike.
TEST(HostAbi, TheRunningSystemsGlibcAndLibrariesAreSeen) {
    EXPECT_TRUE(valid_version(host_glibc_version())) << host_glibc_version();
    // The libstdc++ this test runs on defines at least the newest level the
    // test program itself was linked against, as package.sh reads it.
    std::string linked;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The path goes between single quotes in a shell command below, so a quote inside it would end
    // the argument early.
    ASSERT_EQ(self.find('\''), std::string::npos) << self;
    // objdump -T lists the dynamic symbols with the version each one is bound to, such as
    // GLIBCXX_3.4.29.
    if (FILE* pipe = ::popen(("objdump -T '" + self + "'").c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) linked.append(chunk, n);
        ::pclose(pipe);
    }
    std::string needed;
    // Skips the 8 characters of the prefix, then takes digits and dots: GLIBCXX_3.4.29 followed by
    // a bracket gives 3.4.29. The search goes on one character later, so later mentions are found
    // too.
    for (std::size_t at = linked.find("GLIBCXX_"); at != std::string::npos; at = linked.find("GLIBCXX_", at + 1)) {
        std::size_t end = at + 8;
        while (end < linked.size() && (std::isdigit(static_cast<unsigned char>(linked[end])) || linked[end] == '.'))
            ++end;
        const std::string level = linked.substr(at + 8, end - at - 8);
        // Keeps the highest level seen. Text after the prefix that is not a version is passed
        // over, so it cannot become the level to compare with.
        if (valid_version(level) && (needed.empty() || compare_versions(needed, level) < 0)) needed = level;
    }
    // If objdump is absent or prints nothing useful, the comparison below would have nothing to
    // test, so the test fails here instead of passing empty.
    ASSERT_FALSE(needed.empty()) << "objdump found no GLIBCXX_ need in this test program";
    const std::string host = host_glibcxx_version();
    ASSERT_TRUE(valid_version(host)) << "\"" << host << "\"";
    // At least, not equal: the system's libstdc++ may be newer than the newest level this program
    // uses.
    EXPECT_GE(compare_versions(host, needed), 0) << "defines " << host << ", linked against " << needed;
    EXPECT_TRUE(host_has_library("libc.so.6"));
    EXPECT_FALSE(host_has_library("libtolvan-not-there.so.9"));
    // Names only: a description cannot send the check to another folder.
    EXPECT_FALSE(host_has_library("../../etc/passwd"));
    EXPECT_FALSE(host_has_library(""));
}

// The version that failed to start is held back on both roads, the question and the background
// pass. The block is for that version alone, so 0.2.1 is offered.
TEST(InteractiveUpdate, AVersionThatDidNotStartHereIsNotOfferedAgainButANewerOneIs) {
    Fixture f;
    f.did_not_start = "0.2.0";
    f.push_release(Fixture::release_json("0.2.0", f.signature));
    EXPECT_EQ(f.updater->check_now()->dump(), R"({"available":false,"version":null,"notes":null})");
    f.push_release(Fixture::release_json("0.2.0", f.signature));
    f.updater->run_pass();
    EXPECT_TRUE(f.sink.events().empty()) << "nothing downloaded or staged";
    // The signature belongs to the 0.2.0 package, which does not matter here: check_now downloads
    // nothing and so has nothing to verify it against.
    f.push_release(Fixture::release_json("0.2.1", f.signature));
    EXPECT_EQ((*f.updater->check_now())["version"], "0.2.1");
}

// Follows install_now from the first chunk to its outcome. The installing event comes once the
// download is complete, before the signature and the running game are judged, so refused cases
// show it too.
TEST(InteractiveUpdate, ProgressInstallingAndOutcomes) {
    struct Case {
        const char* name;
        net::Headers headers;
        bool tamper;
        bool game;
        const char* kind;  // nullptr: restarted
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no Content-Length", {}, false, false, nullptr, ""},
        {"unreadable Content-Length", {{"Content-Length", "12abc"}}, false, false, nullptr, ""},
        {"game started meanwhile", {}, false, true, "runtime", kGameRunningText.data()},
        {"bad signature", {}, true, false, "invalid_signature", "signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.push_release(Fixture::release_json("0.2.0", f.signature));
        auto bytes = f.package;
        // The signature was made over the unchanged package, so one flipped bit is enough to make
        // it fail.
        if (c.tamper) bytes[10] ^= 1;
        f.push_package(bytes, c.headers);
        f.game_running = c.game;
        auto result = f.updater->install_now();
        const auto progress = f.sink.named(std::string(kProgressEvent));
        // One progress event per 100-byte piece, rounded up: 250 bytes give (250 + 99) / 100 = 3.
        ASSERT_EQ(progress.size(), (bytes.size() + 99) / 100);
        // The last event carries the full size. A Content-Length of 12abc is not read as 12 but
        // treated as missing, so the total is null.
        EXPECT_EQ(progress.back().dump(), R"({"downloaded":)" + std::to_string(bytes.size()) + R"(,"total":null})");
        ASSERT_EQ(f.sink.named(std::string(kInstallingEvent)).size(), 1u);
        if (!c.kind) {
            EXPECT_TRUE(result);
            EXPECT_EQ(f.restarts, 1);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_STREQ(result.error().kind(), c.kind);
        EXPECT_NE(result.error().display().find(c.text), std::string::npos) << result.error().display();
        EXPECT_EQ(f.restarts, 0);
    }
    // A readable Content-Length is the total; no newer release emits nothing.
    Fixture f;
    f.push_release(Fixture::release_json("0.2.0", f.signature));
    f.push_package(f.package, {{"Content-Length", std::to_string(f.package.size())}});
    ASSERT_TRUE(f.updater->install_now());
    // The total is known from the first event on, because the header arrives before the body.
    EXPECT_EQ(f.sink.named(std::string(kProgressEvent)).front()["total"], f.package.size());
    Fixture g;
    g.push_no_release();
    auto none = g.updater->install_now();
    ASSERT_FALSE(none);
    // Having nothing to install is an error for install_now, whereas check_now answers the same
    // 204 with available set to false.
    EXPECT_STREQ(none.error().kind(), "not_found");
    EXPECT_EQ(none.error().display().find("no update available") != std::string::npos, true);
    EXPECT_TRUE(g.sink.events().empty());
}

// A hostile backend serves the maker's arm64 package of the offered
// version: signed by the right key for that version, but under another
// platform's file name. Neither road stages or installs it.
TEST(InteractiveUpdate, AnotherPlatformsPackageSignedByTheRightKeyIsRefused) {
    const std::string arm_package = testing::launcher_package("0.2.0");
    // The signature is valid over these very bytes and for this version. The platform in the file
    // name of the trusted comment is the one thing that does not match.
    const std::string arm_signature =
        testing::minisign_sign(arm_package, testing::release_comment("0.2.0", "linux-arm64"));
    {
        SCOPED_TRACE("updater_install");
        Fixture f;
        f.push_release(Fixture::release_json("0.2.0", arm_signature));
        f.push_package(arm_package);
        auto result = f.updater->install_now();
        ASSERT_FALSE(result);
        EXPECT_STREQ(result.error().kind(), "invalid_signature");
        // The message names the file that the signature was made for, which tells this refusal
        // apart from one over damaged bytes.
        EXPECT_NE(result.error().display().find("tolvan-launcher-0.2.0-linux-arm64.tar.gz"), std::string::npos)
            << result.error().display();
        EXPECT_TRUE(f.installed.empty());
        EXPECT_EQ(f.restarts, 0);
    }
    {
        SCOPED_TRACE("the staged pass");
        Fixture f;
        f.push_release(Fixture::release_json("0.2.0", arm_signature));
        f.push_package(arm_package);
        f.updater->run_pass();
        EXPECT_FALSE(f.updater->status().staged);
        EXPECT_TRUE(f.installed.empty());
    }
}

// The new version is already installed when the restart fails, so the error concerns the restart
// alone and the install is not undone.
TEST(InteractiveUpdate, AFailedRestartIsAFailureAndTheInstallStays) {
    Fixture f;
    testing::LogCapture logs;
    f.restart_failure = "execv /opt/tolvan/current/tolvan-launcher: Exec format error";
    f.push_good_release();
    auto result = f.updater->install_now();
    ASSERT_FALSE(result) << "a launcher that did not restart must not answer success";
    EXPECT_STREQ(result.error().kind(), "runtime");
    // The user reads a fixed text, while the exec error with its path goes to the log entry
    // checked below.
    EXPECT_EQ(error::user_message(result.error(), "abcdef"), kRestartFailedText);
    EXPECT_EQ(f.restarts, 1);
    ASSERT_EQ(f.installed.size(), 1u);
    ASSERT_EQ(logs.count("self_update: relance impossible"), 1u);
    EXPECT_NE(logs.with_message("self_update: relance impossible")[0].fields["error"].find("Exec format error"),
              std::string::npos);

    // The staged road: the install stays for the next start, nothing is left to apply.
    Fixture g;
    g.restart_failure = "execv: No such file or directory";
    g.push_good_release();
    g.updater->run_pass();
    ASSERT_TRUE(g.updater->status().staged);
    g.push_release(Fixture::release_json("0.2.0", g.signature));
    auto applied = g.updater->apply();
    ASSERT_FALSE(applied);
    // apply reports the failure as network where install_now says runtime, yet the user gets the
    // same text from both.
    EXPECT_STREQ(applied.error().kind(), "network");
    EXPECT_EQ(error::user_message(applied.error(), "abcdef"), kRestartFailedText);
    EXPECT_EQ(g.installed.size(), 1u);
    // The staged update is cleared because it has been installed; kept, it would be installed
    // again by the next apply.
    EXPECT_FALSE(g.updater->status().available);
}

// The reason decides: an HTTP refusal for another reason, one without a reason and a network
// failure do not call the wake callback.
TEST(VersionGate, OnlyALauncherOutdatedRefusalWakesTheSelfUpdater) {
    struct Case {
        const char* name;
        LauncherError error;
        int wakes;
    };
    const std::vector<Case> cases = {
        {"launcher outdated", errors::Http{std::nullopt, "", 426, HttpReason::LauncherOutdated}, 1},
        {"another reason", errors::Http{std::nullopt, "", 400, HttpReason::VersionMissing}, 0},
        {"no reason", errors::Http{std::nullopt, "", 500, std::nullopt}, 0},
        {"network", error::network("down"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        int wakes = 0;
        game_commands::retrigger_update_check(c.error, [&] { ++wakes; });
        EXPECT_EQ(wakes, c.wakes);
        // The log line goes with the wake: one when the callback ran, none when it did not.
        EXPECT_EQ(logs.count("game_launch: launcher sous la version minimale, vérification de mise à jour relancée"),
                  static_cast<std::size_t>(c.wakes));
    }
    // Without a self-updater the refusal is only logged.
    game_commands::retrigger_update_check(errors::Http{std::nullopt, "", 426, HttpReason::LauncherOutdated}, {});
}

}  // namespace
}  // namespace tolvan::self_update
