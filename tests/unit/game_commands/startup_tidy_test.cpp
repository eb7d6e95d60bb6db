#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "game_commands/content_root_commands.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/disk_reclaim.hpp"
#include "support/files/files.hpp"

namespace tolvan::game_commands {
namespace {

// The start-up sweeps a killed import's temporaries only when neither a move
// of the games folder nor an import runs: either could still be writing them.
TEST(TidyDiskAtStartup, LeavesTheImportsTemporariesToARunningMoveOrImport) {
    struct Case {
        const char* what;
        bool moving;
        int imports;
        int looked_up;  // how many times the former launcher's folders were asked for
    };
    const Case cases[] = {
        {"nothing runs", false, 0, 1},
        {"an import runs", false, 1, 0},
        {"a move runs", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        ContentRoot content(dir.path());
        if (c.moving) {
            ASSERT_TRUE(content.try_begin_move());
        }
        runtime::install::ChannelLocks locks;
        ManualClock clock{std::chrono::system_clock::now()};
        runtime::install::DiskReclaim reclaim{content, locks, clock, "0.1.197"};
        std::atomic<int> imports{c.imports};
        int looked_up = 0;
        tidy_disk_at_startup(dir.path(), content, imports,
                             [&]() -> Result<migration::legacy::LegacyPaths> {
                                 ++looked_up;
                                 return fail(error::not_found("no former launcher"));
                             },
                             reclaim, {});
        EXPECT_EQ(looked_up, c.looked_up);
        EXPECT_EQ(content.moving(), c.moving);  // a move's flag is its own
    }
}

}  // namespace
}  // namespace tolvan::game_commands
