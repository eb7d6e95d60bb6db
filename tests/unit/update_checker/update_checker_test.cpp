/*
 * Drives the update checker with scripted release answers, a recorder for its events and a manual
 * clock, so no test needs a network or a real minute. A pass asks for the latest release of a
 * watched tenant and channel, compares its manifest with the checkpoint in the game's channel
 * folder, and emits an event when the answer changes. Most checker tests call run_pass on their
 * own thread. The last one runs the loop on a second thread and keeps in step with it through
 * request counts and clock waiters, which is why the fakes lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "support/fake_file_ops/fake_file_ops.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"
#include "update_checker/update_checker.hpp"

namespace tolvan::update_checker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

manifest::VersionManifest build(std::string game, std::string branch, std::string version) {
    manifest::VersionManifest m;
    m.game = std::move(game);
    m.branch = std::move(branch);
    m.version = std::move(version);
    m.released_at = "2026-12-01T00:00:00Z";
    return m;
}

// The version is pasted in unescaped, so a quote or backslash in it would break the JSON.
std::string latest_body(const std::string& version) {
    return R"({"data": {"version": ")" + version + R"(", "manifest_url": "m", "manifest_sig_url": "s"}})";
}

// Scripted releases per (tenant, channel); can hold a pass inside its first request.
class FakeReleases final : public ReleaseSource {
public:
    // Both halves start as network errors, so a pair that was never scripted, or was set to {},
    // reads as unreachable.
    struct Answer {
        Result<std::string> body = fail(error::network("unreachable"));
        Result<manifest::VersionManifest> manifest = fail(error::network("unreachable"));
    };

    void set(const std::string& tenant, const std::string& channel, Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answers[{tenant, channel}] = std::move(answer);
    }
    // The flag stays up until release(), so a body request made in the meantime waits as well.
    void hold_next() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        // Notifies after the lock is dropped, so a woken thread does not run straight into a held
        // mutex.
        m_cv.notify_all();
    }
    // Waits (really, bounded) until `n` requests were made in all.
    bool wait_requests(int n) {
        std::unique_lock lock(m_mutex);
        // The wait gives up the mutex while it sleeps, which lets the checker's thread count its
        // request. A total already reached returns at once; false means ten seconds went by.
        return m_cv.wait_for(lock, 10s, [&] { return m_requests >= n; });
    }
    int requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Counts and announces the request before it can block, so a test that sees the count knows
    // the pass is inside this call. Held requests and wait_requests share one condition variable,
    // hence notify_all. The ten second limit keeps a missed release() from hanging the run.
    Result<std::string> latest_release_body(std::string_view tenant, std::string_view channel) override {
        std::unique_lock lock(m_mutex);
        ++m_requests;
        m_cv.notify_all();
        m_cv.wait_for(lock, 10s, [&] { return !m_hold; });
        return m_answers[{std::string(tenant), std::string(channel)}].body;
    }
    // Neither counted nor held: requests() therefore gives the number of body requests alone.
    Result<manifest::VersionManifest> latest_manifest(std::string_view tenant, std::string_view channel) override {
        std::lock_guard lock(m_mutex);
        return m_answers[{std::string(tenant), std::string(channel)}].manifest;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::pair<std::string, std::string>, Answer> m_answers;
    bool m_hold = false;
    int m_requests = 0;
};

class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    // Returns a copy made under the lock, so a test can read it while a pass is still emitting.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};

// Declaration order matters: content needs app_data, fold needs content, locks and files, and
// checker is built from nearly all of them, so it comes last and is destroyed first.
struct Fixture {
    testing::TempDir app_data;
    ContentRoot content{app_data.path()};
    runtime::install::ChannelLocks locks;
    testing::FakeFileOps files;
    runtime::install::RunFolderFold fold{content, locks, files};
    runtime::install::RefusedFiles refused;
    FakeReleases releases;
    RecordingEvents events;
    ManualClock clock;
    UpdateChecker checker{releases, content, fold, refused, events, clock};

    fs::path channel_dir(const std::string& game, const std::string& branch) const {
        return app_data / "games" / game / branch;
    }
    // Records `installed` as the build in its channel folder.
    void install(const manifest::VersionManifest& installed) {
        const auto dir = channel_dir(installed.game, installed.branch);
        fs::create_directories(dir);
        ASSERT_TRUE(runtime::install::write_install_checkpoint(dir, installed, {}, {}).has_value());
    }
    // Body and manifest carry the same version here; tests that need them to disagree call
    // releases.set directly. The tenant and channel may differ from the game and branch the
    // manifest names.
    void serve(const std::string& tenant, const std::string& channel, const manifest::VersionManifest& m) {
        releases.set(tenant, channel, {latest_body(m.version), m});
    }
};

// Compares the dumped text, so a reordered or renamed member fails even if the values are right.
TEST(UpdateStatusEvent, KeepsItsMemberOrder) {
    const UpdateStatusEvent e{"vellmoor", "stable", true, "1.2", "poll"};
    EXPECT_EQ(e.to_json().dump(),
              R"({"tenant":"vellmoor","channel":"stable","needs_update":true,"version":"1.2","source":"poll"})");
}

TEST(UpdateChecker, EmitsOnlyWhenNeedsUpdateChanges) {
    Fixture f;
    const auto v1 = build("vellmoor", "stable", "1.0");
    f.install(v1);
    f.serve("vellmoor", "stable", v1);
    f.checker.watch("vellmoor", "stable");

    f.checker.run_pass("poll");  // first result always emitted
    f.checker.run_pass("poll");  // unchanged
    f.serve("vellmoor", "stable", build("vellmoor", "stable", "1.1"));
    f.checker.run_pass("trigger");  // now needs an update
    f.serve("vellmoor", "stable", build("vellmoor", "stable", "1.2"));
    f.checker.run_pass("poll");  // still needs one: a new version alone emits nothing
    // The body still names 1.3 while the manifest fails, so the version in the last event can only
    // come from the body.
    f.releases.set("vellmoor", "stable", {latest_body("1.3"), fail(LauncherError(errors::InvalidSignature{}))});
    f.checker.run_pass("poll");  // an unverifiable manifest reads as no update needed

    const auto events = f.events.events();
    // Five passes, three events: false at 1.0, true at 1.1, false at 1.3. The repeat of 1.0 and
    // the step to 1.2 leave the answer as it was.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "update-status-changed");
    EXPECT_EQ(events[0].second.dump(),
              R"({"tenant":"vellmoor","channel":"stable","needs_update":false,"version":"1.0","source":"poll"})");
    EXPECT_EQ(events[1].second.dump(),
              R"({"tenant":"vellmoor","channel":"stable","needs_update":true,"version":"1.1","source":"trigger"})");
    EXPECT_EQ(events[2].second.dump(),
              R"({"tenant":"vellmoor","channel":"stable","needs_update":false,"version":"1.3","source":"poll"})");
}

TEST(UpdateChecker, NotInstalledUnreachableAndInvalidAnswersEmitNothingNew) {
    Fixture f;
    f.serve("quorral", "stable", build("quorral", "stable", "2.0"));  // never installed
    f.checker.watch("quorral", "stable");
    f.checker.run_pass("poll");
    ASSERT_EQ(f.events.events().size(), 1u);
    // With no checkpoint on disk there is nothing to update, so the first result is false.
    EXPECT_FALSE(f.events.events()[0].second["needs_update"].get<bool>());

    f.releases.set("quorral", "stable", {});  // backend unreachable
    f.checker.run_pass("poll");
    // Valid JSON, but data is a number and holds no version. The manifest is good, so the failure
    // comes from the body.
    f.releases.set("quorral", "stable", {std::string("{\"data\": 5}"), build("quorral", "stable", "2.0")});
    log::install(*log::Filter::parse("trace"), {});
    testing::LogCapture logs;
    f.checker.run_pass("poll");
    // The unreachable pass ran before the capture began, so this one record belongs to the
    // malformed body.
    EXPECT_EQ(logs.count("update_checker: check_one failed"), 1u);
    EXPECT_EQ(f.events.events().size(), 1u);
    log::install(log::Filter::info(), {});
}

TEST(UpdateChecker, ComparesTheGameTheManifestNamesAndFoldsItsRunFolder) {
    Fixture f;
    const auto other = build("quorral", "beta", "3.0");
    f.install(other);
    testing::write_file(f.app_data / "runs/quorral/beta/saves/w/level.dat", "world");
    // vellmoor/stable is watched, but the manifest served for it names quorral/beta, so the
    // checkpoint compared is the one in games/quorral/beta.
    f.serve("vellmoor", "stable", other);
    f.checker.watch("vellmoor", "stable");
    f.checker.run_pass("poll");
    ASSERT_EQ(f.events.events().size(), 1u);
    EXPECT_FALSE(f.events.events()[0].second["needs_update"].get<bool>()) << "the other game's checkpoint matches";
    // The pass moved the save from the run folder into the channel folder and left no runs/quorral
    // behind.
    EXPECT_EQ(testing::read_file(f.channel_dir("quorral", "beta") / "saves/w/level.dat"), "world");
    EXPECT_FALSE(fs::exists(f.app_data / "runs/quorral"));
}

TEST(UpdateChecker, UnwatchForgetsTheLastStatus) {
    Fixture f;
    f.serve("vellmoor", "stable", build("vellmoor", "stable", "1.0"));
    f.checker.watch("vellmoor", "stable");
    f.checker.run_pass("poll");
    f.checker.unwatch("vellmoor", "stable");
    f.checker.run_pass("poll");
    f.checker.watch("vellmoor", "stable");
    f.checker.run_pass("poll");
    // One event from the first pass, none while unwatched, and one after watching again. Had the
    // old status been remembered, the same answer would have stayed silent and left the count at
    // 1.
    EXPECT_EQ(f.events.events().size(), 2u);
}

TEST(UpdateChecker, PassesEverySixtySecondsOrOnceAfterSeveralWakeUps) {
    Fixture f;
    log::install(*log::Filter::parse("debug"), {});
    testing::LogCapture logs;
    f.serve("vellmoor", "stable", build("vellmoor", "stable", "1.0"));
    auto loop = rt::spawn("update-checker", [&](std::stop_token stop) { f.checker.run_loop(stop); });

    // The loop must be asleep on the clock before time moves: an advance made earlier would not
    // count towards its minute.
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    f.clock.advance(59s);
    EXPECT_EQ(f.releases.requests(), 0) << "nothing is watched yet and no minute has passed";

    f.checker.watch("vellmoor", "stable");  // wakes the loop: a trigger pass
    ASSERT_TRUE(f.releases.wait_requests(1));
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    f.clock.advance(59s);
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    EXPECT_EQ(f.releases.requests(), 1) << "the minute counts from the end of the last pass";
    // 59 + 1 seconds since the last pass ended makes the full minute.
    f.clock.advance(1s);
    ASSERT_TRUE(f.releases.wait_requests(2));  // a poll pass

    // A long pass, woken three times meanwhile: exactly one trigger pass follows.
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    // Held before the wake, so the pass cannot slip through before the three wake-ups below.
    f.releases.hold_next();
    f.checker.wake();
    // The third request is counted before it blocks, so the wake-ups that follow surely land
    // during the pass.
    ASSERT_TRUE(f.releases.wait_requests(3));
    f.checker.wake();
    f.checker.wake();
    f.checker.wake();
    f.releases.release();
    ASSERT_TRUE(f.releases.wait_requests(4));
    // Once the loop sleeps again no wake-up is left over; without this wait a fifth request could
    // still come after the check.
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    EXPECT_EQ(f.releases.requests(), 4);

    loop.request_stop();
    // Joined before the logs are read, so the list of passes is final.
    loop.join();
    std::vector<std::string> sources;
    for (const auto& r : logs.with_message("update_checker: running pass")) sources.push_back(r.fields.at("source"));
    // In order: the watch, the full minute, the held pass, and the one pass that stands for three
    // wake-ups.
    EXPECT_EQ(sources, (std::vector<std::string>{"trigger", "poll", "trigger", "trigger"}));
    log::install(log::Filter::info(), {});
}

}  // namespace
}  // namespace tolvan::update_checker
