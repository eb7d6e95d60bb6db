// kill -9 at every step of a layout consolidation, in a child process, then
// the consolidation again in this process: every player file of every
// version folder ends in the slot (a conflicting copy beside the slot's as
// "<name>.conflit"), no version folder is left, the slot is marked only then,
// and a sibling channel is never touched.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "kill_harness/kill_harness.hpp"
#include "migration/migration.hpp"
#include "platform/file_ops.hpp"
#include "support/files/files.hpp"

namespace tolvan::kill_harness {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content

void write_files(const fs::path& dir, const Files& files) {
    for (const auto& [rel, bytes] : files) {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << bytes;
    }
}
Files files_below(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
    return out;
}
void age(const fs::path& path, int minutes) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

struct VersionFolder {
    std::string rel;  // under the tenant folder
    Files game;       // what made it look installed
    Files player;     // the player's files in it
    int minutes_old = 0;
};

struct Layout {
    const char* name;
    Files slot;  // the slot's own player files
    std::vector<VersionFolder> versions;
};

const Files kAlpha = {{".tolvan-migrated-v2", "1"}, {"libs/a.jar", "alpha jar"}, {"saves/a/level.dat", "alpha world"}};

std::vector<Layout> layouts() {
    return {
        {"a version folder beside the slot",
         {},
         {{"2.3.1",
           {{".tolvan-installed.json", R"({"schema":4,"channel":"stable"})"},
            {"minecraft.jar", "jar"},
            {"libs/a.jar", "lib"}},
           {{"options.txt", "fov:80"},
            {"saves/w/level.dat", "world"},
            {"saves/w/region/r.0.0.mca", std::string(5000, 'r')},
            {"screenshots/s.png", "png"}}}}},
        {"two version folders in the slot",
         {},
         {{"stable/1.0",
           {{"minecraft.jar", "old jar"}},
           {{"options.txt", "old options"},
            {"saves/alpha/level.dat", "alpha"},
            {"saves/shared/level.dat", "shared from 1.0"},
            {"screenshots/a.png", "png"}},
           60},
          {"stable/1.1",
           {{"minecraft.jar", "new jar"}, {"libs/lib.jar", "lib"}},
           {{"options.txt", "new options"},
            {"saves/beta/level.dat", "beta"},
            {"saves/shared/level.dat", "shared from 1.1"},
            {"resourcepacks/r.zip", "pack"}},
           5}}},
        {"the slot's own files win",
         {{"options.txt", "slot options"}, {"saves/mine/level.dat", "slot world"}},
         {{"stable/1.0",
           {{"libs/lib.jar", "lib"}},
           {{"options.txt", "version options"},
            {"saves/mine/level.dat", "version world"},
            {"saves/other/level.dat", "other world"},
            {"servers.dat", "servers"}}}}},
    };
}

class ConsolidationKill : public ::testing::Test {
protected:
    // Lays the layout under a fresh application data folder, with a marked
    // sibling channel beside the slot.
    fs::path lay(const Layout& layout, int run) {
        const fs::path root = temp.path() / std::to_string(run);
        const fs::path tenant = root / "games" / "vellmoor";
        write_files(tenant / "stable", layout.slot);
        write_files(tenant / "alpha", kAlpha);
        for (const auto& version : layout.versions) {
            write_files(tenant / version.rel, version.game);
            write_files(tenant / version.rel, version.player);
        }
        for (const auto& version : layout.versions)
            if (version.minutes_old > 0) {
                for (const auto& [rel, bytes] : version.player) age(tenant / version.rel / rel, version.minutes_old);
                age(tenant / version.rel, version.minutes_old);
            }
        return root;
    }

    void expect_consolidated(const Layout& layout, const fs::path& root) {
        const fs::path tenant = root / "games" / "vellmoor";
        const fs::path slot = tenant / "stable";
        const auto in_slot = files_below(slot);
        // Every player file is in the slot under its name, or set aside beside
        // the copy that won under "<name>.conflit[-n]".
        static const std::regex aside(R"(\.conflit(-[0-9]+)?)");
        std::vector<Files> sources{layout.slot};
        for (const auto& version : layout.versions) sources.push_back(version.player);
        for (const auto& source : sources)
            for (const auto& [rel, bytes] : source) {
                SCOPED_TRACE(rel);
                const bool found = std::any_of(in_slot.begin(), in_slot.end(), [&](const auto& entry) {
                    return entry.second == bytes && std::regex_replace(entry.first, aside, "") == rel;
                });
                EXPECT_TRUE(found);
            }
        for (const auto& [rel, bytes] : layout.slot) EXPECT_EQ(in_slot.at(rel), bytes) << "the slot's own copy wins";
        for (const auto& version : layout.versions) EXPECT_FALSE(fs::exists(tenant / version.rel)) << version.rel;
        EXPECT_EQ(read_file(slot / std::string(migration::kMigratedMarker)), "1");
        EXPECT_FALSE(fs::exists(slot / std::string(migration::kConsolidationJournal)));
        EXPECT_EQ(files_below(tenant / "alpha"), kAlpha);
    }

    testing::TempDir temp;
};

TEST_F(ConsolidationKill, KilledAtEveryStepTheNextRunPutsEveryPlayerFileInTheSlot) {
    int run = 0;
    for (const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        int kills = 0;
        for (unsigned step = 1; step < 200; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            const fs::path root = lay(layout, run++);
            const auto child = run_child("consolidate", {root.string(), "vellmoor", "stable"},
                                         KillAt{"consolidation.step", "", step}, temp.path() / "child.log");
            ASSERT_FALSE(child.timed_out) << child.output;
            if (!child.killed) {
                // Past the last step: the child finished on its own.
                ASSERT_EQ(child.exit_code, 0) << child.output;
                expect_consolidated(layout, root);
                break;
            }
            ++kills;
            platform::SystemFileOps files;
            migration::consolidate_layout(ContentRoot(root), "vellmoor", "stable", files);
            expect_consolidated(layout, root);
            if (HasFailure()) return;
        }
        EXPECT_GE(kills, 4);
    }
}

}  // namespace
}  // namespace tolvan::kill_harness
