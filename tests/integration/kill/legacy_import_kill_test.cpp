// kill -9 at every step of an import of the former launcher's data, in a
// child process, then the import again in this process. After the kill,
// nothing of the player's is lost: the former folder is untouched unless
// every file is already whole in the channel folder, and no file there is a
// partial copy. After the second run every file is in place, no temporary
// is left, and the former folder is gone only when nothing of it was left
// behind.

#include <gtest/gtest.h>

#include <map>

#include "kill_harness/kill_harness.hpp"
#include "migration/legacy_import.hpp"
#include "platform/file_ops.hpp"
#include "support/files/files.hpp"

namespace tolvan::kill_harness {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content
using testing::read_file;
using testing::write_file;

Files files_below(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
    return out;
}

bool is_import_temp(const std::string& rel) { return rel.find(".tolvan-import.tmp-") != std::string::npos; }

// Every category key, in order.
const std::vector<std::string> kAllKeys = [] {
    std::vector<std::string> keys;
    for (const auto& category : migration::legacy::kCategories) keys.emplace_back(category.key);
    return keys;
}();

struct Layout {
    const char* name;
    Files former;  // relative to the former folder
    Files target;  // already in the channel folder
    bool replace_options;
    bool removed;  // the former folder goes once the import is complete
};

const Files kCategories = {
    {"versions/stable/options.txt", "fov:90\n"},
    {"versions/stable/screenshots/2024-01-01.png", std::string(70000, 'p')},
    {"versions/stable/screenshots/old/2023-05-05.png", "png-22"},
    {"versions/stable/resourcepacks/pack.zip", std::string(3000, 'z')},
    {"versions/stable/shaderpacks/shade.zip", "shader"},
    {"versions/stable/schematics/castle.litematic", "castle"},
    {"versions/stable/creative-inventory-settings.txt", "macros"},
    {"versions/stable/vellpane-applications-cache.json", "{}"},
    {"versions/stable/vellpane-applications-sidebar.json", "[]"},
};

std::vector<Layout> layouts() {
    Files with_world = kCategories;
    with_world["versions/stable/saves/Mon monde/level.dat"] = "world";
    return {
        {"every category, nothing in the channel folder", kCategories, {}, false, true},
        {"a world, and options replaced", with_world, {{"options.txt", "current"}}, true, false},
    };
}

class LegacyImportKill : public ::testing::Test {
protected:
    struct Run {
        fs::path app_data, former, source, target;
    };
    Run lay(const Layout& layout, int n) {
        const fs::path base = temp.path() / std::to_string(n);
        Run run{base / "app.tolvan.launcher", base / ".Vellmoor", base / ".Vellmoor/versions/stable",
                base / "app.tolvan.launcher/games/vellmoor/stable"};
        for (const auto& [rel, bytes] : layout.former) write_file(run.former / rel, bytes);
        for (const auto& [rel, bytes] : layout.target) write_file(run.target / rel, bytes);
        return run;
    }

    // The copy the import makes of a former file, relative to the channel folder.
    static std::optional<std::string> imported_as(const std::string& rel) {
        const std::string prefix = "versions/stable/";
        if (!rel.starts_with(prefix) || rel.find("saves/") != std::string::npos) return std::nullopt;
        return rel.substr(prefix.size());
    }

    // What may be in the channel folder at `rel` after a kill: its own copy,
    // the former copy (options replaced), nothing yet; never a part.
    void expect_nothing_lost(const Layout& layout, const Run& run) {
        const auto former_now = files_below(run.former);
        const auto target_now = files_below(run.target);
        const bool former_touched = former_now != layout.former;
        for (const auto& [rel, bytes] : layout.former) {
            SCOPED_TRACE(rel);
            if (former_now.contains(rel)) {
                EXPECT_EQ(former_now.at(rel), bytes);
                continue;
            }
            const auto copy = imported_as(rel);
            ASSERT_TRUE(copy.has_value()) << "a file that is not imported was removed";
            ASSERT_TRUE(target_now.contains(*copy)) << "removed before it was copied";
            EXPECT_EQ(target_now.at(*copy), bytes);
        }
        for (const auto& [rel, bytes] : target_now) {
            SCOPED_TRACE(rel);
            if (is_import_temp(rel)) {
                EXPECT_FALSE(former_touched) << "the former folder went while a copy was under way";
                continue;
            }
            const bool own = layout.target.contains(rel) && layout.target.at(rel) == bytes;
            const bool whole =
                layout.former.contains("versions/stable/" + rel) && layout.former.at("versions/stable/" + rel) == bytes;
            EXPECT_TRUE(own || whole) << "a partial or foreign copy";
        }
    }

    void expect_complete(const Layout& layout, const Run& run) {
        const auto target_now = files_below(run.target);
        for (const auto& [rel, bytes] : layout.former) {
            const auto copy = imported_as(rel);
            if (!copy) continue;
            SCOPED_TRACE(*copy);
            const bool kept_current = layout.target.contains(*copy) && !layout.replace_options;
            ASSERT_TRUE(target_now.contains(*copy));
            EXPECT_EQ(target_now.at(*copy), kept_current ? layout.target.at(*copy) : bytes);
        }
        for (const auto& [rel, bytes] : target_now) EXPECT_FALSE(is_import_temp(rel)) << rel;
        EXPECT_EQ(fs::exists(run.former), !layout.removed);
        if (!layout.removed) {
            EXPECT_EQ(files_below(run.former), layout.former);
        }
    }

    testing::TempDir temp;
};

TEST_F(LegacyImportKill, KilledAtEveryStepNothingIsLostAndTheNextRunCompletes) {
    int n = 0;
    for (const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        int kills = 0;
        for (unsigned step = 1; step < 100; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            const auto run = lay(layout, n++);
            std::vector<std::string> args{run.app_data.string(), layout.replace_options ? "1" : "0"};
            args.insert(args.end(), kAllKeys.begin(), kAllKeys.end());
            const auto child =
                run_child("legacy-import", args, KillAt{"legacy_import.step", "", step}, temp.path() / "child.log");
            ASSERT_FALSE(child.timed_out) << child.output;
            if (!child.killed) {
                ASSERT_EQ(child.exit_code, 0) << child.output;
                expect_complete(layout, run);
                break;
            }
            ++kills;
            expect_nothing_lost(layout, run);

            const ContentRoot content{run.app_data};
            const auto paths = migration::legacy::legacy_paths(run.app_data, content);
            ASSERT_TRUE(paths.has_value());
            platform::SystemFileOps files;
            const auto report = migration::legacy::run_migration(
                *paths, kAllKeys,
                layout.replace_options ? migration::legacy::ReplaceOptions::Yes : migration::legacy::ReplaceOptions::No,
                files);
            EXPECT_TRUE(report.ok);
            EXPECT_EQ(report.legacy_removed, layout.removed);
            expect_complete(layout, run);
            if (HasFailure()) return;
        }
        EXPECT_GE(kills, 9);
    }
}

TEST_F(LegacyImportKill, AKilledImportLeavesNoTemporaryOnceTheFormerFolderIsRemovedAndTheLauncherRestarts) {
    const auto all = layouts();
    const auto& layout = all.front();
    int n = 100;
    int with_temporary = 0;
    // Every kill between a flushed copy and its rename.
    for (unsigned step = 1; step < 40; step += 2) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        const auto run = lay(layout, n++);
        std::vector<std::string> args{run.app_data.string(), "0"};
        args.insert(args.end(), kAllKeys.begin(), kAllKeys.end());
        const auto child =
            run_child("legacy-import", args, KillAt{"legacy_import.step", "", step}, temp.path() / "child.log");
        ASSERT_FALSE(child.timed_out) << child.output;
        if (!child.killed) break;
        bool left = false;
        for (const auto& [rel, bytes] : files_below(run.target)) left = left || is_import_temp(rel);
        with_temporary += left;

        // The player removes the former folder instead of importing again,
        // then the launcher starts: its start-up sweep runs.
        const ContentRoot content{run.app_data};
        const auto paths = migration::legacy::legacy_paths(run.app_data, content);
        ASSERT_TRUE(paths.has_value());
        ASSERT_TRUE(migration::legacy::remove_old_dir(paths->legacy_root));
        (void)migration::legacy::sweep_killed_imports(*paths);
        for (const auto& [rel, bytes] : files_below(run.target)) EXPECT_FALSE(is_import_temp(rel)) << rel;
    }
    EXPECT_GE(with_temporary, 5) << "the kills left no temporary to sweep";
}

}  // namespace
}  // namespace tolvan::kill_harness
