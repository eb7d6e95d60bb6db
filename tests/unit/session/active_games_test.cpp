#include <gtest/gtest.h>

#include <set>

#include "runtime/session/active_games.hpp"

namespace tolvan::runtime::session {
namespace {

struct FakeProbe final : ProcessProbe {
    std::set<std::uint32_t> alive;
    std::optional<std::uint64_t> start_time(std::uint32_t pid) override {
        if (alive.contains(pid)) return 1000 + pid;
        return std::nullopt;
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
        r->commit(42);
    }
    ASSERT_EQ(games->snapshot().size(), 1u);
    EXPECT_EQ(games->snapshot()[0].pid, 42u);
}

TEST(ActiveGames, CommitAfterClearRecreatesTheEntry) {
    auto games = ActiveGames::create();
    auto r = games->reserve("quorral");
    games->clear();
    r->commit(7);
    EXPECT_TRUE(games->is_active("quorral"));
    EXPECT_EQ(games->snapshot()[0].pid, 7u);
}

TEST(ActiveGames, ListLivePurgesDeadGamesOnly) {
    auto games = ActiveGames::create();
    games->register_game("a", 1);
    games->register_game("b", 2);
    auto placeholder = games->reserve("c");
    FakeProbe probe;
    probe.alive = {2};
    const auto live = games->list_live(probe);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].slug, "b");
    EXPECT_FALSE(games->is_active("a"));
    EXPECT_TRUE(games->is_active("c"));
}

}  // namespace
}  // namespace tolvan::runtime::session
