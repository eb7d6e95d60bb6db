/*
 * Checks the rules that read a game's output and shape its exit report, then runs the heartbeat
 * loop on a manual clock with a stub backend. The rules are tested as plain input and output. The
 * loop gets its time, its stop signal and its backend call from the test, so 95 seconds pass
 * without real waiting.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/session/heartbeat.hpp"
#include "runtime/session/monitor_rules.hpp"

namespace tolvan::runtime::session {
namespace {

using namespace std::chrono_literals;

// A bare exception line counts by its thread name. Behind a log prefix it counts only with the
// [STDERR] mark and a well-formed prefix: a leading space or an empty level is enough to reject
// it.
TEST(MonitorRules, MainThreadDeath) {
    struct Case {
        const char* line;
        bool expected;
    };
    const Case cases[] = {
        {"Exception in thread \"main\" java.lang.Error", true},
        {"Exception in thread \"RFB-Main\" x", true},
        {"Exception in thread \"Worker\" x", false},
        {"2026-12-14 10:00:00 [ERROR] [STDERR] Exception in thread \"main\" java.lang.X", true},
        {"2026-12-14 10:00:00 [ERROR] Exception in thread \"main\" java.lang.X", false},
        {" 2026-12-14 10:00:00 [ERROR] [STDERR] Exception in thread \"main\" x", false},
        {"a b [] [STDERR] Exception in thread \"main\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_main_thread_death(c.line), c.expected) << c.line;
}

// Lines are taken from the newest back, each costing its length plus one for the newline. With a
// budget of 5, "c" costs 2 and "bb" costs 3, so "aaa" is left out; with 1, even "c" does not fit.
TEST(MonitorRules, RetainedLinesKeepsTheNewestWithinBudget) {
    EXPECT_EQ(retained_lines({"aaa", "bb", "c"}, 5), "bb\nc");
    EXPECT_EQ(retained_lines({"aaa", "bb", "c"}, 1), "");
    EXPECT_EQ(retained_lines({}, 100), "");
    std::vector<std::string> tail(400, std::string(99, 'x'));  // 40000 bytes
    const auto text = diagnostics_text(tail, {});
    // 32768 / 100 gives 327 whole lines, and the last one has no newline after it.
    EXPECT_EQ(text.size(), 327u * 100 - 1);
    std::vector<std::string> diag = {"java.lang.Error: old"};
    const auto merged = diagnostics_text(tail, diag);
    EXPECT_LE(merged.size(), 32768u);
    EXPECT_EQ(merged.rfind("[tolvan] lignes de diagnostic retenues", 0), 0u);
}

// Comparing the dumped text fixes the key order too, and shows that empty optionals are written as
// null, not left out.
TEST(MonitorRules, GameExitedPayloadNullsAndOrder) {
    GameExitedPayload p{"", 7, "vellmoor", "stable", std::nullopt, std::nullopt, ExitReason::Crash};
    EXPECT_EQ(
        to_json(p).dump(),
        R"({"session_id":"","pid":7,"tenant_slug":"vellmoor","channel":"stable","version":null,"exit_code":null,"reason":"crash"})");
}

TEST(Heartbeat, ThreeBeatsIn95SecondsAndFailuresDoNotStopIt) {
    ManualClock clock;
    std::atomic<int> calls{0};
    BackendCall api = [&](std::string_view method, const std::string& path,
                          const nlohmann::ordered_json& body) -> Result<nlohmann::json> {
        EXPECT_EQ(method, "POST");
        EXPECT_EQ(path, "/api/v1/sessions/s1/event");
        EXPECT_EQ(body["kind"], "heartbeat");
        ++calls;
        return fail(error::network("down"));
    };
    auto stop = make_heartbeat_stop();
    auto task = rt::spawn("hb", [&](std::stop_token) { heartbeat_loop(api, "s1", stop, clock); });
    for (int k = 0; k < 19; ++k) {  // 95 s in 5 s steps
        // The clock moves only once the loop is waiting on it; otherwise a step could pass before
        // the loop had begun its wait.
        ASSERT_TRUE(clock.wait_for_waiters(1));
        // Beats fall due at 30, 60 and 90 s. The integer division below gives 0 up to k = 4, 1 at
        // k = 5 and 3 at k = 17, and the test holds the clock until that many calls are counted.
        clock.advance(5s);
        while (calls.load() < (k + 1) * 5 / 30) std::this_thread::yield();
    }
    // Stop must be set before the join, since the loop would otherwise wait on a clock nobody
    // advances.
    stop->set(true);
    task.join();
    EXPECT_EQ(calls.load(), 3);
}

TEST(Heartbeat, EmptySessionSendsNothing) {
    ManualClock clock;
    int calls = 0;
    BackendCall api = [&](std::string_view, const std::string&,
                          const nlohmann::ordered_json&) -> Result<nlohmann::json> {
        ++calls;
        return nlohmann::json{};
    };
    // Runs on the test's own thread, so it must return at once: nothing here would advance the
    // clock or set the stop.
    heartbeat_loop(api, "", make_heartbeat_stop(), clock);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tolvan::runtime::session
