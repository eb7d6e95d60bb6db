/*
 * Checks that removing, walking and reading the status of paths stay below a base folder and do
 * not pass through a symbolic link. The tests work on a small tree built on disk, where links
 * inside the base point at an outside folder whose files must survive. The removal table pairs a
 * path with its outcome: an error, nothing to remove, or something removed. The walk tests gather
 * what the callbacks report and allow for either directory order.
 */
#include "core/no_follow.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/files/files.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Members are initialised in the order declared, so temp must come first: base and outside are
// built from it. The two are siblings, so every link leads out of the base yet stays inside the
// temporary folder.
struct Tree {
    testing::TempDir temp;
    fs::path base = temp / "base";
    fs::path outside = temp / "outside";
    Tree() {
        write_file(outside / "precious", "p");
        write_file(outside / "sub" / "deep", "d");
        write_file(base / "dir" / "file", "f");
        write_file(base / "dir" / "inner" / "x", "x");
        fs::create_directory_symlink(outside, base / "dir" / "linked");
        fs::create_directory_symlink(outside, base / "top-link");
        fs::create_symlink(outside / "precious", base / "dir" / "file-link");
    }
    bool outside_whole() const { return fs::exists(outside / "precious") && fs::exists(outside / "sub" / "deep"); }
};

TEST(NoFollow, RemovesBelowItsBaseAndNeverThroughALink) {
    struct Case {
        const char* name;
        // Empty stands for the full path of dir/file, which is unknown until the case's Tree has
        // made its temporary folder.
        fs::path path;
        RemoveTree tree;
        bool ok;       // no error
        // Compared only when the call succeeds, so it has no effect in rows where ok is false.
        bool removed;  // something was removed
    };
    const Case cases[] = {
        {"a file", "dir/file", RemoveTree::No, true, true},
        {"a file by its full path", "", RemoveTree::No, true, true},
        {"a missing file", "dir/nope", RemoveTree::No, true, false},
        {"under a missing folder", "nope/x", RemoveTree::No, true, false},
        {"a file through a linked folder", "top-link/precious", RemoveTree::No, false, false},
        {"a tree through a linked folder", "dir/linked/sub", RemoveTree::Yes, false, false},
        {"a link to a file, as a link", "dir/file-link", RemoveTree::No, true, true},
        {"a link to a folder, as a link", "top-link", RemoveTree::Yes, true, true},
        {"a tree holding a link", "dir", RemoveTree::Yes, true, true},
        {"a folder that is not empty, without the tree", "dir", RemoveTree::No, false, false},
        {"a parent step", "dir/../../outside/precious", RemoveTree::No, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own tree, because a removal would spoil later rows: the first one
        // deletes the dir/file that the second one needs.
        Tree t;
        const fs::path path = c.path.empty() ? t.base / "dir" / "file" : c.path;
        const auto result = remove_beneath(t.base, path, c.tree);
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().display());
        if (result) {
            EXPECT_EQ(*result, c.removed);
        }
        // Checked after successes too: removing dir with its tree must delete the links in it, not
        // what they point at.
        EXPECT_TRUE(t.outside_whole());
    }
    Tree t;
    EXPECT_FALSE(remove_beneath(t.base, t.temp / "elsewhere" / "x")) << "outside the base";
}

TEST(NoFollow, AWalkNeverEntersALinkAndRefusesALinkedStart) {
    Tree t;
    std::set<std::string> seen;
    ASSERT_TRUE(walk_beneath(t.base, "dir", [&](const WalkEntry& e) {
        // The "@" appears only if the status describes the link itself; the target's status would
        // show a folder or a plain file.
        seen.insert(e.path.lexically_relative(t.base).string() + (S_ISLNK(e.status.st_mode) ? "@" : ""));
        return WalkStep::Continue;
    }));
    EXPECT_EQ(seen, (std::set<std::string>{"dir/file", "dir/inner", "dir/inner/x", "dir/linked@", "dir/file-link@"}));
    EXPECT_FALSE(walk_beneath(t.base, "top-link", [](const WalkEntry&) { return WalkStep::Continue; }));

    const auto linked = stat_beneath(t.base, "top-link/precious");
    EXPECT_FALSE(linked.has_value());
    const auto link = stat_beneath(t.base, "top-link");
    // There are two layers, the result and the value inside it that may be absent, so both are
    // tested before the double dereference.
    ASSERT_TRUE(link && *link);
    EXPECT_TRUE(S_ISLNK((*link)->st_mode));
}

TEST(NoFollow, AWalkTellsWhatWentAwayUnderIt) {
    Tree t;
    fs::create_directories(t.base / "gone" / "a");
    fs::create_directories(t.base / "gone" / "b");
    std::vector<std::string> visited;
    std::vector<std::pair<std::string, int>> told;
    ASSERT_TRUE(walk_beneath(
        t.base, "gone",
        [&](const WalkEntry& e) {
            // The first folder met takes its sibling away before the walk reaches it.
            if (visited.empty()) fs::remove_all(t.base / "gone" / (e.path.filename() == "a" ? "b" : "a"));
            // Recorded after the removal above, since an empty list is what marks the first entry.
            visited.push_back(e.path.filename().string());
            return WalkStep::Continue;
        },
        [&](const fs::path& path, int error) { told.emplace_back(path.lexically_relative(t.base).string(), error); }));
    ASSERT_EQ(visited.size(), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, visited[0] == "a" ? "gone/b" : "gone/a");
    EXPECT_EQ(told[0].second, ENOENT);
}

}  // namespace
}  // namespace tolvan
