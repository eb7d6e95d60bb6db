/*
 * Checks which old log files the clean-up picks, in what order, and what it reports after deleting
 * them. The tests build a logs folder and a games folder in a temporary directory, date the files
 * relative to a fixed present, then call the listing, the scan or the run on them. The scan and
 * the run give the same kind of report, but only the run deletes, through a file operations object
 * that can be told to fail on a given path. Messages are read back through a log capture that must
 * exist before the call.
 */
#include "logs/cleanup/cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/fake_file_ops/fake_file_ops.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::logs::cleanup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// The present is passed to the code under test, so ages are exact to the second and do not depend
// on the machine's clock. It falls in January 2027, while many file names below say January 2026:
// the expected ages come from the modification time, not from the date in the name.
const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));

// Writes `bytes` bytes and dates the file `age` before kNow.
void write_log(const fs::path& path, std::size_t bytes, std::chrono::seconds age) {
    // The content is written before the date is set, since writing would move the modification
    // time to the real present.
    write_file(path, std::string(bytes, 'x'));
    const auto when = std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
    const timespec times[2] = {{when, 0}, {when, 0}};
    // A failed ASSERT in a helper returns from the helper alone; the calling test is marked as
    // failed but runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Keeps the order of the entries, so comparing labels also checks the sorting.
std::vector<std::string> labels(const std::vector<LogFileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
}

TEST(LogCleanup, LauncherLogNamesAndAgeRule) {
    struct Case {
        const char* name;
        const char* file;
        std::size_t bytes;
        std::chrono::seconds age;
        bool candidate;
    };
    // The limit is seven days, 7 * 86'400 = 604'800 seconds, and that exact age already counts. A
    // file dated in the future has a negative age and is kept, and an empty file is left out
    // however old it is.
    const Case cases[] = {
        {"dated, ten days old", "launcher.log.2026-01-05", 10, 864'000s, true},
        {"date without leading zeros", "launcher.log.2026-1-5", 10, 864'000s, false},
        {"bare name", "launcher.log", 10, 864'000s, false},
        {"further extension", "launcher.log.2026-01-05.gz", 10, 864'000s, false},
        {"letters in the date", "launcher.log.2026-0a-05", 10, 864'000s, false},
        {"exactly seven days", "launcher.log.2026-01-06", 10, 604'800s, true},
        {"one second younger", "launcher.log.2026-01-07", 10, 604'799s, false},
        {"in the future", "launcher.log.2026-01-08", 10, -3600s, false},
        {"empty and old", "launcher.log.2026-01-09", 0, 864'000s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, so that a file from an earlier case cannot be counted in this
        // one.
        TempDir dir;
        write_log(dir / "logs" / c.file, c.bytes, c.age);
        // The games folder is not created here: a missing folder has to count as having no logs.
        const auto found = list_candidates({dir / "logs", dir / "games"}, kNow);
        // Has to stop the test on a wrong count, because found[0] is read just below.
        ASSERT_EQ(found.size(), c.candidate ? 1u : 0u) << c.file;
        if (c.candidate) {
            EXPECT_EQ(found[0].label, c.file);
            EXPECT_EQ(found[0].kind, LogKind::Launcher);
            EXPECT_EQ(found[0].age, c.age);
        }
    }
}

TEST(LogCleanup, LinksAndFoldersAreNeverCandidates) {
    TempDir dir;
    write_log(dir / "elsewhere.log", 50, 864'000s);
    fs::create_directories(dir / "logs");
    // The link has a valid log name but its target lies outside both folders; following it would
    // offer a foreign file for deletion.
    fs::create_symlink(dir / "elsewhere.log", dir / "logs" / "launcher.log.2026-01-05");
    fs::create_directories(dir / "logs" / "launcher.log.2026-01-06");
    fs::create_directories(dir / "games" / "vellmoor");
    // Here the link takes the place of a whole channel folder, which must not be entered either.
    fs::create_symlink(dir / "logs", dir / "games" / "vellmoor" / "stable");
    EXPECT_TRUE(list_candidates({dir / "logs", dir / "games"}, kNow).empty());
}

TEST(LogCleanup, GameLogsLargestFirstInDiscoveryOrderAndLabelledByChannel) {
    TempDir dir;
    const auto games = dir / "games";
    write_log(dir / "logs" / "launcher.log.2026-01-05", 100, 864'000s);
    write_log(games / "vellmoor" / "stable" / "jvm-output.log", 100, 864'000s);
    write_log(games / "vellmoor" / "stable" / "ForgeModLoader-client-2.log", 300, 864'000s);
    write_log(games / "vellmoor" / "stable" / "output-client.log", 20, 864'000s);
    write_log(games / "vellmoor" / "stable" / "latest.log", 999, 864'000s);  // not one of ours
    // A numbered older file counts as a game log as well.
    write_log(games / "quorral" / "stable" / "jvm-output.log.1", 100, 864'000s);

    const auto found = list_candidates({dir / "logs", games}, kNow);
    // Six files are written and five found: latest.log is the largest and just as old, but its
    // name is not on the list.
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].label, "stable/ForgeModLoader-client-2.log");
    EXPECT_EQ(found[0].kind, LogKind::GameLoader);
    // Three of 100 bytes: the launcher log first, then the games in listing order.
    EXPECT_EQ(found[1].label, "launcher.log.2026-01-05");
    EXPECT_EQ(found[4].label, "stable/output-client.log");
    EXPECT_EQ(found[4].kind, LogKind::GameClient);
    // The two tenants' stable channels share a label, not a path.
    std::vector<fs::path> same_label;
    // The two are collected without regard to order, because the order in which a directory lists
    // its entries is not specified.
    for (const auto& e : found)
        if (e.label.starts_with("stable/jvm-output")) same_label.push_back(e.path);
    ASSERT_EQ(same_label.size(), 2u);
    // Going up twice leads from the file past the channel folder to the tenant's folder.
    EXPECT_NE(same_label[0].parent_path().parent_path(), same_label[1].parent_path().parent_path());
}

TEST(LogCleanup, GamesFolderFollowsTheContentRoot) {
    TempDir app_data;
    TempDir moved_root;
    write_log(app_data / "games" / "vellmoor" / "stable" / "jvm-output.log", 10, 864'000s);
    write_log(moved_root / "games" / "vellmoor" / "stable" / "output-client.log", 10, 864'000s);
    // Both files are old enough, so the single entry shows that the games folder is taken from the
    // content root and not from the application data.
    const auto report = scan_blocking(folders_for(app_data.path(), moved_root.path()), kNow);
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].path, moved_root / "games" / "vellmoor" / "stable" / "output-client.log");
}

TEST(LogCleanup, ScanReportsAndRunDeletes) {
    TempDir dir;
    const Folders folders{dir / "logs", dir / "games"};
    write_log(dir / "logs" / "launcher.log.2026-01-05", 100, 864'000s);
    // 700'000 seconds is a little over eight days, past the limit of 604'800.
    write_log(dir / "games" / "vellmoor" / "stable" / "jvm-output.log", 40, 700'000s);
    write_log(dir / "logs" / "launcher.log.2026-12-16", 70, 3600s);  // young

    const auto scan = scan_blocking(folders, kNow);
    EXPECT_EQ(labels(scan.entries), (std::vector<std::string>{"launcher.log.2026-01-05", "stable/jvm-output.log"}));
    EXPECT_EQ(scan.total_bytes, 140u);
    // A scan gives the size of what could go in total_bytes and leaves freed_bytes at zero, as it
    // removes nothing.
    EXPECT_EQ(scan.freed_bytes, 0u);

    // With no failure set, the fake really removes the files, as the checks on the disk below rely
    // on.
    testing::FakeFileOps files;
    const auto run_report = run(folders, kNow, files);
    EXPECT_EQ(labels(run_report.entries), labels(scan.entries));
    EXPECT_EQ(run_report.total_bytes, 140u);
    EXPECT_EQ(run_report.freed_bytes, 140u);
    EXPECT_FALSE(fs::exists(dir / "logs" / "launcher.log.2026-01-05"));
    EXPECT_TRUE(fs::exists(dir / "logs" / "launcher.log.2026-12-16"));

    const auto again = scan_blocking(folders, kNow);
    EXPECT_TRUE(again.entries.empty());
    EXPECT_EQ(serialize_report(again).dump(),
              R"({"entries":[],"total_bytes":0,"freed_bytes":0,"skipped_locked":0,"skipped_other":0})");
}

TEST(LogCleanup, FailedDeletionsAreCountedAndTheFileKept) {
    struct Case {
        const char* name;
        int error;
        bool locked;
    };
    // The first four errors are counted as a locked file, to be tried again at the next run; the
    // other two count as a refused deletion.
    const Case cases[] = {
        {"permission denied", EACCES, true}, {"not permitted", EPERM, true}, {"busy", EBUSY, true},
        {"text file busy", ETXTBSY, true},   {"input/output", EIO, false},   {"read-only fs", EROFS, false},
    };
    // Lets debug records through to the capture. The filter is shared by the whole process, so it
    // is put back to info after the loop.
    log::install(*log::Filter::parse("debug"), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto held = dir / "games" / "vellmoor" / "stable" / "jvm-output.log";
        write_log(held, 30, 864'000s);
        write_log(dir / "logs" / "launcher.log.2026-01-05", 10, 864'000s);
        testing::FakeFileOps files;
        files.fail(testing::FakeFileOps::Op::Remove, held, c.error);
        testing::LogCapture logs;

        const auto report = run({dir / "logs", dir / "games"}, kNow, files);
        // The held file is the larger one and so comes first in the list, yet its failure does not
        // stop the run. It is left out of the entries and of freed_bytes, and shows up in one of
        // the two skip counts.
        EXPECT_EQ(labels(report.entries), (std::vector<std::string>{"launcher.log.2026-01-05"}));
        EXPECT_EQ(report.freed_bytes, 10u);
        EXPECT_EQ(report.skipped_locked, c.locked ? 1u : 0u);
        EXPECT_EQ(report.skipped_other, c.locked ? 0u : 1u);
        EXPECT_TRUE(fs::exists(held));
        const char* message = c.locked
                                  ? "m\u00e9nage des journaux : fichier verrouill\u00e9, repris au prochain passage"
                                  : "m\u00e9nage des journaux : suppression refus\u00e9e";
        ASSERT_EQ(logs.with_message(message).size(), 1u);
        EXPECT_EQ(logs.with_message(message)[0].fields["path"], held.string());
    }
    log::install(log::Filter::info(), {});
}

TEST(LogCleanup, TheStartUpRunLogsWhatItFreedOrSkipped) {
    TempDir dir;
    write_log(dir / "logs" / "launcher.log.2026-01-05", 100, 864'000s);
    write_log(dir / "logs" / "launcher.log.2026-01-06", 20, 864'000s);
    const auto held = dir / "games" / "vellmoor" / "stable" / "jvm-output.log";
    write_log(held, 30, 864'000s);
    testing::FakeFileOps files;
    files.fail(testing::FakeFileOps::Op::Remove, held, EBUSY);
    testing::LogCapture logs;

    run_at_startup({dir / "logs", dir / "games"}, kNow, files);
    const auto lines = logs.with_message("menage des journaux au demarrage");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "tolvan_launcher_lib");
    // The whole map is compared, so an extra field would fail as well. The freed bytes are 100 +
    // 20; the 30 of the held file are not included.
    EXPECT_EQ(lines[0].fields,
              (std::map<std::string, std::string>{
                  {"freed_bytes", "120"}, {"removed", "2"}, {"skipped_locked", "1"}, {"skipped_other", "0"}}));

    // Nothing freed and nothing skipped: no line.
    logs.clear();
    TempDir empty;
    // The failure set above is tied to the held path, which these folders do not contain.
    run_at_startup({empty / "logs", empty / "games"}, kNow, files);
    EXPECT_EQ(logs.count("menage des journaux au demarrage"), 0u);
}

TEST(LogCleanup, ReportJsonKeepsItsMemberOrder) {
    // The trailing 5, 1 and 2 are the freed bytes, the locked skips and the other skips; the total
    // comes from the entries. The age is one second short of twelve days (12 * 86'400 = 1'036'800)
    // and is cut to 11 whole days in the JSON.
    LogCleanupReport report = build_report(
        {{"/d/logs/launcher.log.2026-01-05", "launcher.log.2026-01-05", 5, LogKind::Launcher, 1'036'799s}}, 5, 1, 2);
    // Compared as text, because comparing parsed objects could miss a change in the order of the
    // members.
    EXPECT_EQ(
        serialize_report(report).dump(),
        R"({"entries":[{"path":"/d/logs/launcher.log.2026-01-05","label":"launcher.log.2026-01-05","bytes":5,)"
        R"("kind":"launcher","age_days":11}],"total_bytes":5,"freed_bytes":5,"skipped_locked":1,"skipped_other":2})");
}

}  // namespace
}  // namespace tolvan::logs::cleanup
