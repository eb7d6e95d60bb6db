#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "platform/file_links.hpp"

namespace tolvan::platform {
namespace {

// What the writeback asked of the file system, in order: "own 3" (file 3's
// writeback started), "batch 5" (the file system flushed through file 5).
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::atomic<int> g_batches{0};

void record(const std::string& call) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back(call);
}

CompletedWriteback::Actions recorded() {
    return {[](int fd) { record("own " + std::to_string(fd)); },
            [](int fd) {
                ++g_batches;
                record("batch " + std::to_string(fd));
            }};
}

struct Completion {
    int fd;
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
         {"batch 7"}},
        {"the batch starts again after a flush",
         {{3, 250 * kKiB},
          {4, 250 * kKiB},
          {5, 250 * kKiB},
          {6, 250 * kKiB},
          {7, 250 * kKiB},
          {8, 250 * kKiB},
          {9, 250 * kKiB},
          {10, 250 * kKiB},
          {11, 250 * kKiB},
          {12, 250 * kKiB}},
         {"batch 7", "batch 12"}},
        {"large files do not count towards the batch",
         {{3, 200 * kKiB}, {4, 4096 * kKiB}, {5, 200 * kKiB}, {6, 200 * kKiB}, {7, 200 * kKiB}, {8, 200 * kKiB}},
         {"own 4"}},
        {"a file with nothing written asks for nothing", {{3, 0}, {4, 0}}, {}},
        {"a mixed pass",
         {{3, 1024 * kKiB}, {4, 512 * kKiB}, {5, 600 * kKiB}, {6, 300 * kKiB}},
         {"own 3", "own 4", "own 5", "own 6"}},
        {"a batch crossed by far",
         {{3, 100 * kKiB}, {4, 200 * kKiB}, {5, 250 * kKiB}, {6, 255 * kKiB}, {7, 255 * kKiB}},
         {"batch 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        CompletedWriteback writeback(256 * kKiB, 1024 * kKiB, recorded());
        for (const auto& [fd, written] : c.completions) writeback.completed(fd, written);
        EXPECT_EQ(g_calls, c.calls);
    }
}

// Many threads completing small files at once: every batch of bytes is
// flushed once, none is lost between two threads and none flushed twice.
TEST(CompletedWriteback, ThreadsCompletingAtOnceFlushEachBatchOnce) {
    g_calls.clear();
    g_batches = 0;
    constexpr int kThreads = 8, kFilesEach = 2000;
    constexpr std::uint64_t kFile = 1000, kBatch = 64 * kFile;
    CompletedWriteback writeback(1 << 20, kBatch, recorded());
    std::vector<rt::Task> tasks;
    for (int t = 0; t < kThreads; ++t)
        tasks.push_back(rt::spawn_blocking("completing", [&](std::stop_token) {
            for (int k = 0; k < kFilesEach; ++k) writeback.completed(3, kFile);
        }));
    for (auto& task : tasks) task.join();
    // A flush takes at least a batch, and at most a batch and what the
    // other threads added meanwhile (a file each).
    constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kFilesEach * kFile;
    EXPECT_LE(g_batches.load(), static_cast<int>(kTotal / kBatch));
    EXPECT_GE(g_batches.load(), static_cast<int>(kTotal / (kBatch + kThreads * kFile)));
}

}  // namespace
}  // namespace tolvan::platform
