#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "platform/file_links.hpp"
#include "support/files/files.hpp"

namespace tolvan::platform {
namespace {

// The name of the file `fd` is open on: the batch's flush gets a
// descriptor of its own, so the file is told by its name, not its number.
std::string name_of(int fd) {
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? "closed" : target.filename().string();
}

// What the writeback asked of the file system: "own 3" (file 3's writeback
// started, on the completing thread, in order), "batch" (a flush of the
// file system, on the flushing thread).
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::atomic<int> g_batches{0};

void record(const std::string& call) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back(call);
}

CompletedWriteback::Actions recorded() {
    return {[](int fd) { record("own " + name_of(fd)); },
            [](int) {
                ++g_batches;
                record("batch");
            }};
}

// Files named by their number in a folder of the test's, each open once.
class NumberedFiles {
public:
    int fd(int number) {
        auto& fd = m_fds[number];
        if (fd <= 0) {
            const auto path = m_dir / std::to_string(number);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        }
        return fd;
    }
    // Closed: only the writeback's own descriptor keeps the file.
    void close(int number) {
        if (const auto found = m_fds.find(number); found != m_fds.end() && found->second > 0) {
            ::close(found->second);
            m_fds.erase(found);
        }
    }
    ~NumberedFiles() {
        for (const auto& [number, fd] : m_fds)
            if (fd > 0) ::close(fd);
    }

private:
    testing::TempDir m_dir;
    std::map<int, int> m_fds;
};

struct Completion {
    int file;
    std::uint64_t written;
};

// Files of 256 KiB and more start their own writeback; smaller ones are
// flushed together once 1 MiB of them were written.
TEST(CompletedWriteback, StartsLargeFilesAloneAndFlushesSmallOnesByTheBatch) {
    constexpr std::uint64_t kKiB = 1024;
    const struct {
        const char* name;
        std::vector<Completion> completions;
        std::vector<std::string> calls;
    } cases[] = {
        {"a large file, at the bound", {{3, 256 * kKiB}}, {"own 3"}},
        {"a file just below the bound waits", {{3, 256 * kKiB - 1}}, {}},
        {"small files reaching the batch flush once, on the last",
         {{3, 250 * kKiB}, {4, 250 * kKiB}, {5, 250 * kKiB}, {6, 250 * kKiB}, {7, 24 * kKiB}},
         {"batch"}},
        {"large files do not count towards the batch",
         {{3, 200 * kKiB}, {4, 4096 * kKiB}, {5, 200 * kKiB}, {6, 200 * kKiB}, {7, 200 * kKiB}, {8, 200 * kKiB}},
         {"own 4"}},
        {"a file with nothing written asks for nothing", {{3, 0}, {4, 0}}, {}},
        {"a mixed pass",
         {{3, 1024 * kKiB}, {4, 512 * kKiB}, {5, 600 * kKiB}, {6, 300 * kKiB}},
         {"own 3", "own 4", "own 5", "own 6"}},
        {"a batch crossed by far",
         {{3, 100 * kKiB}, {4, 200 * kKiB}, {5, 250 * kKiB}, {6, 255 * kKiB}, {7, 255 * kKiB}},
         {"batch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        NumberedFiles files;
        {
            CompletedWriteback writeback(256 * kKiB, 1024 * kKiB, recorded());
            for (const auto& [file, written] : c.completions) writeback.completed(files.fd(file), written);
        }  // its batches are flushed once it is gone
        EXPECT_EQ(g_calls, c.calls);
    }
}

// Many threads completing small files at once: every batch of bytes is
// handed to a flush once, none is lost between two threads and none
// counted twice.
TEST(CompletedWriteback, ThreadsCompletingAtOnceFlushEachBatchOnce) {
    g_calls.clear();
    g_batches = 0;
    constexpr int kThreads = 8, kFilesEach = 2000;
    constexpr std::uint64_t kFile = 1000, kBatch = 64 * kFile;
    constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kFilesEach * kFile;
    NumberedFiles files;
    const int fd = files.fd(3);
    {
        CompletedWriteback writeback(1 << 20, kBatch, recorded());
        std::vector<rt::Task> tasks;
        for (int t = 0; t < kThreads; ++t)
            tasks.push_back(rt::spawn_blocking("completing", [&](std::stop_token) {
                for (int k = 0; k < kFilesEach; ++k) writeback.completed(fd, kFile);
            }));
        for (auto& task : tasks) task.join();
        // What was never handed to a flush is less than a batch.
        EXPECT_LE(writeback.batched_bytes(), kTotal);
        EXPECT_LT(kTotal - writeback.batched_bytes(), kBatch);
    }
    EXPECT_GE(g_batches.load(), 1);
    EXPECT_LE(g_batches.load(), static_cast<int>(kTotal / kBatch));
}

// A flush that waits on the disk holds up no completion: the batch that
// comes due meanwhile waits, with what comes after it, for one flush once
// the first is over; each by a descriptor of the writeback's own (the
// files that completed them are closed by then). Once the flushes are
// over, the next batch starts from nothing.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_held = true;
int g_flushing = 0;
int g_flushed = 0;

TEST(CompletedWriteback, CompletionsGoOnWhileABatchIsFlushed) {
    g_calls.clear();
    g_held = true;
    g_flushing = g_flushed = 0;
    const CompletedWriteback::Actions held{[](int) {},
                                           [](int fd) {
                                               std::unique_lock lock(g_hold_mutex);
                                               ++g_flushing;
                                               g_hold_cv.notify_all();
                                               // Bounded: a completion that waited for it would hang the test.
                                               const bool released = g_hold_cv.wait_for(lock, std::chrono::seconds(10),
                                                                                        [] { return !g_held; });
                                               record((released ? "batch " : "held batch ") + name_of(fd));
                                               ++g_flushed;
                                               g_hold_cv.notify_all();
                                           }};
    const auto wait_for = [](const auto& reached) {
        std::unique_lock lock(g_hold_mutex);
        return g_hold_cv.wait_for(lock, std::chrono::seconds(30), reached);
    };
    NumberedFiles files;
    {
        CompletedWriteback writeback(1 << 20, 1000, held);
        writeback.completed(files.fd(3), 1000);
        files.close(3);
        ASSERT_TRUE(wait_for([] { return g_flushing == 1; }));
        // Three batches' worth while the first flush is held: each returns at once.
        for (int file = 4; file <= 6; ++file) {
            writeback.completed(files.fd(file), 1000);
            files.close(file);
        }
        EXPECT_EQ(writeback.batched_bytes(), 4000u);  // the one under way, the one due (file 4's) and what joined it
        {
            std::lock_guard lock(g_hold_mutex);
            g_held = false;
        }
        g_hold_cv.notify_all();
        ASSERT_TRUE(wait_for([] { return g_flushed == 2; }));
        writeback.completed(files.fd(7), 600);
        writeback.completed(files.fd(8), 600);
        EXPECT_EQ(writeback.batched_bytes(), 5200u);
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"batch 3", "batch 4", "batch 8"}));
}

}  // namespace
}  // namespace tolvan::platform
