// A launcher update killed at any point leaves a launcher that starts: `current`
// names a complete tree (the old one until the switch, the new one after), and
// the next install finishes the job and sweeps what the killed one left.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kill_harness/kill_harness.hpp"
#include "self_update/tree_install.hpp"
#include "support/files/files.hpp"
#include "unit/self_update/release_fixtures.hpp"

namespace tolvan::self_update {
namespace {

namespace fs = std::filesystem;

// What `current`'s program prints when run.
std::string run_current(const fs::path& root) {
    // The single quotes keep a path with spaces as one shell word. The path goes through
    // `current`, so whichever tree the link names at that moment is the one that runs.
    const std::string command = "'" + (root / "current/tolvan-launcher").string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // A missing program does not end up here: the shell still starts, its complaint is dropped,
    // and the result is an empty string that matches neither version.
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(SelfUpdateKill, AKillAtAnyPointLeavesARunnableLauncher) {
    const std::vector<kill_harness::KillAt> points = {
        {"self_update.unpack", "tolvan-launcher", 1},
        {"self_update.unpack", "", 2},
        {"self_update.unpacked", "", 1},
        {"self_update.renamed", "", 1},
        {"self_update.link", "", 1},
        {"self_update.switched", "", 1},
    };
    const std::string package = testing::launcher_package("0.2.0");
    for (const auto& point : points) {
        SCOPED_TRACE(kill_harness::encode(point));
        // Each kill point gets its own directory, so what one killed install leaves cannot help or
        // disturb the next.
        testing::TempDir dir;
        const auto root = dir / "root";
        testing::write_file(root / "versions/0.1.197/tolvan-launcher", "#!/bin/sh\necho 0.1.197\n");
        fs::permissions(root / "versions/0.1.197/tolvan-launcher", fs::perms::owner_all);
        // The relative target is resolved from the directory that holds the link, so it leads to
        // `versions/0.1.197` under the same root.
        fs::create_directory_symlink("versions/0.1.197", root / "current");
        testing::write_file(dir / "package.tar.gz", package);

        const auto run =
            kill_harness::run_child("self-update-install", {root.string(), "0.2.0", (dir / "package.tar.gz").string()},
                                    point, dir / "child.log");
        // If the point were never reached, the install would simply finish and the checks below
        // would say nothing about a kill.
        ASSERT_TRUE(run.killed) << run.output;
        const auto started = run_current(root);
        EXPECT_TRUE(started == "0.1.197\n" || started == "0.2.0\n") << started;
        if (point.point != "self_update.switched") {
            EXPECT_EQ(started, "0.1.197\n");
        }

        auto again = install_tree(root, "0.2.0", package, "tolvan-launcher", testing::program_starts);
        // A kill after the switch leaves 0.2.0 current, so installing it again must fail, yet
        // 0.2.0 must still start below.
        if (point.point == "self_update.switched") {
            EXPECT_FALSE(again) << "already current";
        } else {
            ASSERT_TRUE(again) << again.error().display();
        }
        EXPECT_EQ(run_current(root), "0.2.0\n");
        EXPECT_FALSE(fs::exists(root / ".current-next") && point.point != "self_update.switched");
        // This holds for the switched point too, where the second install returned an error.
        for (const auto& entry : fs::directory_iterator(root / "versions"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".staging-")) << entry.path();
        EXPECT_TRUE(fs::exists(root / "versions/0.1.197/tolvan-launcher")) << "one step back kept";
    }
}

}  // namespace
}  // namespace tolvan::self_update
