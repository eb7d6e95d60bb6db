/*
 * Checks how two probes tell whether a game runs, against a fake process table that holds a start
 * time for a live pid. The games come from session records on disk and from an in-memory registry.
 * A test fills those first, then sets which processes are alive, and only then calls the probe. A
 * match needs both the pid and its start time, because the system hands old pids to new processes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "game_commands/running_games.hpp"
#include "runtime/session/persisted_session.hpp"
#include "support/fake_process/fake_process.hpp"
#include "support/files/files.hpp"

namespace tolvan::game_commands {
namespace {

using runtime::session::ActiveGames;
using runtime::session::PersistedSession;

PersistedSession record(const std::string& slug, std::uint32_t pid, std::uint64_t start_time) {
    PersistedSession r;
    r.game_slug = slug;
    r.channel = "stable";
    r.pid = pid;
    r.process_start_time = start_time;
    r.session_id = "s-" + slug;
    r.runtime_kind = "jvm-classic";
    return r;
}

// A move asks which game runs: a session record or a registry entry counts
// only while its pid still belongs to the process it recorded.
TEST(AnyGameRunningProbe, TrustsAPidOnlyWithItsStartTime) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> recorded;    // a session record for pid 40 started at this
        std::optional<std::uint64_t> registered;  // a registry entry for pid 41 started at this
        // Empty means that the pid is not alive. With 7 recorded, 7 now gives the game, 8 means
        // that the pid was reused, and nothing means that the process ended.
        std::optional<std::uint64_t> pid40_now, pid41_now;
        std::optional<std::string> running;
    };
    const Case cases[] = {
        {"recorded and alive", 7, std::nullopt, 7, std::nullopt, "vellmoor"},
        {"recorded pid given to another process", 7, std::nullopt, 8, std::nullopt, std::nullopt},
        {"recorded pid gone", 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"registered before its record", std::nullopt, 9, std::nullopt, 9, "vellmoor"},
        {"registered pid given to another process", std::nullopt, 9, std::nullopt, 10, std::nullopt},
        {"no game", std::nullopt, std::nullopt, 7, 9, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir app_data;
        auto processes = std::make_shared<testing::FakeProcessTable>();
        auto active = ActiveGames::create();
        if (c.recorded) {
            ASSERT_TRUE(runtime::session::write_record(app_data.path(), record("vellmoor", 40, *c.recorded)));
        }
        if (c.registered) active->register_game("vellmoor", 41, *c.registered);
        if (c.pid40_now) processes->set_alive(40, *c.pid40_now);
        if (c.pid41_now) processes->set_alive(41, *c.pid41_now);
        // The factory returns a callable, and the second pair of parentheses asks it.
        EXPECT_EQ(any_game_running_probe(app_data.path(), processes, active)(), c.running);
    }
}

TEST(GameRunningProbe, PurgesADeadEntryBeforeAnswering) {
    auto processes = std::make_shared<testing::FakeProcessTable>();
    auto active = ActiveGames::create();
    active->register_game("vellmoor", 40, 7);
    active->register_game("brisemer", 41, 9);
    // Pid 40 is left out of the table, so the first entry is dead from the start.
    processes->set_alive(41, 9);
    const auto running = game_running_probe(active, processes);
    EXPECT_FALSE(running("vellmoor"));
    EXPECT_TRUE(running("brisemer"));
    EXPECT_FALSE(running("absent"));
    // Has to come after the calls above: asking is what drops the entry.
    EXPECT_FALSE(active->is_active("vellmoor"));  // the entry of the dead game went
}

}  // namespace
}  // namespace tolvan::game_commands
