/*
 * Checks the session log on disk, from opening and rotation through the size cap to reading it
 * back. Opening moves the log of the previous launch to ".1" and gives a writer, or null when
 * something other than a plain file holds the name. The writer adds prefixed lines until one would
 * pass the cap, then writes a single notice and ignores what follows. The read-back tests build a
 * games folder with one directory per game and channel, and compare the records of the newest log
 * with the lines that were written.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "logs/session_log.hpp"
#include "support/files/files.hpp"

namespace tolvan::logs {
namespace {

using testing::read_file;

using testing::TempDir;

// Collects launcher log messages so that a test can count them. The mutex is mutable because count
// is const and has to lock it too.
class CapturedLog final : public log::Sink {
public:
    void write(const log::Record& record) override {
        std::lock_guard lock(m_mutex);
        m_messages.emplace_back(record.message);
    }
    int count(std::string_view message) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        // The comparison is on the whole message and adds 1 for each match, so a message that
        // merely contains the text does not count.
        for (const auto& m : m_messages) n += m == message;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

TEST(SessionLog, EachLaunchRotatesThePreviousLogToDotOne) {
    TempDir dir;
    for (const char* session : {"first", "second", "third"}) {
        // The writer goes out of scope at the end of each round, before the next launch rotates
        // its file. Opening "third" moves "second" over "first", so only one earlier session
        // survives.
        auto writer = session_log_open(dir.path());
        ASSERT_NE(writer, nullptr);
        writer->write("[stdout] ", session);
        writer->flush();
    }
    EXPECT_EQ(read_file(dir.path() / "jvm-output.log"), "[stdout] third\n");
    EXPECT_EQ(read_file(dir.path() / "jvm-output.log.1"), "[stdout] second\n");
}

TEST(SessionLog, FirstLaunchRotatesNothing) {
    TempDir dir;
    auto writer = session_log_open(dir.path());
    ASSERT_NE(writer, nullptr);
    writer->write("[stderr] ", "");
    // 9 bytes of prefix plus the line feed: an empty line still counts and is still written.
    EXPECT_EQ(writer->bytes_written(), 10u);
    EXPECT_EQ(read_file(dir.path() / "jvm-output.log"), "[stderr] \n");
    EXPECT_FALSE(fs::exists(dir.path() / "jvm-output.log.1"));
}

TEST(SessionLog, FolderOrLinkUnderTheNameIsNeitherRotatedNorWritten) {
    {
        TempDir dir;
        fs::create_directory(dir.path() / "jvm-output.log");
        // Refusal is a null writer, not an error, and whatever holds the name stays where it is.
        EXPECT_EQ(session_log_open(dir.path()), nullptr);
        EXPECT_TRUE(fs::is_directory(dir.path() / "jvm-output.log"));
        EXPECT_FALSE(fs::exists(dir.path() / "jvm-output.log.1"));
    }
    {
        TempDir dir;
        std::ofstream(dir.path() / "elsewhere") << "keep";
        // Following the link would write into "elsewhere", and rotating would move the link
        // itself. The unchanged "keep" and the absent ".1" rule out both.
        fs::create_symlink(dir.path() / "elsewhere", dir.path() / "jvm-output.log");
        EXPECT_EQ(session_log_open(dir.path()), nullptr);
        EXPECT_EQ(read_file(dir.path() / "elsewhere"), "keep");
        EXPECT_FALSE(fs::exists(dir.path() / "jvm-output.log.1"));
    }
}

TEST(SessionLog, CapWritesOneNoticeAndNothingAfter) {
    TempDir dir;
    auto sink = std::make_shared<CapturedLog>();
    log::add_sink(sink);
    auto writer = session_log_open(dir.path());
    ASSERT_NE(writer, nullptr);
    // 9 bytes of prefix + 990 of text + the line feed: 1000 bytes a line.
    const std::string text(990, 'a');
    // 67,108 lines of 1000 bytes make 67,108,000, and 64 MiB is 67,108,864. The 864 bytes left
    // cannot hold another such line.
    for (int i = 0; i < 67'108; ++i) writer->write("[stdout] ", text);
    EXPECT_FALSE(writer->truncated());
    writer->write("[stdout] ", text);
    // These lines of 11 and 10 bytes would fit in the 864 left, yet they are dropped: once a line
    // has hit the cap, the log is closed for good.
    writer->write("[stderr] ", "x");
    writer->write("[stdout] ", "");
    log::remove_sink(sink);

    EXPECT_TRUE(writer->truncated());
    const auto notice = session_log_cap_notice(kSessionLogMaxBytes);
    EXPECT_NE(notice.find("le plafond de 64 Mio est atteint"), std::string::npos);
    // The notice comes on top of the lines already written, and the line that hit the cap leaves
    // no partial text before it.
    EXPECT_EQ(fs::file_size(dir.path() / "jvm-output.log"), 67'108'000u + notice.size());
    EXPECT_EQ(read_file(dir.path() / "jvm-output.log").substr(67'108'000), notice);
    // Three writes came after the cap was reached, but the launcher log reports it once.
    EXPECT_EQ(sink->count("journal de session : plafond atteint, écriture disque arrêtée"), 1);
}

TEST(SessionLog, TwoStreamsPassingTheCapTogetherGiveOneNoticeAndWholeLines) {
    TempDir dir;
    auto writer = session_log_open(dir.path(), 50'000);
    ASSERT_NE(writer, nullptr);
    // Both threads spin on this flag so that they start writing together and reach the cap while
    // competing for it.
    std::atomic<bool> go{false};
    auto pump = [&](const char* prefix, char fill) {
        while (!go.load()) std::this_thread::yield();
        const std::string text(40, fill);
        for (int i = 0; i < 2000; ++i) writer->write(prefix, text);
    };
    std::thread a(pump, "[stdout] ", 'o');
    std::thread b(pump, "[stderr] ", 'e');
    go = true;
    a.join();
    b.join();
    const auto content = read_file(dir.path() / "jvm-output.log");
    const auto notice = session_log_cap_notice(50'000);
    ASSERT_GE(content.size(), notice.size());
    // The notice must be the very end of the file: a line from the other thread after it would
    // break this comparison.
    EXPECT_EQ(content.substr(content.size() - notice.size()), notice);
    std::istringstream lines(content.substr(0, content.size() - notice.size()));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const bool out_line = line == "[stdout] " + std::string(40, 'o');
        const bool err_line = line == "[stderr] " + std::string(40, 'e');
        // A line torn or mixed by the two threads matches neither pattern, so this shows that each
        // write lands whole.
        ASSERT_TRUE(out_line || err_line) << line;
    }
    // Each line is 9 + 40 + 1 = 50 bytes, so exactly 1000 of the 4000 written fit. A line that
    // ends right on the cap is still accepted.
    EXPECT_EQ(count, 50'000 / 50);
    // The first "[launcher]" found is the one that opens the notice at the end, so there is no
    // second notice earlier in the file.
    EXPECT_EQ(content.find("[launcher]"), content.size() - notice.size());
}

TEST(SessionLog, LinesWrittenTogetherLandAsLineByLine) {
    struct Case {
        const char* name;
        std::size_t before;  // lines written one by one first
        std::size_t together;
    };
    // 50-byte lines under a 1000-byte cap: the cap falls on the 21st line.
    const Case cases[] = {
        {"far below the cap", 0, 5},
        {"ending on the cap", 10, 10},
        {"passing the cap", 15, 10},
        {"after the cap", 25, 3},
    };
    const std::string text(40, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir one_by_one, together;
        auto single = session_log_open(one_by_one.path(), 1000);
        auto batched = session_log_open(together.path(), 1000);
        ASSERT_TRUE(single && batched);
        // The writer fed line by line is the reference for the batched one. Ten and ten lines make
        // exactly 1000 bytes without truncation; with 15 and 10, the batch gets 5 lines in and
        // loses 5; after 25 the cap is already passed and the batch adds nothing.
        for (std::size_t k = 0; k < c.before + c.together; ++k) single->write("[stdout] ", text);
        for (std::size_t k = 0; k < c.before; ++k) batched->write("[stdout] ", text);
        const std::vector<std::string> lines(c.together, text);
        batched->write_lines("[stdout] ", lines);
        EXPECT_EQ(read_file(together.path() / "jvm-output.log"), read_file(one_by_one.path() / "jvm-output.log"));
        EXPECT_EQ(batched->bytes_written(), single->bytes_written());
        EXPECT_EQ(batched->truncated(), single->truncated());
    }
}

// The log viewer's read-back of the last session, after a restart of the launcher.

std::vector<std::string> shown(const std::vector<GameOutputRecord>& records) {
    std::vector<std::string> out;
    // The time is added only when a record has one, so the expected texts without "@" also check
    // that the read-back leaves it empty.
    for (const auto& r : records)
        out.push_back(r.stream + " " + r.line + (r.timestamp.empty() ? "" : " @" + r.timestamp));
    return out;
}

// Writes one whole session and lets go of the writer on return. A second call for the same folder
// acts as a new launch and rotates the first log.
void write_session(const fs::path& channel_dir, const std::vector<std::pair<const char*, std::string>>& lines,
                   std::uint64_t cap = kSessionLogMaxBytes) {
    fs::create_directories(channel_dir);
    auto writer = session_log_open(channel_dir, cap);
    ASSERT_TRUE(writer);
    for (const auto& [prefix, line] : lines) writer->write(prefix, line);
}

TEST(SessionLogReadBack, TheLastSessionOfTheChannelWrittenLastIsReadWithItsStreams) {
    TempDir dir;
    const auto games = dir.path() / "games";
    write_session(games / "vellmoor" / "stable", {{"[stdout] ", "session précédente"}});
    // With a cap of 100 the first three lines take 20 + 28 + 10 = 58 bytes. The fourth needs 50
    // more and is replaced by the notice. The second line carries "[stdout] " inside its text, and
    // only the leading prefix may decide the stream.
    write_session(games / "vellmoor" / "stable",
                  {{"[stdout] ", "Démarrage"},
                   {"[stderr] ", "[stdout] au milieu"},
                   {"[stdout] ", ""},
                   {"[stdout] ", std::string(40, 'x')}},
                  100);
    write_session(games / "vellmoor" / "beta", {{"[stdout] ", "une autre branche, plus ancienne"}});
    // "beta" was written last, so its file time is set an hour before that of "stable". The choice
    // of the newest channel then does not depend on how fast the files were written.
    fs::last_write_time(games / "vellmoor" / "beta" / "jvm-output.log",
                        fs::last_write_time(games / "vellmoor" / "stable" / "jvm-output.log") - std::chrono::hours(1));
    write_session(games / "quorral" / "stable", {{"[stdout] ", "autre jeu"}});

    // The previous session (.1) and the older channel stay out; the cap's
    // notice reads as an output line; no line carries a time it never had.
    EXPECT_EQ(shown(read_last_session_log(games, "vellmoor")),
              (std::vector<std::string>{
                  "stdout Démarrage", "stderr [stdout] au milieu", "stdout ",
                  "stdout " + session_log_cap_notice(100).substr(0, session_log_cap_notice(100).size() - 1)}));
    EXPECT_EQ(shown(read_last_session_log(games, "quorral")), std::vector<std::string>{"stdout autre jeu"});
    EXPECT_TRUE(read_last_session_log(games, "inconnu").empty());
}

TEST(SessionLogReadBack, ReadsNothingOutsideTheGamesFolderNorThroughALink) {
    TempDir dir;
    const auto games = dir.path() / "games";
    // A complete log outside the games folder: if a name or link led there, "secret" would be
    // returned and the check for an empty result would fail.
    write_session(dir.path() / "outside" / "stable", {{"[stdout] ", "secret"}});
    write_session(games / "vellmoor" / "stable", {{"[stdout] ", "ok"}});
    fs::create_directories(games / "linked-channel");
    fs::create_directory_symlink(dir.path() / "outside" / "stable", games / "linked-channel" / "stable");
    fs::create_directory_symlink(dir.path() / "outside", games / "linked-tenant");
    fs::create_directories(games / "linked-file" / "stable");
    fs::create_symlink(dir.path() / "outside" / "stable" / "jvm-output.log",
                       games / "linked-file" / "stable" / "jvm-output.log");
    fs::create_directories(games / "folder" / "stable" / "jvm-output.log");
    fs::create_directories(games / "previous-only" / "stable");
    std::ofstream(games / "previous-only" / "stable" / "jvm-output.log.1") << "[stdout] old\n";

    // Names that climb, are absolute or hold a separator come first, then folders that exist but
    // reach their log through a link, hold a directory in its place or have only the ".1" file.
    // The length 9 keeps the NUL in the last name; cut at the NUL it would be "vellmoor", which
    // does have a log.
    for (const std::string& tenant :
         std::vector<std::string>{"../outside", "..", ".", "", "/", (dir.path() / "outside").string(),
                                  "vellmoor/stable", "vellmoor/..", "..\\outside", "linked-channel", "linked-tenant",
                                  "linked-file", "folder", "previous-only", std::string("vellmoor\0", 9)}) {
        SCOPED_TRACE(tenant);
        EXPECT_TRUE(read_last_session_log(games, tenant).empty());
    }
    // The counter-check: the same folder still gives its one proper log, so the empty results
    // above come from refusals.
    EXPECT_EQ(shown(read_last_session_log(games, "vellmoor")), std::vector<std::string>{"stdout ok"});
}

TEST(SessionLogReadBack, KeepsTheLimitsOfTheInMemoryBuffer) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t lines;
        std::string first, last;
    };
    std::string many, long_lines;
    // Five lines more than the 10,000 kept, so 0 to 4 are dropped and the first one shown is 5.
    for (int k = 0; k < 10'005; ++k) many += "[stdout] " + std::to_string(k) + "\n";
    // 1100 lines of 8 KiB: the last 8 MiB start inside a line, which is left out.
    const std::string wide(8 * 1024, 'w');
    // Pads to four digits so that all the long lines have the same length, which the calculation
    // of kept relies on.
    const auto four = [](int k) {
        return std::string(k < 10 ? 3 : k < 100 ? 2 : k < 1000 ? 1 : 0, '0') + std::to_string(k);
    };
    for (int k = 0; k < 1'100; ++k) long_lines += "[stderr] " + four(k) + wide + "\n";
    // Whole lines that fit: each takes 9 + 4 + 8192 + 1 = 8206 bytes, and 8 MiB hold 1022 of them
    // with a part left over. The first line shown is therefore number 1100 - 1022 = 78, written
    // "0078".
    const std::size_t kept = kGameBufferBytes / (9 + 4 + wide.size() + 1);
    const Case cases[] = {
        {"more lines than the buffer holds", many, 10'000, "stdout 5", "stdout 10004"},
        {"more bytes than the buffer holds", long_lines, kept, "stderr " + four(static_cast<int>(1'100 - kept)) + wide,
         "stderr 1099" + wide},
        {"bytes that are not UTF-8, last line unfinished",
         "[stdout] a\xff"
         "b\n[stderr] fin",
         2, "stdout a\uFFFDb", "stderr fin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path() / "games" / "vellmoor" / "stable");
        std::ofstream(dir.path() / "games" / "vellmoor" / "stable" / "jvm-output.log", std::ios::binary) << c.content;
        const auto lines = shown(read_last_session_log(dir.path() / "games", "vellmoor"));
        // Has to stop the test on a wrong count, because front and back must not be called on an
        // empty vector.
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.back(), c.last);
    }
}

}  // namespace
}  // namespace tolvan::logs
