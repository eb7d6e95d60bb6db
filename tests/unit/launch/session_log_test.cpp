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
#include "support/launch_fixtures/temp_dir.hpp"

namespace tolvan::logs {
namespace {

using testing::TempDir;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class CapturedLog final : public log::Sink {
public:
    void write(const log::Record& record) override {
        std::lock_guard lock(m_mutex);
        m_messages.emplace_back(record.message);
    }
    int count(std::string_view message) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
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
        auto writer = session_log_open(dir.path());
        ASSERT_NE(writer, nullptr);
        writer->write("[stdout] ", session);
        writer->flush();
    }
    EXPECT_EQ(slurp(dir.path() / "jvm-output.log"), "[stdout] third\n");
    EXPECT_EQ(slurp(dir.path() / "jvm-output.log.1"), "[stdout] second\n");
}

TEST(SessionLog, FirstLaunchRotatesNothing) {
    TempDir dir;
    auto writer = session_log_open(dir.path());
    ASSERT_NE(writer, nullptr);
    writer->write("[stderr] ", "");
    EXPECT_EQ(writer->bytes_written(), 10u);
    EXPECT_EQ(slurp(dir.path() / "jvm-output.log"), "[stderr] \n");
    EXPECT_FALSE(fs::exists(dir.path() / "jvm-output.log.1"));
}

TEST(SessionLog, FolderOrLinkUnderTheNameIsNeitherRotatedNorWritten) {
    {
        TempDir dir;
        fs::create_directory(dir.path() / "jvm-output.log");
        EXPECT_EQ(session_log_open(dir.path()), nullptr);
        EXPECT_TRUE(fs::is_directory(dir.path() / "jvm-output.log"));
        EXPECT_FALSE(fs::exists(dir.path() / "jvm-output.log.1"));
    }
    {
        TempDir dir;
        std::ofstream(dir.path() / "elsewhere") << "keep";
        fs::create_symlink(dir.path() / "elsewhere", dir.path() / "jvm-output.log");
        EXPECT_EQ(session_log_open(dir.path()), nullptr);
        EXPECT_EQ(slurp(dir.path() / "elsewhere"), "keep");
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
    for (int i = 0; i < 67'108; ++i) writer->write("[stdout] ", text);
    EXPECT_FALSE(writer->truncated());
    writer->write("[stdout] ", text);
    writer->write("[stderr] ", "x");
    writer->write("[stdout] ", "");
    log::remove_sink(sink);

    EXPECT_TRUE(writer->truncated());
    const auto notice = session_log_cap_notice(kSessionLogMaxBytes);
    EXPECT_NE(notice.find("le plafond de 64 Mio est atteint"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir.path() / "jvm-output.log"), 67'108'000u + notice.size());
    EXPECT_EQ(slurp(dir.path() / "jvm-output.log").substr(67'108'000), notice);
    EXPECT_EQ(sink->count("journal de session : plafond atteint, écriture disque arrêtée"), 1);
}

TEST(SessionLog, TwoStreamsPassingTheCapTogetherGiveOneNoticeAndWholeLines) {
    TempDir dir;
    auto writer = session_log_open(dir.path(), 50'000);
    ASSERT_NE(writer, nullptr);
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
    const auto content = slurp(dir.path() / "jvm-output.log");
    const auto notice = session_log_cap_notice(50'000);
    ASSERT_GE(content.size(), notice.size());
    EXPECT_EQ(content.substr(content.size() - notice.size()), notice);
    std::istringstream lines(content.substr(0, content.size() - notice.size()));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const bool out_line = line == "[stdout] " + std::string(40, 'o');
        const bool err_line = line == "[stderr] " + std::string(40, 'e');
        ASSERT_TRUE(out_line || err_line) << line;
    }
    EXPECT_EQ(count, 50'000 / 50);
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
        for (std::size_t k = 0; k < c.before + c.together; ++k) single->write("[stdout] ", text);
        for (std::size_t k = 0; k < c.before; ++k) batched->write("[stdout] ", text);
        const std::vector<std::string> lines(c.together, text);
        batched->write_lines("[stdout] ", lines);
        EXPECT_EQ(slurp(together.path() / "jvm-output.log"), slurp(one_by_one.path() / "jvm-output.log"));
        EXPECT_EQ(batched->bytes_written(), single->bytes_written());
        EXPECT_EQ(batched->truncated(), single->truncated());
    }
}

}  // namespace
}  // namespace tolvan::logs
