#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "game_commands/install_commands.hpp"
#include "support/launch_fixtures/launch_command_harness.hpp"

namespace tolvan::game_commands {
namespace {

using testing::Harness;

struct CancelHarness : Harness {
    std::shared_ptr<runtime::preparation::InstallControl> control =
        std::make_shared<runtime::preparation::InstallControl>();
    CancelHarness() { deps.install_control = control; }
    // What the page's cancel button sends.
    void cancel() { game_install_cancel(*control, "vellmoor"); }
    bool reservation_free() { return services->active->reserve("vellmoor").has_value(); }
};

bool is_cancelled(const Result<nlohmann::ordered_json>& answer) {
    return !answer && std::string(answer.error().kind()) == "cancelled";
}

// A cancel that arrives while any step before the spawn is running ends the
// launch at that step's end: no spawn, the slot free, the flag released.
TEST(GameLaunchCancel, EachStepBeforeTheSpawnStops) {
    enum class Step { Manifest, Java, Disk, Session };
    struct Case {
        const char* name;
        Step step;
        std::size_t backend_calls;
    };
    const Case cases[] = {
        {"while the manifest is fetched", Step::Manifest, 0},
        {"while Java is provided", Step::Java, 0},
        {"while the disk is prepared", Step::Disk, 0},
        {"while the game session opens", Step::Session, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelHarness h;
        std::stop_token seen_by_disk;
        const auto fetch = h.fake->on.fetch_manifest;
        h.fake->on.fetch_manifest = [&](const std::string& t, const std::string& ch) {
            if (c.step == Step::Manifest) h.cancel();
            return fetch(t, ch);
        };
        const auto java = h.fake->on.ensure_java;
        h.fake->on.ensure_java = [&](const manifest::JavaRequirement& r, const std::string& t, const std::string& ch) {
            if (c.step == Step::Java) h.cancel();
            return java(r, t, ch);
        };
        h.fake->on.prepare_disk = [&](const manifest::VerifiedManifest&, std::stop_token cancel) -> Result<void> {
            ++h.preparations;
            if (c.step == Step::Disk) h.cancel();
            seen_by_disk = cancel;
            // The preparation's own test points answer Cancelled.
            if (cancel.stop_requested()) return fail(error::cancelled());
            return {};
        };
        const auto api = h.services->api;
        h.services->api = [&, api](std::string_view method, const std::string& path,
                                   const nlohmann::ordered_json& body) {
            if (c.step == Step::Session && path.ends_with("/handshake")) h.cancel();
            return api(method, path, body);
        };

        auto answer = game_launch_body(h.args(), h.deps);
        EXPECT_TRUE(is_cancelled(answer)) << (answer ? answer->dump() : error::detail_text(answer.error()));
        EXPECT_EQ(h.launches, 0);
        EXPECT_EQ(h.calls().size(), c.backend_calls);
        EXPECT_FALSE(h.control->is_registered("vellmoor"));
        EXPECT_TRUE(h.reservation_free());
        EXPECT_FALSE(h.events.find("game-exited"));
        if (c.step == Step::Disk) {
            EXPECT_TRUE(seen_by_disk.stop_requested());
        }
    }
}

// The page cancels from another thread while the launch waits on a slow step.
TEST(GameLaunchCancel, CancelFromAnotherThreadEndsAWaitingLaunch) {
    CancelHarness h;
    std::latch entered(1);
    std::promise<void> resume;
    auto resumed = resume.get_future().share();
    const auto java = h.fake->on.ensure_java;
    h.fake->on.ensure_java = [&, resumed](const manifest::JavaRequirement& r, const std::string& t,
                                          const std::string& c) {
        entered.count_down();
        resumed.wait();
        return java(r, t, c);
    };
    auto launch = std::async(std::launch::async, [&] { return game_launch_body(h.args(), h.deps); });
    entered.wait();
    EXPECT_TRUE(h.control->is_registered("vellmoor"));
    EXPECT_FALSE(h.reservation_free());
    h.cancel();
    resume.set_value();
    EXPECT_TRUE(is_cancelled(launch.get()));
    EXPECT_EQ(h.launches, 0);
    EXPECT_TRUE(h.reservation_free());
}

// Once the JVM is spawned the launch holds no flag: a late cancel neither
// ends the game nor touches the next launch.
TEST(GameLaunchCancel, AfterTheSpawnCancelDoesNothing) {
    CancelHarness h;
    auto answer = game_launch_body(h.args(), h.deps);
    ASSERT_TRUE(answer) << error::detail_text(answer.error());
    EXPECT_EQ(h.launches, 1);
    EXPECT_FALSE(h.control->is_registered("vellmoor"));
    EXPECT_FALSE(h.control->request_cancel("vellmoor"));
    ASSERT_TRUE(h.events.wait("game-exited"));
    EXPECT_EQ((*h.events.find("game-exited"))["reason"], "clean");

    // An earlier cancel raised no flag that a new launch would inherit.
    {
        std::lock_guard lock(h.events.mutex);
        h.events.list.clear();
    }
    auto again = game_launch_body(h.args(), h.deps);
    ASSERT_TRUE(again) << error::detail_text(again.error());
    EXPECT_EQ(h.launches, 2);
    ASSERT_TRUE(h.events.wait("game-exited"));
}

// A launch started after an install of the same game was cancelled is not
// cancelled by that install's old flag.
TEST(GameLaunchCancel, AnEarlierInstallsFlagDoesNotReachTheLaunch) {
    CancelHarness h;
    auto install = h.control->register_install("vellmoor");
    h.cancel();
    ASSERT_TRUE(install.token().stop_requested());
    auto answer = game_launch_body(h.args(), h.deps);
    ASSERT_TRUE(answer) << error::detail_text(answer.error());
    EXPECT_EQ(h.launches, 1);
    ASSERT_TRUE(h.events.wait("game-exited"));
}

}  // namespace
}  // namespace tolvan::game_commands
