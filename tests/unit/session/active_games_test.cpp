#include <gtest/gtest.h>

#include <set>

#include "runtime/session/active_games.hpp"
#include "runtime/session/persisted_session.hpp"

namespace tolvan::runtime::session {
namespace {

struct FakeTable final : platform::ProcessTable {
    std::set<std::uint32_t> alive;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> kills;
    std::optional<std::uint64_t> start_time(std::uint32_t pid) const override {
        if (alive.contains(pid)) return 1000 + pid;
        return std::nullopt;
    }
    // Like the real table: a pid whose start time differs is left alone.
    bool kill_group(std::uint32_t pid, std::uint64_t start) override {
        if (start_time(pid) != start) return false;
        kills.emplace_back(pid, start);
        return true;
    }
};

TEST(ActiveGames, ReservationLifecycle) {
    auto games = ActiveGames::create();
    {
        auto first = games->reserve("vellmoor");
        ASSERT_TRUE(first);
        EXPECT_FALSE(games->reserve("vellmoor"));
        EXPECT_TRUE(games->is_active("vellmoor"));
        EXPECT_TRUE(games->snapshot().empty());  // a placeholder has no pid
    }
    EXPECT_FALSE(games->is_active("vellmoor"));  // discarded uncommitted
    {
        auto r = games->reserve("vellmoor");
        r->commit(42, 1042);
    }
    ASSERT_EQ(games->snapshot().size(), 1u);
    EXPECT_EQ(games->snapshot()[0].pid, 42u);
}

TEST(ActiveGames, CommitAfterClearRecreatesTheEntry) {
    auto games = ActiveGames::create();
    auto r = games->reserve("quorral");
    games->clear();
    r->commit(7, 1007);
    EXPECT_TRUE(games->is_active("quorral"));
    EXPECT_EQ(games->snapshot()[0].pid, 7u);
}

TEST(ActiveGames, ListLivePurgesDeadGamesOnly) {
    auto games = ActiveGames::create();
    games->register_game("a", 1, 1001);
    games->register_game("b", 2, 1002);
    auto placeholder = games->reserve("c");
    FakeTable table;
    table.alive = {2};
    const auto live = games->list_live(table);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].slug, "b");
    EXPECT_FALSE(games->is_active("a"));
    EXPECT_TRUE(games->is_active("c"));
}

TEST(ActiveGames, KillAllKillsOnTheSpawnProofAndCountsEveryGameTried) {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / ("tolvan-killall-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto games = ActiveGames::create();
    FakeTable table;
    EXPECT_EQ(games->kill_all(table, dir), 0u);
    table.alive = {10, 20, 30};
    games->register_game("vellmoor", 10, 1010);  // no record on disk: the entry is the proof
    games->register_game("quorral", 20, 0);      // start time unknown at spawn
    games->register_game("recycled", 30, 999);   // the pid now belongs to another process
    auto placeholder = games->reserve("third");
    PersistedSession record;
    record.game_slug = "recycled";
    record.pid = 30;
    record.process_start_time = 999;
    ASSERT_TRUE(write_record(dir, record));
    // Three games tried, whatever became of each; the placeholder is not one.
    EXPECT_EQ(games->kill_all(table, dir), 3u);
    ASSERT_EQ(table.kills.size(), 1u);
    EXPECT_EQ(table.kills[0], (std::pair<std::uint32_t, std::uint64_t>{10, 1010}));
    EXPECT_FALSE(games->is_active("third"));
    EXPECT_TRUE(games->snapshot().empty());
    EXPECT_FALSE(fs::exists(session_path(dir, "recycled")));
    // Without a data folder the registry still proves and kills.
    games->register_game("vellmoor", 10, 1010);
    EXPECT_EQ(games->kill_all(table, std::nullopt), 1u);
    EXPECT_EQ(table.kills.size(), 2u);
    // Two games whose kills both fail still count two.
    table.alive.clear();
    games->register_game("vellmoor", 10, 1010);
    games->register_game("quorral", 20, 1020);
    EXPECT_EQ(games->kill_all(table, std::nullopt), 2u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvan::runtime::session
