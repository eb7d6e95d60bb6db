/*
 * Checks which file explains the latest crash when several kinds lie in a game folder. One test
 * adds files step by step, from the least preferred source to the most preferred, and asks again
 * after each step. Write times are set relative to a fixed launch instant, so the age limits do
 * not depend on the real clock.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "game_commands/crash_latest.hpp"
#include "support/files/files.hpp"

namespace tolvan::game_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same instant twice: as a time point for write times and in milliseconds for the call.
const auto kSince = std::chrono::system_clock::time_point(1'800'000'000s);
const std::uint64_t kSinceMs = 1'800'000'000'000ull;

struct Dir {
    testing::TempDir temp;
    fs::path path = temp.path();
    void put(const std::string& rel, const std::string& text, std::chrono::system_clock::time_point modified) {
        const auto p = path / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, before the write time is set;
        // a later flush would change that time again.
        std::ofstream(p, std::ios::binary) << text;
        fs::last_write_time(p, std::chrono::file_clock::from_sys(modified));
    }
};

TEST(CrashReportLatest, ChoosesReportThenJournalThenHsErr) {
    Dir d;
    // Finding nothing is a success that holds JSON null, not an error.
    EXPECT_EQ(*crash_report_latest(d.path, kSinceMs, {}), nullptr);
    d.put("hs_err_pid12.log", "#  SIGSEGV (0xb)\n# Problematic frame:\n# C  [libx.so]\n", kSince + 1s);
    // Newer than the .log file, yet passed over because of its extension.
    d.put("hs_err_pid13.txt", "x", kSince + 2s);
    auto hs = crash_report_latest(d.path, kSinceMs, {});
    ASSERT_TRUE(hs);
    EXPECT_EQ((*hs)["source"], "hs-err");
    EXPECT_EQ((*hs)["filename"], "hs_err_pid12.log");

    // An empty journal is skipped in favour of the one in the root folder.
    d.put("logs/latest.log", "", kSince + 1s);
    d.put("latest.log",
          std::string(40'000, 'x') + "\n[12:00] [main/ERROR]: java.lang.NullPointerException: boom secretvalue1\n",
          kSince + 1s);
    auto journal = crash_report_latest(d.path, kSinceMs, {"secretvalue1"});
    ASSERT_TRUE(journal);
    EXPECT_EQ((*journal)["source"], "latest-log");
    EXPECT_EQ((*journal)["filename"], "latest.log");
    EXPECT_EQ((*journal)["cause"]["source"], "hs-err");  // the fatal error log is classified before the journal
    EXPECT_EQ((*journal)["whitelisted_excerpt"].get<std::string>().find("secretvalue1"), std::string::npos);

    // A report may be slightly older than the launch: 6 seconds before is too old, 3 seconds
    // before is accepted.
    d.put("crash-reports/old.txt", "java.lang.StackOverflowError", kSince - 6s);
    EXPECT_EQ((*crash_report_latest(d.path, kSinceMs, {}))["source"], "latest-log");
    d.put("crash-reports/crash.txt", "Description: boom\njava.lang.StackOverflowError: deep\n", kSince - 3s);
    auto report = crash_report_latest(d.path, kSinceMs, {});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["source"], "crash-report");
    EXPECT_EQ((*report)["cause"]["summary"], "Depassement de pile Java (StackOverflowError).");
    EXPECT_EQ((*report)["launched_at_ms"], kSinceMs);

    // Without a launch instant no crash report is considered.
    auto unknown = crash_report_latest(d.path, 1'577'836'799'999ull, {});
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["source"], "latest-log");
    // A launch value this old is answered as null and not echoed back.
    EXPECT_EQ((*unknown)["launched_at_ms"], nullptr);
}

}  // namespace
}  // namespace tolvan::game_commands
