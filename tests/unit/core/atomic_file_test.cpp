/*
 * Exercises file replacement on a real temporary folder: new content goes into a temporary beside
 * the target, then takes over the target's name. The tests look at the folder from outside,
 * through names, contents and permission bits, before, during and after that switch. One test
 * watches the moment just before the rename through an observer that reports into globals. The
 * last covers the clean-up of temporaries left by processes that have ended, which relies on the
 * process id written into each temporary's name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/kill_point.hpp"
#include "support/files/files.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits. If the call fails, the test is marked
// failed and 0 comes back from the zeroed struct.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// A pid that belonged to a process now reaped, so nobody holds it for a while.
pid_t dead_pid() {
    // The child leaves through _exit so that it runs no exit handlers and flushes no buffers
    // copied from the test process. The wait matters too: until it is reaped, an ended child still
    // holds its pid.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(AtomicWrite, ReplacesWithTheAskedModeAndLeavesNothingBeside) {
    struct Case {
        const char* name;
        FileAccess access;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"private file narrows a shared one", FileAccess::OwnerOnly, 0644, 0600},
        {"kept bits stay", FileAccess::KeepExisting, 0640, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "record.json";
        // The old text is longer than "new", so writing over it in place without truncating would
        // leave a tail that the content check catches.
        write_file(path, "old content, longer than the new one");
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        // The second write meets a file that already has the final mode, so the mode has to
        // survive a repeated replacement as well.
        for (const auto durability : {Durability::Content, Durability::ContentAndName})
            ASSERT_TRUE(write_file_atomically(path, "new", c.access, durability).has_value());
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(mode_of(path), c.after);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});
    }
}

TEST(AtomicWrite, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    write_file(dir / "elsewhere.txt", "not ours");
    fs::create_symlink(dir / "elsewhere.txt", dir / "startup.json");
    ASSERT_TRUE(write_file_atomically(dir / "startup.json", "{}", FileAccess::OwnerOnly, Durability::Content));
    // The name must now be a regular file. Had the write followed the link, elsewhere.txt would
    // hold "{}".
    EXPECT_FALSE(fs::is_symlink(dir / "startup.json"));
    EXPECT_EQ(read_file(dir / "startup.json"), "{}");
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "not ours");
}

TEST(AtomicWrite, AMissingFolderFailsWithItsCause) {
    TempDir dir;
    const auto written =
        write_file_atomically(dir / "absent" / "x.json", "{}", FileAccess::OwnerOnly, Durability::ContentAndName);
    ASSERT_FALSE(written.has_value());
    // The cast gives null when the error is of another kind, so it is checked before the cause is
    // read.
    const auto* io = written.error().as<errors::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->failure.kind, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// A staged write keeps the name on the old content until it is published:
// what a record vouches for can be flushed meanwhile. Dropped unpublished,
// it leaves nothing beside the old file.
TEST(StagedWrite, TheNameKeepsTheOldContentUntilPublished) {
    TempDir dir;
    const auto path = dir / "record.json";
    write_file(path, "old");
    {
        // The inner block ends this object's life before the checks below, so its destructor is
        // what has to remove the temporary.
        auto dropped = StagedFile::write(path, "dropped", FileAccess::KeepExisting);
        ASSERT_TRUE(dropped.has_value()) << dropped.error().display();
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
    }
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});

    auto staged = StagedFile::write(path, "new", FileAccess::KeepExisting);
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
    EXPECT_EQ(read_file(path), "old");
    std::vector<std::string> beside;
    // Everything except the target is read, so the comparison also proves there is exactly one
    // temporary and that it is complete.
    for (const auto& name : names_in(dir.path()))
        if (name != "record.json") beside.push_back(read_file(dir / name));
    EXPECT_EQ(beside, std::vector<std::string>{"new"});
    // Ownership of the temporary moves along with the object, and publishing has to work from the
    // new owner.
    StagedFile moved = std::move(*staged);
    ASSERT_TRUE(moved.publish(Durability::ContentAndName).has_value());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});
    // A staged file can be published once; a second try reports failure and leaves the published
    // content alone.
    EXPECT_FALSE(moved.publish(Durability::ContentAndName).has_value());
    EXPECT_EQ(read_file(path), "new");
}

// The kill sweeps stop a child at this point: the target still holds the
// old content and the new one is complete in its temporary beside it.
std::vector<std::string> g_seen;
// The observer receives just the point and the subject, so the test hands it the folder through
// this pointer, which is valid while that test's TempDir lives.
TempDir* g_dir = nullptr;
// Records the subject, then the target's content, then that of every other file in the folder.
// Other kill points are ignored, so one write should leave exactly three strings: "options.txt",
// "old", "new".
void observe(std::string_view point, std::string_view subject) {
    if (point != "replace.before-rename") return;
    g_seen.emplace_back(subject);
    g_seen.push_back(read_file(*g_dir / "options.txt"));
    for (const auto& name : names_in(g_dir->path()))
        if (name != "options.txt") g_seen.push_back(read_file(*g_dir / name));
}

TEST(AtomicWrite, PassesTheKillPointWithTheNewContentOnDiskBesideTheOld) {
    TempDir dir;
    g_dir = &dir;
    g_seen.clear();
    write_file(dir / "options.txt", "old");
    kill_point::set_observer(&observe);
    const auto written =
        write_file_atomically(dir / "options.txt", "new", FileAccess::KeepExisting, Durability::Content);
    // Removed before the first assertion, because a failed ASSERT returns at once and would leave
    // the observer installed with a pointer to a destroyed folder.
    kill_point::set_observer(nullptr);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(g_seen, (std::vector<std::string>{"options.txt", "old", "new"}));
    EXPECT_EQ(read_file(dir / "options.txt"), "new");
}

TEST(AtomicWrite, TheSweepRemovesOnlyTemporariesOfWritersThatAreGone) {
    TempDir dir;
    const auto dead = std::to_string(dead_pid());
    const auto self = std::to_string(::getpid());
    // A removable name has some text, then ".tolvan-tmp-" or ".tmp-", then a pid nobody holds, a
    // dash and a number. The kept list breaks one condition at a time: a live pid, "draft" for the
    // pid, "y" for the number, or nothing before the infix.
    const std::vector<std::string> gone = {
        ".startup.json.tolvan-tmp-" + dead + "-0",
        ".tolvan-reclaim-done.tmp-" + dead + "-0",  // as earlier versions named it
        "licence_acceptee.json.tmp-" + dead + "-12",
    };
    const std::vector<std::string> kept = {
        "startup.json",
        ".startup.json.tolvan-tmp-" + self + "-3",  // this process is writing it
        ".startup.json.tolvan-tmp-1-0",             // a live process's
        "notes.tmp-draft",
        "x.tmp-" + dead + "-y",
        ".tolvan-tmp-" + dead + "-0",  // no name before the infix
    };
    for (const auto& name : gone) write_file(dir / name, "partial");
    for (const auto& name : kept) write_file(dir / name, "kept");
    // This folder and the link below carry matching names with a dead pid, yet both must stay: the
    // sweep takes regular files only.
    fs::create_directory(dir / (".folder.tolvan-tmp-" + dead + "-1"));
    fs::create_symlink(dir / "startup.json", dir / (".link.tolvan-tmp-" + dead + "-2"));

    EXPECT_EQ(sweep_stale_temporaries(dir.path()), gone.size());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert(".folder.tolvan-tmp-" + dead + "-1");
    expected.insert(".link.tolvan-tmp-" + dead + "-2");
    EXPECT_EQ(names_in(dir.path()), expected);
    // A folder that does not exist counts as nothing to sweep, not as an error.
    EXPECT_EQ(sweep_stale_temporaries(dir / "absent"), 0u);
}

}  // namespace
}  // namespace tolvan
