// A move of the games folder killed with SIGKILL at every point where a crash
// or a power cut leaves something behind: the next start and a resume (or a
// cancel) end with every file byte for byte and no temporary anywhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "content_root/content_root.hpp"
#include "game_commands/content_root_commands.hpp"
#include "kill_harness/kill_harness.hpp"
#include "kill_harness/relocate_operation.hpp"
#include "tree.hpp"

namespace tolvan::content_root {
namespace {

using kill_harness::KillAt;
using testing::manifest_of;
using testing::TempDir;

// The hit counts in the tables below are tuned to this number. With 64 copies to a journal batch,
// 151 files give saves after 64 and 128 copies and leave 23 for the end, so hit 40 falls in the
// first batch and hit 140 in the remainder. Change it and those cases land elsewhere.
constexpr int kFiles = 150;  // 151 with the large one: two journal batches and a remainder

// One place to kill the move: the point's name, the detail that narrows it to one file, record or
// phase, and which hit of it kills, counted from 1.
struct Case {
    const char* name;
    KillAt kill;
    bool copy_phase;  // the source is whole and a cancel is still possible
};

// The rows follow the order of the move. The journal is first saved before any copy, so its second
// "Copying" save comes after 64 files and its third replacement is the one after 128. From the
// root record's replacement onwards copy_phase is false, and the cancel test skips those rows.
const Case kCases[] = {
    {"after the pending record", {"relocation.pending-written", "", 1}, true},
    {"inside the pending record's replacement",
     {"relocation.record-before-rename", "content-root-pending.json", 1},
     true},
    {"inside the first journal save", {"relocation.record-before-rename", ".tolvan-relocation.json", 1}, true},
    {"after the first journal save", {"relocation.journal-saved", "Copying", 1}, true},
    {"inside the first file", {"relocation.copy-chunk", "", 1}, true},
    {"inside the large file", {"relocation.copy-chunk", "games/vellmoor/stable/client.jar", 1}, true},
    {"between a copy and its rename", {"relocation.copy-before-rename", "", 40}, true},
    {"after the first batch", {"relocation.journal-saved", "Copying", 2}, true},
    {"inside a batch save", {"relocation.record-before-rename", ".tolvan-relocation.json", 3}, true},
    {"in the last batch", {"relocation.copy-before-rename", "", 140}, true},
    {"after the copies are verified", {"relocation.journal-saved", "Verified", 1}, true},
    {"inside the root record's replacement", {"relocation.record-before-rename", "content-root.json", 1}, false},
    {"after the root switch", {"relocation.root-switched", "", 1}, false},
    {"after the purging phase is saved", {"relocation.journal-saved", "Purging", 1}, false},
    {"at the first file of the purge", {"relocation.purge-file", "", 1}, false},
    {"in the middle of the purge", {"relocation.purge-file", "", 75}, false},
    {"at the last file of the purge", {"relocation.purge-file", "", kFiles + 1}, false},
    {"before the pending record is cleared", {"relocation.before-pending-cleared", "", 1}, false},
};

// Here the source is the data folder itself, so the records lie beside the games being moved.
// `temp` must stay the first member, since the paths after it are built from it. `before` maps
// each relative path to its digest.
struct MoveSetup {
    TempDir temp;
    fs::path data = temp / "data";
    fs::path target = temp / "dst";
    std::map<std::string, std::string> before;

    MoveSetup() {
        testing::write_source_tree(data, kFiles);
        fs::create_directories(target);
        before = manifest_of(data);
    }
    // The move runs in a child process, so the signal ends only that child and the test sees
    // nothing but what reached the disk. The log lies outside both roots and so stays out of their
    // manifests.
    kill_harness::ChildRun kill(const KillAt& at) {
        return kill_harness::run_child("relocate", {data.string(), target.string()}, at, temp / "child.log");
    }
    std::vector<std::string> leftovers() const {
        auto out = testing::leftovers(target);
        for (const auto& l : testing::leftovers(data)) out.push_back(l);
        return out;
    }
};

TEST(RelocationKill, EveryKilledMoveEndsWithEveryFileInTheNewRoot) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MoveSetup s;
        const auto child = s.kill(c.kill);
        // Without this check a kill point that is never reached would let the child finish its
        // move, and the rest of the test would pass without any interruption.
        ASSERT_TRUE(child.killed) << "exit " << child.exit_code << "\n" << child.output;

        // The next start, then the player resumes (or restarts) the move.
        auto content = kill_harness::restart_content_root(s.data);
        // The running root decides, not copy_phase: a kill inside the root record's replacement
        // can leave the old root in force although that row is past the copy phase. When the start
        // already runs on the target, it must have finished the purge by itself.
        if (canonical_or_given(content->current_root()) != fs::canonical(s.target)) {
            const auto resumed = kill_harness::run_relocate(content, s.data, s.target);
            ASSERT_TRUE(resumed) << resumed.error().display();
        }
        EXPECT_EQ(manifest_of(s.target), s.before);
        EXPECT_EQ(content->current_root(), fs::canonical(s.target));
        const auto record = nlohmann::json::parse(testing::read_file(s.data / "content-root.json"), nullptr, false);
        EXPECT_EQ(record.value("root", ""), fs::canonical(s.target).string());
        EXPECT_FALSE(fs::exists(s.data / "games"));
        EXPECT_FALSE(fs::exists(s.data / "store"));
        const auto left = s.leftovers();
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// A game rewriting a region sector: other bytes, same size, a later time.
void edit_keeping_size(const fs::path& file) {
    std::string bytes = testing::read_file(file);
    // XOR with a value other than zero changes every byte and keeps the length, so only the time
    // and the content can betray the edit.
    for (auto& c : bytes) c = static_cast<char>(c ^ 0x5a);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    testing::write_file(file, bytes);
    // The access time is left alone, and the modification time is set to exactly seven seconds
    // after the old one, however little time the test itself took.
    const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 7, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(RelocationKill, FilesThePlayerChangesBetweenTheKillAndTheResumeReachTheNewRoot) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MoveSetup s;
        const auto child = s.kill(c.kill);
        ASSERT_TRUE(child.killed) << "exit " << child.exit_code << "\n" << child.output;
        auto content = kill_harness::restart_content_root(s.data);
        // The player plays from the folder the launcher started on, changing
        // a world file and the large file without changing their sizes.
        const fs::path live = content->current_root();
        auto expected = s.before;
        for (const char* rel : {"games/vellmoor/stable/saves/world1001.dat", "games/vellmoor/stable/client.jar"}) {
            edit_keeping_size(join_rel(live, rel));
            // The digest is taken after the edit and from the live folder, so a resume that kept
            // an earlier copy of either file would fail the manifest comparison.
            expected[rel] = testing::sha256_of(join_rel(live, rel));
        }
        if (canonical_or_given(live) != fs::canonical(s.target)) {
            const auto resumed = kill_harness::run_relocate(content, s.data, s.target);
            ASSERT_TRUE(resumed) << resumed.error().display();
        }
        EXPECT_EQ(manifest_of(s.target), expected);
        EXPECT_EQ(content->current_root(), fs::canonical(s.target));
        EXPECT_TRUE(manifest_of(s.data).empty());
        const auto left = s.leftovers();
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// The journal is saved once per batch of copies: a kill in a batch leaves
// copies its journal does not list as verified yet. Files the player deletes
// from the old folder before "Reprendre" never come back in the new root,
// whether their copy was made in the killed batch or listed already.
TEST(RelocationKill, FilesThePlayerDeletesBeforeTheResumeNeverComeBack) {
    // Killed before its 100th rename, the move has 99 files in place and 64 in the journal, which
    // leaves 35 copies that no record lists.
    const KillAt kills[] = {{"relocation.copy-before-rename", "", 100}, {"relocation.copy-chunk", "", 140}};
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill_harness::encode(kill));
        MoveSetup s;
        ASSERT_TRUE(s.kill(kill).killed);
        const auto journal =
            nlohmann::json::parse(testing::read_file(s.target / std::string(kJournalName)), nullptr, false);
        ASSERT_TRUE(journal.is_object());
        const auto listed = journal.at("verified").get<std::set<std::string>>();
        std::vector<std::string> unlisted;
        // A name ending in .part-tolvan is a copy cut short, not a finished file that the journal
        // has yet to list.
        for (const auto& [rel, sha] : manifest_of(s.target))
            if (!listed.contains(rel) && !rel.ends_with(".part-tolvan")) unlisted.push_back(rel);
        ASSERT_GE(unlisted.size(), 10u) << "the kill left no copy past the journal's last save";
        ASSERT_FALSE(listed.empty());

        auto expected = s.before;
        // Two deleted files come from the copies the journal misses and one from those it lists.
        // The groups cannot overlap, so exactly three entries leave `expected`.
        for (const auto& rel : {unlisted.front(), unlisted.back(), *listed.begin()}) {
            ASSERT_TRUE(fs::remove(join_rel(s.data, rel))) << rel;
            expected.erase(rel);
        }
        auto content = kill_harness::restart_content_root(s.data);
        const auto resumed = kill_harness::run_relocate(content, s.data, s.target);
        ASSERT_TRUE(resumed) << resumed.error().display();
        const auto moved = manifest_of(s.target);
        for (const auto& [rel, sha] : s.before)
            if (!expected.contains(rel)) {
                EXPECT_FALSE(moved.contains(rel)) << rel << " came back";
            }
        for (const auto& [rel, sha] : expected) EXPECT_EQ(moved.contains(rel) ? moved.at(rel) : "absent", sha) << rel;
        EXPECT_EQ(moved.size(), expected.size());
        EXPECT_TRUE(manifest_of(s.data).empty());
        const auto left = s.leftovers();
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(RelocationKill, ACancelAfterAKillInTheCopyLeavesTheSourceAsItWas) {
    for (const auto& c : kCases) {
        if (!c.copy_phase) continue;
        SCOPED_TRACE(c.name);
        MoveSetup s;
        ASSERT_TRUE(s.kill(c.kill).killed);
        auto content = kill_harness::restart_content_root(s.data);
        game_commands::ContentRootDeps deps;
        deps.app_data = s.data;
        deps.content = content;
        const auto cancelled = game_commands::content_root_cancel_relocation(deps);
        ASSERT_TRUE(cancelled) << cancelled.error().display();
        EXPECT_EQ(manifest_of(s.data), s.before);
        EXPECT_TRUE(manifest_of(s.target).empty());
        EXPECT_EQ(content->current_root(), s.data);
        const auto left = s.leftovers();
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

}  // namespace
}  // namespace tolvan::content_root
