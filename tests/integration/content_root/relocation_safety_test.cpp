// A move of the games folder facing what a player, another program or
// another user does between and around its steps: files edited between an
// interruption and the resume, special files, hard links, folders other users
// control, disks that fold letter case, damaged journals, and the other tasks
// writing into the games folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "content_root/content_root.hpp"
#include "core/kill_point.hpp"
#include "core/log.hpp"
#include "game_commands/content_root_commands.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "tree.hpp"

namespace tolvan::content_root {
namespace {

using testing::du_k;
using testing::groups_of;
using testing::inodes_of;
using testing::manifest_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_linked_tree;
using testing::write_source_tree;

// Runs out of space on the Nth file copy (from 0); journals still save.
struct StopIo : RelocationIo {
    // `created` starts at 0 and only grows, so the default of -1 matches no creation and the disk
    // never fills.
    int fail_create_at = -1;
    int created = 0;
    IoResult<int> create(const fs::path& path) override {
        // The name is tested first, so the temporaries of the records, which end in .tmp, are
        // neither counted nor refused. With fail_create_at at 100, creations 0 to 99 succeed and
        // the next one gets ENOSPC. Only that single creation fails, later ones go through again.
        if (!path.filename().string().ends_with(".tmp") && created++ == fail_create_at) return std::unexpected(ENOSPC);
        return RelocationIo::create(path);
    }
};

// Three separate folders for a move run inside the test's own process: the records in `app_data`,
// the games in `source`, and the new place in `target`. `temp` comes first because the others are
// built from it, and it is destroyed last, which removes them all.
struct Move {
    TempDir temp;
    fs::path app_data = temp / "data";
    fs::path source = temp / "src";
    fs::path target = temp / "dst";

    // The source is not made here: each test fills it with the tree it needs, and one test first
    // points it at the data folder.
    Move() {
        fs::create_directories(app_data);
        fs::create_directories(target);
    }
    // Drives the move directly, below the commands. `switch_root` is called once the copies are
    // verified and before the old folder is purged: an empty answer lets the move go on, while a
    // block stops it there with the journal at "Verified". Tests use it both to interrupt a move
    // and to look at the two folders at that moment.
    std::variant<RelocationOutcome, PreflightBlock> run(RelocationIo& io, const SwitchRoot& switch_root = {}) {
        return run_blocking(source, target, {}, switch_root, io);
    }
    // run() works below the commands, so a test that follows it with a command, a cancel or a
    // start-up check writes this record by hand to make the move count as pending.
    void write_pending() {
        write_file(app_data / "content-root-pending.json",
                   nlohmann::json({{"schema", 1}, {"to", target.string()}}).dump());
    }
    // `running` answers that no game is open, so a refusal in these tests comes from what the test
    // itself set up. Tests about other work under way fill in `busy` themselves.
    game_commands::ContentRootDeps deps(const std::shared_ptr<ContentRoot>& content) const {
        game_commands::ContentRootDeps d;
        d.app_data = app_data;
        d.content = content;
        d.running = [] { return std::optional<std::string>(); };
        return d;
    }
};

// An empty text means that the move finished. The tests rely on this to check that an interruption
// really stopped it, and to say why a move that should have finished did not.
std::string message_of(const std::variant<RelocationOutcome, PreflightBlock>& ran) {
    const auto* b = std::get_if<PreflightBlock>(&ran);
    return b ? block_message(*b) : "";
}

// lstat describes the name itself, so a link, FIFO or socket is seen as what it is and is never
// opened. A failed call is recorded as a test failure and returns a zeroed struct, because a
// function with a result cannot use ASSERT.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A game rewriting a region sector: other bytes, same size, a later time.
void edit_keeping_size(const fs::path& file) {
    std::string bytes = read_file(file);
    // An empty file has no byte to change, so the edit would alter nothing but its time.
    ASSERT_FALSE(bytes.empty());
    for (auto& c : bytes) c = static_cast<char>(c ^ 0x5a);
    // The old time must be read before the write below, which sets a new one.
    const auto before = stat_of(file);
    write_file(file, bytes);
    // Seven seconds past the old time makes the file differ by its time as a game's save would,
    // without depending on how fast the test runs. The size is then checked to be unchanged, so a
    // comparison by size alone would miss the edit.
    const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 7, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(stat_of(file).st_size, before.st_size);
}

TEST(RelocationResume, AFileEditedWithItsSizeKeptIsCopiedAgainNeverPurgedUnsaved) {
    // Each case stops the move at another stage, so that the journal lists only part of the files
    // in one and all of them in the other. In both, a listed file is edited afterwards, and its
    // listing must not be enough to purge it.
    struct Case {
        const char* name;
        // Interrupts the move; answers the stop's text.
        std::function<std::string(Move&)> interrupt;
    };
    const Case cases[] = {
        {"interrupted while copying",
         [](Move& m) {
             StopIo io;
             io.fail_create_at = 100;  // the first 64 copies are in the journal
             return message_of(m.run(io));
         }},
        {"interrupted once every copy was verified",
         [](Move& m) {
             RelocationIo io;
             // The callback runs only after every copy is verified, so answering with an error
             // leaves the full list in the journal while the old folder is still whole.
             return message_of(m.run(io, [] { return std::optional<PreflightBlock>(block::DiskError{"arrêt"}); }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Move m;
        write_source_tree(m.source, 150);
        // A text here proves that the move stopped. Had it finished, the old folder would be empty
        // and there would be nothing left to edit.
        ASSERT_FALSE(c.interrupt(m).empty());
        const auto journal = load_journal(m.target, m.source);
        ASSERT_TRUE(journal.found);
        std::string edited;
        // The loop keeps the last match, a file that the journal already counts as copied. Empty
        // files are passed over because edit_keeping_size needs at least one byte.
        for (const auto& rel : journal.verified)
            if (rel.starts_with("games/") && fs::file_size(join_rel(m.source, rel)) > 0) edited = rel;
        ASSERT_FALSE(edited.empty());
        edit_keeping_size(join_rel(m.source, edited));
        edit_keeping_size(join_rel(m.source, "games/vellmoor/stable/client.jar"));
        // Taken after both edits, so the target must hold the new bytes. If the resume trusted the
        // journal's list alone, the old copies would stay and the purge would delete the only
        // edited ones.
        const auto before = manifest_of(m.source);

        RelocationIo io;
        const auto ran = m.run(io);
        ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
        EXPECT_EQ(manifest_of(m.target), before);
        EXPECT_TRUE(manifest_of(m.source).empty());
    }
}

// The root record could not be written (the data disk was full) or the
// launcher stopped once every copy was verified: the player kept playing in
// the old folder, then resumed.
TEST(RelocationResume, FilesWrittenAfterTheCopiesWereVerifiedReachTheNewRootBeforeTheSwitch) {
    Move m;
    write_source_tree(m.source, 100);
    RelocationIo io;
    // The refused switch stands for a root record that could not be written. The copies are
    // complete and the journal says "Verified", yet the old folder is still the one in use.
    const auto stopped =
        m.run(io, [] { return std::optional<PreflightBlock>(block::DiskError{"No space left on device"}); });
    ASSERT_EQ(message_of(stopped), "erreur disque : No space left on device");
    ASSERT_EQ(load_journal(m.target, m.source).phase, Phase::Verified);
    const std::string region = "games/vellmoor/stable/saves/region/r.0.1.mca";
    const std::string shot = "games/vellmoor/stable/screenshots/2026-12-19_13.40.02.png";
    write_file(join_rel(m.source, region), std::string(8192, 'r'));
    write_file(join_rel(m.source, shot), "png");
    const auto before = manifest_of(m.source);

    // The manifest is captured inside the switch callback because the end state alone would not
    // show the order: files copied after the switch would also be in the target by then, but the
    // launcher would have run for a while on a root without them.
    std::map<std::string, std::string> at_switch;
    const auto ran = m.run(io, [&] {
        at_switch = manifest_of(m.target);
        return std::optional<PreflightBlock>();
    });
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    const auto outcome = std::get<RelocationOutcome>(ran);
    EXPECT_TRUE(outcome.resumed);
    // The count covers the whole folder, with the two new files and those copied by the first run,
    // not only what this run had to copy.
    EXPECT_EQ(outcome.files, before.size());
    EXPECT_EQ(at_switch, before) << "the new files are copied before the root switches";
    EXPECT_EQ(manifest_of(m.target), before);
    EXPECT_TRUE(manifest_of(m.source).empty()) << "the old folder keeps " << manifest_of(m.source).begin()->first;
}

// What the player does in the old folder while the move copies it, at the
// first chunk of its Nth copy.
struct DuringCopy {
    // `at` counts from 0 and `copies` counts every hit of the chunk point, so with `at` at 100 the
    // action runs on the 101st hit.
    int at = 0;
    int copies = 0;
    std::function<void()> act;
};
// The observer is a plain function that is handed no state of the test, so what it needs lies in a
// global that each test sets before it starts the move.
DuringCopy g_copy;

void act_during_copy(std::string_view point, std::string_view) {
    // Other points return before the increment and are not counted. The counter passes `at` once
    // only, so the action runs a single time although the point is hit again for later copies.
    if (point != "relocation.copy-chunk" || g_copy.copies++ != g_copy.at) return;
    g_copy.act();
}

TEST(RelocationRelisting, WhatThePlayerAddsOrDeletesDuringTheMoveIsWhatTheNewRootHolds) {
    Move m;
    write_source_tree(m.source, 150);
    const fs::path saves = m.source / "games" / "vellmoor" / "stable" / "saves";
    // By the 101st hit the first batch of 64 is in the journal and the copying is still going on,
    // so the action can touch both a file already copied and one not yet reached. The copied world
    // must be taken out of the target again, and the missing blob must not stop the move.
    g_copy = DuringCopy{100, 0, [&] {
                            // A world dropped in and a screenshot taken.
                            write_file(saves / "Nouveau monde" / "level.dat", std::string(3000, 'n'));
                            write_file(m.source / "games" / "vellmoor" / "stable" / "screenshots" / "shot.png", "png");
                            // A world copied already, and a blob not copied yet, deleted.
                            fs::remove(saves / "world1001.dat");
                            fs::remove(m.source / "store" / "47" / "blob1147");
                        }};
    kill_point::set_observer(act_during_copy);
    RelocationIo io;
    std::map<std::string, std::string> old_at_switch;
    std::map<std::string, std::string> new_at_switch;
    // Both folders are read at the same moment, just before the switch, since the purge that
    // follows empties the old one and leaves nothing to compare with.
    const auto ran = m.run(io, [&] {
        old_at_switch = manifest_of(m.source);
        new_at_switch = manifest_of(m.target);
        return std::optional<PreflightBlock>();
    });
    // Cleared before any ASSERT can leave the test, as the observer would otherwise stay set and
    // act during the moves of later tests.
    kill_point::set_observer(nullptr);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    // More than 100 hits means that the action did run. Without it the comparisons below would
    // hold for an undisturbed move and prove nothing.
    ASSERT_GT(g_copy.copies, 100);
    ASSERT_TRUE(old_at_switch.contains("games/vellmoor/stable/saves/Nouveau monde/level.dat"));
    EXPECT_EQ(new_at_switch, old_at_switch);
    EXPECT_EQ(manifest_of(m.target), old_at_switch);
    EXPECT_FALSE(fs::exists(m.target / "games" / "vellmoor" / "stable" / "saves" / "world1001.dat"));
    EXPECT_EQ(std::get<RelocationOutcome>(ran).files, old_at_switch.size());
    EXPECT_TRUE(manifest_of(m.source).empty()) << "the old folder keeps " << manifest_of(m.source).begin()->first;
}

// The player deleted a world of 25 region files, and put a note of their own
// into the new folder, between the interruption and "Reprendre".
TEST(RelocationRelisting, AWorldDeletedBeforeTheResumeDoesNotComeBackInTheNewRoot) {
    // The world is deleted once while the journal lists part of the files and once when it lists
    // them all, since the resume takes up the move at a different phase in each case.
    struct Case {
        const char* name;
        std::function<std::string(Move&)> interrupt;
    };
    const Case cases[] = {
        {"interrupted while copying",
         [](Move& m) {
             StopIo io;
             io.fail_create_at = 100;
             return message_of(m.run(io));
         }},
        {"interrupted once every copy was verified",
         [](Move& m) {
             RelocationIo io;
             return message_of(m.run(io, [] { return std::optional<PreflightBlock>(block::DiskError{"arr\u00eat"}); }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Move m;
        write_source_tree(m.source, 150);
        const fs::path world = m.source / "games" / "vellmoor" / "stable" / "saves" / "Monde";
        // All 25 files are written before the first run, so that some of them are already copied
        // when the world is deleted.
        for (int i = 0; i < 25; ++i)
            write_file(world / "region" / ("r." + std::to_string(i) + ".0.mca"), std::string(4096, 'r'));
        ASSERT_FALSE(c.interrupt(m).empty());
        const auto journal = load_journal(m.target, m.source);
        // The journal must list a file of the world before it is deleted, otherwise the resume
        // would have no listed copy to take out.
        ASSERT_TRUE(journal.verified.contains("games/vellmoor/stable/saves/Monde/region/r.0.0.mca"));
        fs::remove_all(world);
        const fs::path note = m.target / "games" / "vellmoor" / "stable" / "notes.txt";
        write_file(note, "the player's own");
        // What is left of the source plus the player's note is what must be found. The note is in
        // neither the source nor the journal, so the resume has to tell a copy whose original is
        // gone from a file that it never made.
        auto expected = manifest_of(m.source);
        expected["games/vellmoor/stable/notes.txt"] = testing::sha256_of(note);

        RelocationIo io;
        const auto ran = m.run(io);
        ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
        EXPECT_EQ(manifest_of(m.target), expected);
        // The manifest lists files, so this also checks that no empty folder of the deleted world
        // stays behind, which the game could still show.
        EXPECT_FALSE(fs::exists(m.target / "games" / "vellmoor" / "stable" / "saves" / "Monde"));
        EXPECT_TRUE(manifest_of(m.source).empty());
    }
}

// A disk unplugged during the move shows its mount point empty: that is no
// deletion of every file, and no copy is removed for it.
TEST(RelocationRelisting, ASourceThatVanishedStopsTheMoveBeforeTheSwitchRemovingNothing) {
    Move m;
    write_source_tree(m.source, 150);
    // Renaming the folder away on the 101st hit makes every file under games/ disappear at once
    // while `source` itself still exists. Taken for deletions by the player, this would cost the
    // target its copies.
    g_copy = DuringCopy{100, 0, [&] { fs::rename(m.source / "games", m.temp / "unplugged"); }};
    kill_point::set_observer(act_during_copy);
    RelocationIo io;
    bool switched = false;
    const auto ran = m.run(io, [&] {
        switched = true;
        return std::optional<PreflightBlock>();
    });
    kill_point::set_observer(nullptr);
    EXPECT_EQ(message_of(ran),
              "erreur disque : le dossier de jeux actuel ne se lit plus en entier (No such file or directory) \u2014 "
              "rien n'a \u00e9t\u00e9 supprim\u00e9 ; v\u00e9rifie son disque puis reprends le d\u00e9placement");
    EXPECT_FALSE(switched);
    const auto journal = load_journal(m.target, m.source);
    // At least the first batch had been saved when the folder vanished. Each file on that list
    // must still be in the target, so that a resume can go on from there once the disk is back.
    EXPECT_GE(journal.verified.size(), 64u);
    for (const auto& rel : journal.verified) EXPECT_TRUE(fs::exists(join_rel(m.target, rel))) << rel;
}

// Makes the move stop once `links` more names were linked after the first
// journal save: the 64th file saves the journal, then names are linked that no
// journal lists, as when the launcher is killed there.
struct LinkStopIo : RelocationIo {
    // The journal is saved once before any copy and again after 64 files, so the second save marks
    // the end of the first batch.
    int journal_saves = 0;
    int links_after_save = 0;
    int links = 10;
    bool stopped = false;
    IoResult<void> rename(const fs::path& from, const fs::path& to) override {
        // A save writes a temporary and renames it over the journal, so counting the renames to
        // that name counts the saves.
        if (to.filename() == ".tolvan-relocation.json") ++journal_saves;
        return RelocationIo::rename(from, to);
    }
    IoResult<void> link(const fs::path& existing, const fs::path& name) override {
        // Links are counted only after the second save. Ten succeed, the eleventh sets `stopped`,
        // and from then on all links fail. With 40 copies and 24 links in the first batch, the
        // target then has 74 names of which the journal lists 64.
        if (journal_saves >= 2 && links_after_save++ == links) stopped = true;
        if (stopped) return std::unexpected(EIO);
        return RelocationIo::link(existing, name);
    }
    IoResult<int> create(const fs::path& path) override {
        // Refusing links alone would not end the move, because on a disk without hard links names
        // are carried as copies. New copies therefore fail too, while .tmp files stay allowed so
        // that the journal can still be saved.
        if (stopped && !path.filename().string().ends_with(".tmp")) return std::unexpected(ENOSPC);
        return RelocationIo::create(path);
    }
};

TEST(RelocationLinks, AResumeLeavesNoLinkTemporaryBesideANameLinkedBeforeTheStop) {
    Move m;
    write_linked_tree(m.source, 40, 0);  // 40 copies first, then 80 names linked to them
    const auto groups = groups_of(inodes_of(m.source));
    const auto before = manifest_of(m.source);
    LinkStopIo stop;
    ASSERT_FALSE(message_of(m.run(stop)).empty());
    ASSERT_TRUE(stop.stopped);
    // Confirms the intended state: the ten names linked after the save are in the target but not
    // in the journal, so the resume meets them as names that already exist.
    ASSERT_EQ(load_journal(m.target, m.source).verified.size(), 64u);

    RelocationIo io;
    const auto ran = m.run(io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    // A rename between two names of the same file does nothing under POSIX and still reports
    // success. A temporary link renamed over a name that is already linked to the same copy would
    // therefore remain beside it.
    const auto left = testing::leftovers(m.target);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
    EXPECT_EQ(manifest_of(m.target), before);
    EXPECT_EQ(groups_of(inodes_of(m.target)), groups);
}

TEST(RelocationLinks, TemporariesAnEarlierRunLeftAreSweptAtTheResume) {
    Move m;
    write_linked_tree(m.source, 10, 0);
    // This file's name ends like one of the move's own temporaries but belongs to the source. A
    // sweep that went by the ending alone would lose it.
    write_file(m.source / "games" / "vellmoor" / "notes.part-tolvan", "a game's own file");
    StopIo stop;
    // Eight copies succeed and the ninth fails, well before the 64 files that trigger a batch
    // save.
    stop.fail_create_at = 8;
    ASSERT_FALSE(message_of(m.run(stop)).empty());
    // What an older launcher left: a link temporary beside a linked name.
    const fs::path lib = m.target / "games" / "quorral" / "stable" / "libraries" / "lib100000.jar";
    ASSERT_TRUE(fs::exists(lib));
    fs::create_hard_link(lib, lib.string() + ".part-tolvan");
    // The run was too short for a batch save, so the linked name is added to the journal by hand.
    // The resume then finds it listed as done, with a temporary beside it that no step of its own
    // would replace.
    Journal journal = load_journal(m.target, m.source);
    journal.verified.insert("games/quorral/stable/libraries/lib100000.jar");
    ASSERT_TRUE(save_journal(journal, m.target, stop));
    const auto before = manifest_of(m.source);

    RelocationIo io;
    const auto ran = m.run(io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    EXPECT_FALSE(fs::exists(lib.string() + ".part-tolvan"));
    EXPECT_EQ(manifest_of(m.target), before) << "the game's own file ending so is carried";
}

// The move in a thread, so a move blocked forever fails the test instead.
std::variant<RelocationOutcome, PreflightBlock> run_bounded(Move& m, const fs::path& fifo, bool& finished) {
    // The worker makes its own RelocationIo, and `m` is only borrowed. That holds because get()
    // below waits for the worker before this function returns.
    auto running = std::async(std::launch::async, [&m] {
        RelocationIo io;
        return m.run(io);
    });
    finished = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Opening a FIFO for writing without blocking succeeds only if a reader has it open. Closing
    // it at once gives that reader an end of file. Without this step, get() would wait for a move
    // that never ends, and the test would hang instead of failing.
    if (!finished) {
        // Hand the blocked reader an end of file so the thread can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return running.get();
}

TEST(RelocationSpecialFiles, AFifoAndASocketAreLeftWhereTheyAreWithAWarning) {
    Move m;
    write_source_tree(m.source, 10);
    // Taken before the FIFO and the socket exist, so it lists only the regular files that the move
    // must carry.
    const auto before = manifest_of(m.source);
    const fs::path fifo = m.source / "games" / "vellmoor" / "stable" / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = m.source / "store" / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Binding creates the socket's file. That file stays on the disk after the descriptor is
    // closed, so it can still be examined at the end.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    testing::LogCapture logs;

    bool finished = false;
    const auto ran = run_bounded(m, fifo, finished);
    ::close(sock);
    ASSERT_TRUE(finished) << "the move blocked on the FIFO";
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    EXPECT_EQ(manifest_of(m.target), before);
    // One warning for each of the two special files. A higher count would mean that one of them is
    // reported again by a later listing of the same move.
    EXPECT_EQ(logs.count("content-root: fichier sp\u00e9cial ignor\u00e9"), 2u);
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
    EXPECT_TRUE(S_ISSOCK(stat_of(socket_path).st_mode));
    // symlink_status looks at the name without following it, so even a dangling link in the FIFO's
    // place would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.target / "games" / "vellmoor" / "stable" / "pipe")));
}

TEST(RelocationCancel, AfterTheRootRecordWasSwitchedTheRecordNoLongerNamesTheEmptiedFolder) {
    struct Case {
        const char* name;
        bool default_root;  // the source is the data folder itself
    };
    // The two rows differ in what a cancel has to put back: an earlier record that names the
    // chosen folder, or no record at all when the games lie in the data folder.
    for (const Case c : {Case{"from a chosen folder", false}, Case{"from the data folder", true}}) {
        SCOPED_TRACE(c.name);
        Move m;
        if (c.default_root) m.source = m.app_data;
        write_source_tree(m.source, 20);
        const auto before = manifest_of(m.source);
        // The default folder is the one used when nothing is recorded, so that row starts without
        // a root record.
        if (!c.default_root) {
            write_file(m.app_data / "content-root.json",
                       nlohmann::json({{"schema", 1}, {"root", m.source.string()}}).dump());
        }
        m.write_pending();
        // Killed right after the root record was written: the record names
        // the target, the journal still says "Verified".
        RelocationIo io;
        // The callback writes the root record itself and then reports an error. The move stops
        // before its journal can go past "Verified", so the two records disagree as they would
        // after a kill between the two writes.
        const auto ran = m.run(io, [&]() -> std::optional<PreflightBlock> {
            EXPECT_TRUE(write_root_record(m.app_data, fs::canonical(m.target), io));
            return block::DiskError{"tu\u00e9"};
        });
        ASSERT_FALSE(message_of(ran).empty());
        ASSERT_EQ(read_root_record(m.app_data), fs::canonical(m.target));

        // The next start fell back to the old folder (the new disk was out
        // of reach), and the player cancels there.
        ASSERT_FALSE(cancel(m.app_data, m.source, io).has_value());
        EXPECT_EQ(manifest_of(m.source), before);
        EXPECT_TRUE(manifest_of(m.target).empty());
        const auto recorded = read_root_record(m.app_data);
        // A record still naming the target would send the next start to a folder that the cancel
        // has just emptied.
        EXPECT_NE(recorded, fs::canonical(m.target));
        // With the default folder the record must be gone, and with a chosen folder it must name
        // that folder again. Either way the next start finds the games where they are.
        if (c.default_root) {
            EXPECT_FALSE(recorded.has_value());
        } else {
            EXPECT_EQ(recorded, m.source);
        }
    }
}

TEST(RelocationLinks, AMoveKeepsEveryHardLinkAndCountsEachInodeOnce) {
    Move m;
    write_linked_tree(m.source, 40, 10);
    // A blob with a third name, and one linked once only.
    fs::create_hard_link(m.source / "store" / "blobs" / "10" / "sha100000",
                         m.source / "games" / "vellmoor" / "extra.jar");
    // A file with a single name checks that grouping by inode does not drop or merge files that
    // are not linked.
    write_file(m.source / "store" / "blobs" / "99" / "alone", "alone");
    const auto before = inodes_of(m.source);
    const auto content_before = manifest_of(m.source);

    // The free space asked counts each inode once.
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    const auto reply = game_commands::content_root_preflight(m.deps(content), m.target.string());
    ASSERT_TRUE(reply);
    // Adds up one size per inode, through the first of its names. Adding up names instead would
    // count the blob with four names four times and ask the player for room that the move does not
    // need.
    std::uint64_t unique = 0;
    for (const auto& [inode, names] : before.names) unique += fs::file_size(m.source / *names.begin());
    EXPECT_EQ((*reply)["bytes_remaining"], unique);

    const auto moved = game_commands::content_root_relocate(m.deps(content), m.target.string());
    ASSERT_TRUE(moved) << moved.error().display();
    const auto after = inodes_of(m.target);
    EXPECT_EQ(manifest_of(m.target), content_before);
    EXPECT_EQ(groups_of(after), groups_of(before));
    EXPECT_EQ(after.links, before.links);
    // The four names are the blob in the store, one in each of the two games, and the extra one
    // made above.
    EXPECT_EQ(after.links.at("games/vellmoor/extra.jar"), 4u);
}

TEST(RelocationLinks, AResumedMoveLinksToTheCopiesItMadeBefore) {
    Move m;
    write_linked_tree(m.source, 100, 0);
    const auto before = inodes_of(m.source);
    StopIo stop;
    // Of the 80 copies made, 64 are listed. The names linked to those blobs come later, in the
    // resume, which has to find the earlier copies and link to them. If it forgot which file each
    // copy stood for, the blobs would be written a second time.
    stop.fail_create_at = 80;  // the first 64 copies are in the journal
    ASSERT_FALSE(message_of(m.run(stop)).empty());
    RelocationIo io;
    const auto ran = m.run(io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    EXPECT_EQ(groups_of(inodes_of(m.target)), groups_of(before));
}

// What the issue asks to see: a games folder of a few thousand files, its
// store's blobs linked into two games, takes the same room after its move.
TEST(RelocationLinks, ARealisticGamesFolderTakesTheSameRoomAfterItsMove) {
    Move m;
    write_linked_tree(m.source, 1000, 500);  // 1 000 blobs, 3 000 names, 500 world files
    const auto before = inodes_of(m.source);
    const std::string du_before = du_k(m.source);
    RelocationIo io;
    const auto ran = m.run(io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    const auto after = inodes_of(m.target);
    const double ratio = static_cast<double>(after.disk_bytes) / static_cast<double>(before.disk_bytes);
    std::size_t kept = 0;
    // The comparison adds 1 for each name that exists in the target with the same link count, so
    // `kept` reaches the number of names only if none was lost or split.
    for (const auto& [rel, links] : before.links) kept += after.links.contains(rel) && after.links.at(rel) == links;
    std::cout << "[ du ] source before: " << before.disk_bytes / 1024
              << " KiB, target after: " << after.disk_bytes / 1024 << " KiB (" << ratio * 100.0 << " %); names "
              << before.links.size() << ", link counts kept " << kept << "\n[ du -sk before ]\n"
              << du_before << "[ du -sk after ]\n"
              << du_k(m.target);
    // 1,000 blobs with three names each and 500 world files make 3,500 names on 1,500 inodes.
    EXPECT_EQ(before.links.size(), 3500u);
    // Room on the disk may differ by one percent at most. Copying each name by itself would store
    // every blob three times and go far past that.
    EXPECT_NEAR(ratio, 1.0, 0.01);
    EXPECT_EQ(kept, before.links.size());
    EXPECT_EQ(groups_of(after), groups_of(before));
}

// A folder another user owns and this one may write in, away from the data
// folder. Root makes one with chown; a player has the system's own folders
// open to everyone (/var/tmp, /dev/shm). None when neither can be had.
std::optional<fs::path> folder_of_another_user(const fs::path& made_here, const fs::path& app_data) {
    // Root can give a folder away, here to user 4242. The mode 0755 keeps others from writing, so
    // the owner is the only reason left to refuse it.
    if (::geteuid() == 0) {
        fs::create_directories(made_here);
        if (::chmod(made_here.c_str(), 0755) != 0 || ::chown(made_here.c_str(), ::geteuid() + 4242, ::getegid()) != 0)
            return std::nullopt;
        return made_here;
    }
    const fs::path data = fs::weakly_canonical(app_data);
    for (const fs::path candidate : {"/var/tmp", "/dev/shm"}) {
        struct stat st {};
        // A candidate must be a folder that belongs to someone else and that this user can both
        // write to and enter. Otherwise the refusal could come from something other than its
        // owner.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == ::geteuid() ||
            ::access(candidate.c_str(), W_OK | X_OK) != 0)
            continue;
        // Compares the paths part by part. If the whole candidate matches, the data folder lies
        // inside it, and the move could be refused for that instead. /var/tmp is passed over for
        // data in /var/tmp/x/data, but returned for /tmp/x/data, where the first parts already
        // differ.
        const auto inside = std::mismatch(candidate.begin(), candidate.end(), data.begin(), data.end()).first;
        if (inside != candidate.end()) return candidate;
    }
    return std::nullopt;
}

TEST(RelocationTarget, AFolderAnotherUserControlsOrAPathWithANulIsRefused) {
    Move m;
    write_source_tree(m.source, 3);
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    const auto foreign = folder_of_another_user(m.temp / "foreign", m.app_data);
    const fs::path open = m.temp / "open";
    const fs::path sticky = m.temp / "sticky";
    const fs::path group = m.temp / "group";
    const fs::path mine = m.temp / "mine";
    for (const auto& dir : {open, sticky, group, mine}) fs::create_directories(dir);
    // The modes are set by chmod because those of a newly created folder depend on the umask of
    // whoever runs the test.
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
    // This folder exists, so a path cut at its NUL byte would name a valid target and be accepted.
    // The test's path goes on with "\0/etc", built with an explicit length of 5 because a plain C
    // string would end at the NUL.
    fs::create_directories(m.temp / "nul");

    const std::string owner = "dossier cible invalide : le dossier appartient \u00e0 un autre utilisateur";
    const std::string writable = "dossier cible invalide : d'autres utilisateurs peuvent \u00e9crire dans ce dossier";
    struct Case {
        const char* name;
        std::string target;
        std::string refused;  // empty: accepted
    };
    std::vector<Case> cases = {
        {"open to everyone", open.string(), writable},
        {"open to everyone, sticky", sticky.string(), writable},
        {"writable by the group", group.string(), writable},
        {"a NUL byte cutting the path short", (m.temp / "nul").string() + std::string("\0/etc", 5),
         "dossier cible invalide : le dossier n'existe pas"},
        {"the player's own folder", mine.string(), ""},
    };
    if (foreign) cases.push_back({"owned by another user", foreign->string(), owner});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto deps = m.deps(content);
        const auto reply = game_commands::content_root_preflight(deps, c.target);
        ASSERT_TRUE(reply);
        // The accepted folder is only checked, never moved to, so the source stays in place for
        // the cases that come after it.
        if (c.refused.empty()) {
            EXPECT_TRUE((*reply)["blocked_reason"].is_null()) << (*reply)["blocked_reason"];
            continue;
        }
        EXPECT_EQ((*reply)["blocked_reason"], c.refused);
        // The move is asked for as well, since it must make the same check itself and not depend
        // on the caller having asked the preflight first. Afterwards neither the root nor the
        // pending record may have changed.
        const auto moved = game_commands::content_root_relocate(deps, c.target);
        ASSERT_FALSE(moved);
        EXPECT_NE(moved.error().display().find(c.refused), std::string::npos) << moved.error().display();
        EXPECT_EQ(content->current_root(), m.source);
        EXPECT_FALSE(fs::exists(m.app_data / "content-root-pending.json"));
    }
    // The skip comes last, after the other cases have been checked, so only the row for another
    // user's folder goes untried.
    if (!foreign) GTEST_SKIP() << "no folder of another user's to try: not root, and no /var/tmp or /dev/shm";
}

TEST(RelocationTarget, ADiskFoldingCaseRefusesASourceWithTwoNamesDifferingInCaseOnly) {
    Move m;
    write_source_tree(m.source, 3);
    // The answer about letter case is passed in as a function, so a folding disk can be tried on a
    // machine that has none.
    const auto folding = [](const fs::path&) { return true; };
    const auto exact = [](const fs::path&) { return false; };
    // The same folding disk accepts the source while no two names clash, so it is the pair added
    // next that causes the refusal.
    EXPECT_FALSE(preflight(m.app_data, m.source, m.target, {}, {}, folding).has_value()) << "no pair yet";
    write_file(m.source / "games" / "vellmoor" / "stable" / "resourcepacks" / "Pack.zip", "a");
    write_file(m.source / "games" / "vellmoor" / "stable" / "resourcepacks" / "pack.zip", "b");
    const auto refused = preflight(m.app_data, m.source, m.target, {}, {}, folding);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(
        block_message(*refused),
        "le dossier choisi ne distingue pas majuscules et minuscules, et deux fichiers n'y diff\u00e8rent que par "
        "la casse (games/vellmoor/stable/resourcepacks/pack.zip) \u2014 choisis un dossier sur un autre disque");
    // The same pair of files is accepted when the disk tells case apart. The refusal needs both
    // the disk and the names.
    EXPECT_FALSE(preflight(m.app_data, m.source, m.target, {}, {}, exact).has_value());
    // This machine's folders tell case apart, and the probe leaves nothing.
    EXPECT_FALSE(folds_case(m.target));
    EXPECT_TRUE(fs::is_empty(m.target));
}

TEST(RelocationRefusals, AnInstallALaunchBeingPreparedOrAnImportRefusesTheMove) {
    Move m;
    write_source_tree(m.source, 3);
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    auto installs = std::make_shared<runtime::preparation::InstallControl>();
    auto games = runtime::session::ActiveGames::create();
    auto imports = std::make_shared<std::atomic<int>>(0);
    auto deps = m.deps(content);
    // The check reads the real install, game and import trackers, so each block below only has to
    // put one of them in the state it wants.
    deps.busy = game_commands::work_under_way(installs, games, imports);

    // An ASSERT inside a lambda leaves only the lambda, so the blocks that follow still run after
    // a failure here.
    const auto refused_with = [&](const std::string& text) {
        const auto reply = game_commands::content_root_preflight(deps, m.target.string());
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["blocked_reason"], text);
        const auto moved = game_commands::content_root_relocate(deps, m.target.string());
        ASSERT_FALSE(moved);
        EXPECT_NE(moved.error().display().find(text), std::string::npos) << moved.error().display();
        EXPECT_EQ(content->current_root(), m.source);
        // A refused move must release its flag, otherwise every later launch or install would be
        // told that a move is running.
        EXPECT_FALSE(content->moving());
    };
    {
        SCOPED_TRACE("an install under way");
        // The registration lasts as long as this object, so the install is over at the closing
        // brace and does not affect the next block.
        auto install = installs->register_install("quorral");
        refused_with(
            "une installation est en cours (quorral) \u2014 attends sa fin ou annule-la avant de d\u00e9placer");
    }
    {
        SCOPED_TRACE("a launch preparing the disk");
        // A launch that prepares the disk holds both a game reservation and an install
        // registration. The expected text shows that the game is reported first, as closing it is
        // what the player can do.
        auto reservation = games->reserve("vellmoor");
        auto launch = installs->register_install("vellmoor");
        refused_with("un jeu est en cours (vellmoor) \u2014 ferme-le avant de d\u00e9placer");
    }
    {
        SCOPED_TRACE("an import of the former launcher's data");
        imports->store(1);
        refused_with(std::string(kImportRunning));
        imports->store(0);
    }
    // With all three kinds of work ended the same move succeeds, so none of the refusals left
    // anything behind.
    const auto moved = game_commands::content_root_relocate(deps, m.target.string());
    ASSERT_TRUE(moved) << moved.error().display();
}

TEST(RelocationRefusals, AMoveAndALaunchOrInstallStartingTogetherAreOneDecision) {
    Move m;
    write_source_tree(m.source, 3);
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    auto installs = std::make_shared<runtime::preparation::InstallControl>();
    auto games = runtime::session::ActiveGames::create();
    auto imports = std::make_shared<std::atomic<int>>(0);
    auto starting = std::make_shared<game_commands::StartingWork>();
    auto deps = m.deps(content);
    deps.busy = game_commands::work_under_way(installs, games, imports, starting);
    const game_commands::MoveGuards guards{content, imports, starting};

    // The move starts after the command's check, before the command registers.
    Result<nlohmann::ordered_json> moved = nlohmann::ordered_json(nullptr);
    // The body runs after the guards let the command in but before it registers its install. In
    // that gap only `starting` shows that work has begun for "quorral", and the move must see it
    // there and refuse.
    const auto started = game_commands::start_beside_moves(guards, "quorral", [&]() -> Result<nlohmann::ordered_json> {
        moved = game_commands::content_root_relocate(deps, m.target.string());
        auto registration = installs->register_install("quorral");
        return nlohmann::ordered_json(nullptr);
    });
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_FALSE(moved) << "the move ran beside the install";
    EXPECT_EQ(moved.error().display(),
              "runtime error: une installation est en cours (quorral) \u2014 attends sa fin ou annule-la avant de "
              "d\u00e9placer");
    EXPECT_EQ(content->current_root(), m.source);

    // The other way round: a command starting while the move holds its flag.
    ASSERT_TRUE(content->try_begin_move());
    bool ran = false;
    const auto refused = game_commands::start_beside_moves(guards, "quorral", [&]() -> Result<nlohmann::ordered_json> {
        ran = true;
        return nlohmann::ordered_json(nullptr);
    });
    // The flag was taken by hand, so it is given back by hand, before the checks, and the last
    // move of the test can then start.
    content->end_move();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: " + std::string(kMoveRunning));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(starting->any_tenant()) << "a refused command still holds its tenant";

    // Succeeds only if neither the refused command nor the refused move still holds a tenant or
    // the flag.
    const auto after = game_commands::content_root_relocate(deps, m.target.string());
    ASSERT_TRUE(after) << after.error().display();
}

// The recorded games folder was refused at start (its disk is absent): the
// default folder stands in, and nothing is installed or launched there.
TEST(RelocationRefusals, NothingStartsInTheDefaultFolderWhileTheRecordedOneIsUnavailable) {
    Move m;
    auto content = std::make_shared<ContentRoot>(m.app_data);
    // The import counter and the starting work are left null, so the guards have only the move
    // flag and the unusable root to go by.
    const game_commands::MoveGuards guards{content, nullptr, nullptr,
                                           UnusableRoot{"/media/usb/Tolvan", "le dossier n'existe pas"}};
    bool ran = false;
    const auto body = [&]() -> Result<nlohmann::ordered_json> {
        ran = true;
        return nlohmann::ordered_json(nullptr);
    };
    const auto refused = game_commands::start_beside_moves(guards, "vellmoor", body);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(ran);
    EXPECT_EQ(refused.error().display(),
              "runtime error: Le dossier des jeux /media/usb/Tolvan est indisponible : le dossier n'existe pas. "
              "Rebranche le disque qui le contient puis redémarre le launcher ; rien n'est installé ailleurs en "
              "attendant.");

    // The games moved to another folder since: the recorded one no longer counts.
    content->set_override(m.target);
    // The same guards now let the command run: the refusal holds only while the default folder
    // stands in for the recorded one, and an override set since lifts it.
    ASSERT_TRUE(game_commands::start_beside_moves(guards, "vellmoor", body));
    EXPECT_TRUE(ran);
}

// A journal as a damaged disk, another program or a hand edit leaves it.
std::string journal_naming(const Move& m, const std::string& phase, const std::vector<std::string>& verified) {
    // Written as plain JSON and not through save_journal, so that a test can store paths and
    // phases that the move itself would not have written.
    return nlohmann::json({{"schema", 1},
                           {"from", m.source.string()},
                           {"to", m.target.string()},
                           {"phase", phase},
                           {"verified", verified}})
        .dump();
}

TEST(RelocationJournal, APathNoMoveCanWriteMakesTheJournalUnreadableNeverADeletion) {
    const std::string climbing = "../games/vellmoor/stable/options.txt";
    // Each entry is refused for another reason: climbing at the start or in the middle, an
    // absolute path, an empty part, a "." part, a NUL byte inside, a folder other than games/ and
    // store/, and a name far too long. The length 38 is 33 characters of path, the NUL and four
    // more.
    const std::vector<std::string> refused = {
        climbing,
        "games/../../games/vellmoor/stable/options.txt",
        "/games/vellmoor/stable/options.txt",
        "games/vellmoor//stable/options.txt",
        "games/./vellmoor/stable/options.txt",
        std::string("games/vellmoor/stable/options.txt\0../x", 38),
        "config/options.txt",
        "games/" + std::string(5000, 'a'),
    };
    for (const auto& bad : refused) {
        // Each path is tried in every phase, because the phase decides which side is at risk: a
        // cancel removes files from the target, a purge from the source.
        for (const char* phase : {"Copying", "Verified", "Purging"}) {
            SCOPED_TRACE(std::string(phase) + " " + log::escape_control(bad.substr(0, 60)));
            Move m;
            write_source_tree(m.source, 5);
            // Beside the two roots: what "../" from either one names.
            const fs::path outside = m.temp / "games" / "vellmoor" / "stable" / "options.txt";
            write_file(outside, "the player's options");
            const auto before = manifest_of(m.source);
            m.write_pending();
            // A good path stands before the bad one. The whole journal must be refused, not only
            // the bad entry, so the source's client.jar has to survive too.
            write_file(m.target / ".tolvan-relocation.json",
                       journal_naming(m, phase, {"games/vellmoor/stable/client.jar", bad}));
            testing::LogCapture logs;

            RelocationIo io;
            (void)finish_interrupted_purge(m.app_data, m.target, io);
            // `outside` lies where "../games" leads from either root, so both the purge tried here
            // and the cancel further down would hit it if they followed the path.
            EXPECT_EQ(read_file(outside), "the player's options");
            EXPECT_EQ(manifest_of(m.source), before);
            const auto journal = load_journal(m.target, m.source);
            EXPECT_FALSE(journal.found);
            EXPECT_TRUE(journal.verified.empty());
            EXPECT_GE(logs.count("content-root: journal illisible (chemin refus\u00e9) \u2014 reprise \u00e0 z\u00e9ro "
                                 "(source intacte)"),
                      1u);
            (void)cancel(m.app_data, m.source, io);
            EXPECT_EQ(read_file(outside), "the player's options");
            EXPECT_EQ(manifest_of(m.source), before);
        }
    }
}

// Copies every file of the source into the target, as a move does; their paths.
std::vector<std::string> copy_every_file(const Move& m, const std::map<std::string, std::string>& files) {
    std::vector<std::string> copied;
    for (const auto& [rel, digest] : files) {
        fs::create_directories(join_rel(m.target, rel).parent_path());
        // The copy gets a modification time of its own, not that of the original. A test that
        // needs the copies to pass for those of a real move has to set the times afterwards.
        fs::copy_file(join_rel(m.source, rel), join_rel(m.target, rel));
        copied.push_back(rel);
    }
    return copied;
}

TEST(RelocationJournal, AJournalOfAPurgeWithoutItsPendingRecordDeletesNothing) {
    Move m;
    write_source_tree(m.source, 5);
    const auto before = manifest_of(m.source);
    const std::vector<std::string> verified = copy_every_file(m, before);
    // The journal is complete and the copies are all there, so the missing pending record is the
    // only thing that can hold the purge back.
    write_file(m.target / ".tolvan-relocation.json", journal_naming(m, "Purging", verified));
    RelocationIo io;
    EXPECT_FALSE(finish_interrupted_purge(m.app_data, m.target, io));
    EXPECT_EQ(manifest_of(m.source), before);
}

// Between the switch and the purge the player replaced a folder of the old
// games folder by a link to their own copy elsewhere (to share its worlds):
// the purge deletes nothing through that link, and what the move did copy
// from real folders still goes.
TEST(RelocationJournal, APurgeNeverDeletesThroughAFolderSwappedForALink) {
    Move m;
    write_source_tree(m.source, 9);
    const auto before = manifest_of(m.source);
    const std::vector<std::string> verified = copy_every_file(m, before);
    for (const auto& rel : verified) {  // the copies stand for their originals, as a move leaves them
        const auto original = stat_of(join_rel(m.source, rel));
        // Both times are carried over with their nanoseconds. With other times the originals could
        // look changed since their copy, and the purge would then not treat them as already moved.
        const timespec times[2] = {original.st_atim, original.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, join_rel(m.target, rel).c_str(), times, 0), 0);
    }
    m.write_pending();
    write_file(m.target / ".tolvan-relocation.json", journal_naming(m, "Purging", verified));
    const fs::path saves = m.source / "games" / "vellmoor" / "stable" / "saves";
    const fs::path shared = m.temp / "shared-saves";
    // The real files move to `shared`, and the old name becomes a link to them. Every path under
    // saves/ that the journal lists still resolves, but now leads out of the games folder.
    fs::rename(saves, shared);
    fs::create_directory_symlink(shared, saves);
    std::size_t shared_files = 0;
    for (const auto& entry : fs::directory_iterator(shared)) shared_files += entry.is_regular_file();
    // Guards the comparison below, which would hold for an empty folder whatever the purge did.
    ASSERT_GT(shared_files, 0u);

    RelocationIo io;
    (void)finish_interrupted_purge(m.app_data, m.target, io);
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(shared)) kept += entry.is_regular_file();
    EXPECT_EQ(kept, shared_files) << "the purge deleted through the link";
    // Shows that the purge did run and delete. Without this, a purge that refused to start would
    // pass the check on the shared files.
    EXPECT_FALSE(fs::exists(m.source / "games" / "vellmoor" / "stable" / "client.jar"));
    EXPECT_EQ(manifest_of(m.target), before);
}

// Every copy is in the target, but the journal was last saved while copying
// (the move was stopped before its "Verified" save): the root was never
// switched, so start-up deletes nothing.
TEST(RelocationJournal, AJournalStillCopyingIsNoPurgeToFinish) {
    Move m;
    write_source_tree(m.source, 5);
    const auto before = manifest_of(m.source);
    const std::vector<std::string> verified = copy_every_file(m, before);
    m.write_pending();
    // The pending record and all the copies are there, so only the phase "Copying" tells start-up
    // that the root was never switched and that the old folder is still the one in use.
    write_file(m.target / ".tolvan-relocation.json", journal_naming(m, "Copying", verified));
    RelocationIo io;
    EXPECT_FALSE(finish_interrupted_purge(m.app_data, m.target, io));
    EXPECT_EQ(manifest_of(m.source), before);
}

// A journal left in the target by a move from another folder says nothing of
// this source: the move starts over and copies every file itself.
TEST(RelocationJournal, AJournalOfAMoveFromAnotherSourceIsNotTakenOver) {
    Move m;
    write_source_tree(m.source, 5);
    const auto before = manifest_of(m.source);
    std::vector<std::string> verified;
    for (const auto& [rel, digest] : before) {
        // The same paths with other contents: a move that took these files for its own copies
        // would keep them and then purge the real ones.
        write_file(join_rel(m.target, rel), "the other folder's copy of " + rel);
        verified.push_back(rel);
    }
    const fs::path other = m.temp / "other";
    fs::create_directories(other);
    // Only `from` is wrong. The target and the list fit, and the phase "Verified" would let a move
    // that did not compare the source skip its copies.
    write_file(m.target / ".tolvan-relocation.json", nlohmann::json({{"schema", 1},
                                                                     {"from", other.string()},
                                                                     {"to", m.target.string()},
                                                                     {"phase", "Verified"},
                                                                     {"verified", verified}})
                                                         .dump());
    testing::LogCapture logs;
    const auto journal = load_journal(m.target, m.source);
    EXPECT_FALSE(journal.found);
    EXPECT_EQ(journal.phase, Phase::Copying);
    EXPECT_TRUE(journal.verified.empty());
    EXPECT_GE(logs.count("content-root: journal d'un autre d\u00e9placement \u2014 reprise \u00e0 z\u00e9ro"), 1u);

    RelocationIo io;
    const auto ran = m.run(io);
    ASSERT_TRUE(std::holds_alternative<RelocationOutcome>(ran)) << message_of(ran);
    const auto moved = manifest_of(m.target);
    for (const auto& [rel, digest] : before) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(moved.contains(rel));
        EXPECT_EQ(moved.at(rel), digest) << "the other move's copy was kept";
    }
}

TEST(RelocationJournal, RecordsThatAreNotRegularFilesReadAsAbsentWithoutBlocking) {
    Move m;
    write_source_tree(m.source, 3);
    m.write_pending();
    const fs::path journal = m.target / ".tolvan-relocation.json";
    // Opening a FIFO for reading waits until someone writes to it, so a status that opened the
    // journal without looking at its type would never answer.
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    // Asked in a thread, so that a status that blocks shows up as a failure after 20 seconds.
    // Opening the other end of the FIFO then lets that thread finish, and get() can return before
    // the check.
    auto status = std::async(std::launch::async, [&] { return game_commands::content_root_status(m.deps(content)); });
    const bool answered = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        const int fd = ::open(journal.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    const auto reply = status.get();
    ASSERT_TRUE(answered) << "the status blocked on a FIFO in the journal's place";
    ASSERT_TRUE(reply);
    // The pending record alone makes the move show as pending. With no readable journal, no file
    // counts as done.
    EXPECT_EQ((*reply)["pending_relocation"]["files_done"], 0);
}

// The state a kill right after the root switch leaves: every file copied and
// verified, the root record and the running root on the target, the pending
// record, the journal at "Verified", the old folder whole.
struct SwitchedMove : Move {
    // The members of Move are built first, so `app_data` is already set when this is initialised.
    std::shared_ptr<ContentRoot> content = std::make_shared<ContentRoot>(app_data);
    std::map<std::string, std::string> before;

    SwitchedMove() {
        write_source_tree(source, 100);
        before = manifest_of(source);
        RelocationIo io;
        // The callback writes the root record and then reports an error, which stops the move
        // after the switch is on disk but before the purge. That leaves the journal at "Verified"
        // and every file in both folders.
        const auto stopped = run(io, [this] {
            EXPECT_TRUE(write_root_record(app_data, target, *std::make_shared<RelocationIo>()));
            return std::optional<PreflightBlock>(block::DiskError{"tu\u00e9 apr\u00e8s la bascule"});
        });
        EXPECT_FALSE(message_of(stopped).empty());
        write_pending();
        content->set_override(target);  // the next start reads the root record
    }
};

const std::string kMoveRunningText(kMoveRunning);
const std::string kPurgeBegun =
    "le d\u00e9placement ne peut plus \u00eatre annul\u00e9 : tes jeux sont d\u00e9j\u00e0 dans le nouveau dossier et "
    "l'ancien est en cours de vidage \u2014 reprends le d\u00e9placement pour le terminer";

TEST(RelocationAfterTheSwitch, StatusResumeAndCancelTellTheTruthBeforeThePurgeFinished) {
    SwitchedMove m;
    const auto deps = m.deps(m.content);
    const auto status = game_commands::content_root_status(deps);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["pending_relocation"]["files_done"], m.before.size());
    EXPECT_EQ((*status)["pending_relocation"]["files_total"], m.before.size());

    // A cancel would delete the only games folder the launcher now runs on.
    const auto cancelled = game_commands::content_root_cancel_relocation(deps);
    // The journal still says "Verified", a phase in which a cancel is otherwise allowed. The
    // refusal has to come from the root already being the target.
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "runtime error: " + kPurgeBegun);
    EXPECT_EQ(manifest_of(m.target), m.before);
    EXPECT_TRUE(fs::exists(m.app_data / "content-root-pending.json"));

    // A move elsewhere waits for this one.
    fs::create_directories(m.temp / "other");
    const auto elsewhere = game_commands::content_root_relocate(deps, (m.temp / "other").string());
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().display(), "runtime error: " + std::string(kMovePending));

    // "Reprendre" finishes the purge.
    const auto resumed = game_commands::content_root_relocate(deps, m.target.string());
    // Resuming means asking for a move to the folder that is already the current root. It must be
    // taken as the end of the pending move, not refused as a move onto itself.
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ((*resumed)["files"], m.before.size());
    EXPECT_EQ((*resumed)["resumed"], true);
    EXPECT_TRUE(manifest_of(m.source).empty());
    EXPECT_EQ(manifest_of(m.target), m.before);
    EXPECT_FALSE(fs::exists(m.app_data / "content-root-pending.json"));
    EXPECT_FALSE(fs::exists(m.target / ".tolvan-relocation.json"));
}

// What the commands answer from inside the start-up purge, asked at its first
// deletion.
struct DuringPurge {
    // Only borrowed: it points to a local of the test, which has to outlive the time the observer
    // is set.
    const game_commands::ContentRootDeps* deps = nullptr;
    bool asked = false;
    nlohmann::ordered_json status;
    std::string resume;
    std::string cancel;
};
DuringPurge g_during;

void ask_during_purge(std::string_view point, std::string_view) {
    if (point != "relocation.purge-file" || g_during.asked) return;
    // Set before the commands are called, so that if one of them reached the purge point itself,
    // it would not ask again from inside its own call.
    g_during.asked = true;
    if (auto status = game_commands::content_root_status(*g_during.deps)) g_during.status = *status;
    const auto target = g_during.deps->content->current_root().string();
    const auto resume = game_commands::content_root_relocate(*g_during.deps, target);
    // An accepted command is recorded as "answered" with its reply, so a wrong success shows up as
    // a readable difference from the expected refusal.
    g_during.resume = resume ? "answered " + resume->dump() : resume.error().display();
    const auto cancel = game_commands::content_root_cancel_relocation(*g_during.deps);
    g_during.cancel = cancel ? "answered " + cancel->dump() : cancel.error().display();
}

TEST(RelocationAfterTheSwitch, WhileTheStartupPurgeRunsAResumeAndACancelAreRefusedAsDuringAMove) {
    SwitchedMove m;
    const auto deps = m.deps(m.content);
    g_during = DuringPurge{&deps};
    kill_point::set_observer(ask_during_purge);
    RelocationIo io;
    // The move flag has to be held for the whole purge, and the commands called from inside it see
    // it as they would during a move. It must be free again once the call returns, as the last
    // check asks.
    const auto finished = game_commands::finish_interrupted_move(m.app_data, *m.content, io);
    kill_point::set_observer(nullptr);
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(g_during.asked);
    EXPECT_EQ(g_during.status["pending_relocation"]["files_done"], m.before.size());
    EXPECT_EQ(g_during.resume, "runtime error: " + kMoveRunningText);
    EXPECT_EQ(g_during.cancel, "runtime error: " + kMoveRunningText);
    EXPECT_TRUE(manifest_of(m.source).empty());
    EXPECT_EQ(manifest_of(m.target), m.before);
    EXPECT_FALSE(m.content->moving());
}

// What a launch started at the same moment answers while start-up looks for
// a move to finish.
struct DuringStartupCheck {
    std::shared_ptr<ContentRoot> content;
    bool asked = false;
    bool moving = false;
    std::string launch;
};
DuringStartupCheck g_check;

void launch_during_startup_check(std::string_view point, std::string_view) {
    if (point != "relocation.startup-check" || g_check.asked) return;
    g_check.asked = true;
    // Read before the launch is tried, so the flag seen here is the one that start-up itself holds
    // at this point.
    g_check.moving = g_check.content->moving();
    const game_commands::MoveGuards guards{g_check.content, nullptr, nullptr};
    const auto started = game_commands::start_beside_moves(
        guards, "vellmoor", [] { return Result<nlohmann::ordered_json>(nlohmann::ordered_json("started")); });
    // dump() gives the JSON form, so a launch that was let in reads as the word with its quotes,
    // which is what the test compares with.
    g_check.launch = started ? started->dump() : started.error().display();
}

TEST(RelocationStartup, LookingForAnInterruptedMoveRefusesNoCommand) {
    struct Case {
        const char* name;
        std::function<void(Move&)> arrange;
    };
    // None of the three states leaves a purge to finish: no records at all, a pending move whose
    // journal is still copying, and a purge journal in the current root that no pending record
    // confirms.
    const Case cases[] = {
        {"no move ever", [](Move&) {}},
        {"a move stopped before its switch",
         [](Move& m) {
             m.write_pending();
             StopIo stop;
             stop.fail_create_at = 100;
             ASSERT_FALSE(message_of(m.run(stop)).empty());
         }},
        {"a journal in the current root without its pending record",
         [](Move& m) {
             write_file(m.source / ".tolvan-relocation.json", nlohmann::json({{"schema", 1},
                                                                              {"from", (m.temp / "old").string()},
                                                                              {"to", m.source.string()},
                                                                              {"phase", "Purging"},
                                                                              {"verified", std::vector<std::string>{}}})
                                                                  .dump());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Move m;
        write_source_tree(m.source, 150);
        c.arrange(m);
        // Taken after the case is arranged, as what counts is that the start-up check deletes
        // nothing from that state.
        const auto before = manifest_of(m.source);
        auto content = std::make_shared<ContentRoot>(m.app_data);
        content->set_override(m.source);
        g_check = DuringStartupCheck{content};
        kill_point::set_observer(launch_during_startup_check);
        RelocationIo io;
        const auto finished = game_commands::finish_interrupted_move(m.app_data, *content, io);
        kill_point::set_observer(nullptr);
        EXPECT_FALSE(finished.has_value());
        // Proves that start-up reached the check. Otherwise `moving` would still be false from its
        // default and say nothing.
        ASSERT_TRUE(g_check.asked);
        EXPECT_FALSE(g_check.moving) << "the move flag is held while nothing is being finished";
        EXPECT_EQ(g_check.launch, "\"started\"");
        EXPECT_FALSE(content->moving());
        EXPECT_EQ(manifest_of(m.source), before);
    }
}

TEST(RelocationRefusals, APendingMoveRefusesAnUninstallAndAMoveElsewhereUntilResumedOrCancelled) {
    Move m;
    write_source_tree(m.source, 150);
    auto content = std::make_shared<ContentRoot>(m.app_data);
    content->set_override(m.source);
    m.write_pending();
    StopIo stop;
    // Stopped after 100 copies, the move leaves a target with files and a journal, which is what
    // the second move and the uninstall must leave alone.
    stop.fail_create_at = 100;
    ASSERT_FALSE(message_of(m.run(stop)).empty());
    const auto copied = manifest_of(m.target);
    const auto before = manifest_of(m.source);
    const std::string pending(kMovePending);

    game_commands::UninstallDeps uninstall{m.app_data, content, {}, {}};
    const auto removed = game_commands::game_uninstall(uninstall, "vellmoor");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), "runtime error: " + pending);
    // An uninstall that went ahead would delete files that the pending move has listed, and the
    // resume would then have to take them for deletions by the player.
    EXPECT_EQ(manifest_of(m.source), before);

    const fs::path other = m.temp / "other";
    fs::create_directories(other);
    const auto reply = game_commands::content_root_preflight(m.deps(content), other.string());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["blocked_reason"], pending);
    const auto second = game_commands::content_root_relocate(m.deps(content), other.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "runtime error: " + pending);
    // The refusal comes before anything is written, so the second folder holds neither a probe nor
    // a journal.
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_EQ(manifest_of(m.target), copied) << "the first target keeps its copies";
    EXPECT_TRUE(load_journal(m.target, m.source).found);

    // Once the move is cancelled the same uninstall goes through, so the pending move was the only
    // thing that held it back.
    ASSERT_TRUE(game_commands::content_root_cancel_relocation(m.deps(content)));
    EXPECT_TRUE(game_commands::game_uninstall(uninstall, "vellmoor"));
    EXPECT_FALSE(fs::exists(m.source / "games" / "vellmoor"));
}

}  // namespace
}  // namespace tolvan::content_root
