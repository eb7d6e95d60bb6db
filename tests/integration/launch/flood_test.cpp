// A real child floods its output pipe while the window takes none of it: the
// child must still write everything and end, every line must reach the session
// log, and the window must get every line once it reads again.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/launch/output_forwarding.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window that stops at the first game line until released, then counts.
class StalledWindow final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event != "game-log") return;
        std::unique_lock lock(m_mutex);
        ++m_lines;
        m_last = payload["line"].get<std::string>();
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    // Waits for the first line; the timeout matters only on failure.
    bool stalled() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 60s, [&] { return m_lines > 0; });
    }
    std::size_t lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::string last() const {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::size_t m_lines = 0;
    std::string m_last;
};

TEST(OutputFlood, TheGameNeverWaitsForTheWindowAndEveryLineReachesTheLog) {
    constexpr int kLines = 400'000;  // 2.7 MB: more than twice the pipe's room
    testing::TempDir dir;
    StalledWindow window;
    ManualClock clock;
    JvmOutputContext context(window, clock, "vellmoor", std::make_shared<logs::LogBuffers>());
    auto session_log = logs::session_log_open(dir.path());
    ASSERT_TRUE(session_log);

    auto spawner = platform::make_process_spawner();
    auto child = spawner->spawn({"/usr/bin/seq", {"1", std::to_string(kLines)}, dir.path(), {}});
    ASSERT_TRUE(child) << child.error().display();
    auto pipe = (*child)->take_stdout();
    ForwardStats stats;
    std::thread forwarder([&] { forward_stream(*pipe, Stream::Stdout, context, session_log.get(), &stats); });

    // The window holds the first line; the child writes the rest meanwhile.
    ASSERT_TRUE(window.stalled());
    auto exited = std::async(std::launch::async, [&] { return (*child)->wait(); });
    const bool ended = exited.wait_for(60s) == std::future_status::ready;
    const auto lines_seen_meanwhile = window.lines();
    const auto peak_waiting = stats.peak_waiting.load();
    window.release();
    forwarder.join();

    EXPECT_TRUE(ended) << "the child was held on a full pipe";
    EXPECT_EQ(lines_seen_meanwhile, 1u);
    // Its output waited in the reader's memory, more than the pipe holds.
    EXPECT_GT(peak_waiting, std::size_t{1} << 20);
    EXPECT_EQ(stats.full_waits.load(), 0u);
    ASSERT_TRUE(exited.get());

    EXPECT_EQ(window.lines(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(window.last(), std::to_string(kLines));
    session_log.reset();
    std::ifstream log(dir.path() / "jvm-output.log");
    int expected = 1;
    for (std::string line; std::getline(log, line); ++expected) {
        if (line != "[stdout] " + std::to_string(expected)) {
            ADD_FAILURE() << "log line " << expected << ": " << line;
            break;
        }
    }
    EXPECT_EQ(expected, kLines + 1);
}

}  // namespace
}  // namespace tolvan::runtime::launch
