#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "hermetic/scoped_time_zone.hpp"
#include "logs/file_sink.hpp"
#include "logs/last_session_logs.hpp"
#include "logs/line_queue.hpp"
#include "logs/log_buffers.hpp"
#include "logs/logging_setup.hpp"

namespace tolvan::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

fs::path temp_dir(const char* name) {
    auto dir = fs::temp_directory_path() / ("tolvan-logs-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, microseconds extra = {}) {
    return sys_days(year{y} / month{m} / day{d}) + hours(hh) + minutes(mm) + seconds(ss) + extra;
}

// In UTC whatever the zone: at 23:59 UTC it is already the next day on Kiritimati.
TEST(DailyFileSink, LinesFromManyThreadsInUtcDailyFiles) {
    testing::ScopedTimeZone kiritimati("Pacific/Kiritimati");
    const auto dir = temp_dir("threads");
    auto sink = DailyFileSink::open(dir, "launcher.log");
    ASSERT_TRUE(sink);
    const auto before = utc(2026, 12, 14, 23, 59, 59, microseconds(999'000));
    const auto after = utc(2026, 12, 15, 0, 0, 0, microseconds(5));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 250; ++k) {
                const log::Field fields[] = {{"thread", t}, {"n", k}};
                (*sink)->write({before, log::Level::Info, "tolvan::test", "ligne", fields});
            }
        });
    }
    for (auto& th : threads) th.join();
    const log::Field path_field[] = {{"path", "C:\\tmp"}};
    (*sink)->write({after, log::Level::Warn, "tolvan::test", "après minuit", path_field});
    (*sink)->shutdown();

    const auto first = read_lines(dir / "launcher.log.2026-12-14");
    ASSERT_EQ(first.size(), 1000u);
    const std::regex shape(R"(2026-12-14T23:59:59\.999000Z  INFO tolvan::test: ligne thread=[0-3] n=\d+)");
    for (const auto& line : first) ASSERT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(read_lines(dir / "launcher.log.2026-12-15"),
              std::vector<std::string>{"2026-12-15T00:00:00.000005Z  WARN tolvan::test: après minuit path=C:\\tmp"});
    fs::remove_all(dir);

    // The ring the logs tab reads stamps the same instant the same way.
    auto buffers = std::make_shared<LogBuffers>();
    RingSink(buffers).write({before, log::Level::Info, "tolvan::test", "ligne", {}});
    EXPECT_EQ(buffers->launcher_records().at(0).timestamp, "2026-12-14T23:59:59.999+00:00");
}

TEST(DailyFileSink, FullQueueDropsNewLinesWithoutBlocking) {
    const auto dir = temp_dir("full");
    auto sink = DailyFileSink::open(dir, "launcher.log", 0);
    ASSERT_TRUE(sink);
    (*sink)->write({utc(2026, 1, 1, 0, 0, 0), log::Level::Info, "t", "x", {}});
    EXPECT_EQ((*sink)->dropped(), 1u);
    fs::remove_all(dir);
}

// Standard output replaced by a pipe that holds 4 KiB and that nobody reads,
// as a terminal whose player pressed Ctrl+S or a `make run` pipe stuck behind
// a reader: 20,000 records from four threads (downloads) return without
// waiting for it; once it is read again, every line that was not dropped comes
// out whole and in each thread's order, and the rest are counted.
TEST(ConsoleSink, AStandardOutputThatStopsReadingNeverHoldsBackTheThreadsThatLog) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(::dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(pipe_fds[1]);

    constexpr int kThreads = 4;
    constexpr int kRecords = 5'000;
    auto sink = std::make_shared<ConsoleSink>(false);
    auto logging = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < kRecords; ++k) {
                    const log::Field fields[] = {{"thread", t}, {"n", k}};
                    sink->write({utc(2026, 12, 14, 8, 0, 0), log::Level::Info, "tolvan::test", "fichier", fields});
                }
            });
        }
        for (auto& th : threads) th.join();
    });
    // Long enough only to matter when the threads are held back.
    const bool returned = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

    std::string out;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;)
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR) break;
    });
    logging.get();
    sink->flush();
    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    reader.join();
    ::close(pipe_fds[0]);

    EXPECT_TRUE(returned) << "the threads that log waited for standard output";
    const std::regex shape(R"(2026-12-14T08:00:00\.000000Z  INFO fichier thread=([0-3]) n=(\d+))");
    std::istringstream lines(out);
    std::size_t count = 0;
    int next[kThreads] = {};
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]);
        const int n = std::stoi(m[2]);
        ASSERT_GE(n, next[t]) << line;
        next[t] = n + 1;
    }
    EXPECT_GT(sink->dropped(), 0u);
    EXPECT_EQ(count + sink->dropped(), static_cast<std::size_t>(kThreads * kRecords));
}

// A disk with `room` bytes left: a write takes what fits, then ENOSPC.
struct NearlyFullDisk {
    std::atomic<std::size_t> room{std::numeric_limits<std::size_t>::max()};
    DailyFileSink::WriteFn writer() {
        return [this](int fd, const void* bytes, std::size_t size) -> ssize_t {
            const std::size_t fits = std::min(size, room.load());
            if (fits == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t n = ::write(fd, bytes, fits);
            if (n > 0) room -= static_cast<std::size_t>(n);
            return n;
        };
    }
};

TEST(DailyFileSink, ARecordTheDiskCannotTakeWholeIsDroppedWholeAndCounted) {
    const auto at = utc(2026, 3, 1, 12, 0, 0);
    auto line = [&](const char* message) {
        return DailyFileSink::format_line({at, log::Level::Info, "t", message, {}});
    };
    const auto cut = line("cut");
    struct Case {
        const char* name;
        std::size_t room;
    };
    const Case cases[] = {
        {"no room", 0},
        {"one byte", 1},
        {"all but the newline", cut.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = temp_dir("full-disk");
        NearlyFullDisk disk;
        auto sink = DailyFileSink::open(dir, "launcher.log", 128, disk.writer());
        ASSERT_TRUE(sink);
        (*sink)->write({at, log::Level::Info, "t", "before", {}});
        (*sink)->flush();
        disk.room = c.room;
        (*sink)->write({at, log::Level::Info, "t", "cut", {}});
        (*sink)->flush();
        EXPECT_EQ((*sink)->dropped(), 1u);
        disk.room = std::numeric_limits<std::size_t>::max();
        (*sink)->write({at, log::Level::Info, "t", "after", {}});
        (*sink)->shutdown();
        std::ifstream in(dir / "launcher.log.2026-03-01");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, line("before") + line("after"));
        fs::remove_all(dir);
    }
}

// Lines that queue while the disk holds a write back go out together once it
// lets go: one write for the lines of each UTC day, whole and in order, each
// day's in its own file.
TEST(DailyFileSink, LinesQueuedBehindAWriteGoOutInOneWritePerDay) {
    const auto dir = temp_dir("batch");
    std::mutex mutex;
    std::condition_variable changed;
    bool disk_free = false;
    std::vector<std::size_t> writes;
    auto sink = DailyFileSink::open(dir, "launcher.log", 128'000, [&](int fd, const void* bytes, std::size_t size) {
        std::unique_lock lock(mutex);
        writes.push_back(size);
        changed.notify_all();
        changed.wait(lock, [&] { return disk_free; });
        return ::write(fd, bytes, size);
    });
    ASSERT_TRUE(sink);
    const auto day = utc(2026, 12, 14, 23, 59, 59, microseconds(250));
    const auto next_day = utc(2026, 12, 15, 0, 0, 1);
    std::string first_file, second_file;
    const auto log_at = [&](system_clock::time_point at, std::string& file, int n) {
        const log::Field fields[] = {{"n", n}, {"url", log::escaped("https://cdn.example/objects/ab/cd")}};
        const log::Record record{at, log::Level::Info, "tolvan::test", "fichier", fields};
        (*sink)->write(record);
        file += DailyFileSink::format_line(record);
    };
    log_at(day, first_file, 0);
    {
        std::unique_lock lock(mutex);
        // Real time, long enough only to matter when the first line never goes out.
        ASSERT_TRUE(changed.wait_for(lock, seconds(30), [&] { return writes.size() == 1; }));
    }
    std::string held_back;
    for (int n = 1; n <= 100; ++n) log_at(day, held_back, n);
    first_file += held_back;
    for (int n = 101; n <= 150; ++n) log_at(next_day, second_file, n);
    {
        std::lock_guard lock(mutex);
        disk_free = true;
    }
    changed.notify_all();
    (*sink)->flush();

    EXPECT_EQ(writes,
              (std::vector<std::size_t>{first_file.size() - held_back.size(), held_back.size(), second_file.size()}));
    const auto read = [&](const char* name) {
        std::ifstream in(dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read("launcher.log.2026-12-14"), first_file);
    EXPECT_EQ(read("launcher.log.2026-12-15"), second_file);
    (*sink)->shutdown();
    fs::remove_all(dir);
}

// After a write the worker lets the next lines gather (for an hour here, so
// only the events under test end the gathering). The clock starts a moment
// after its epoch, as on a machine just booted: the first line still goes
// out alone and at once. The lines of a burst after it wait for the end of
// the hour on the clock; a flush, a batch grown full and a shutdown each end
// the wait at once, or the test would hang; after a quiet hour a line goes
// out at once again.
TEST(LineQueue, ABurstOfLinesGoesOutInOneBatchThatAFlushAFullBatchOrAShutdownEnds) {
    ManualClock clock(ManualClock::SystemTime(seconds(1'800'000'000)), Clock::Instant(milliseconds(3)));
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::size_t> batches;
    auto queue = std::make_unique<LineQueue>(
        10'000,
        [&](const LineBatch& batch) {
            {
                std::lock_guard lock(mutex);
                batches.push_back(batch.size());
            }
            written.notify_all();
            return std::size_t{0};
        },
        hours(1), clock);
    const auto push = [&](std::size_t lines) {
        for (std::size_t k = 0; k < lines; ++k) queue->push("", "ligne\n");
    };
    const auto seen = [&] {
        std::lock_guard lock(mutex);
        return batches;
    };
    // Real time, long enough only to matter when a line waits that should
    // not: the manual clock does not move meanwhile.
    const auto wait_for_batches = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        written.wait_for(lock, seconds(30), [&] { return batches.size() == count; });
    };

    push(1);
    wait_for_batches(1);
    EXPECT_EQ(seen(), std::vector<std::size_t>{1});

    // Asleep on the clock before the next lines come: they need not wake it.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    push(10);
    EXPECT_TRUE(clock.advance_waking_nothing(minutes(59)));
    EXPECT_EQ(seen(), std::vector<std::size_t>{1});
    clock.advance(minutes(1));
    wait_for_batches(2);
    EXPECT_EQ(seen(), (std::vector<std::size_t>{1, 10}));

    push(10);
    queue->flush();
    EXPECT_EQ(seen(), (std::vector<std::size_t>{1, 10, 10}));

    push(LineQueue::kFullBatch);
    wait_for_batches(4);
    EXPECT_EQ(seen(), (std::vector<std::size_t>{1, 10, 10, LineQueue::kFullBatch}));

    // The worker notes the time of that write once it returns: the quiet
    // spell starts after that, not when the batch was seen.
    queue->flush();
    clock.advance(hours(2));
    push(1);
    wait_for_batches(5);
    EXPECT_EQ(seen(), (std::vector<std::size_t>{1, 10, 10, LineQueue::kFullBatch, 1}));

    push(3);
    queue.reset();
    EXPECT_EQ(seen(), (std::vector<std::size_t>{1, 10, 10, LineQueue::kFullBatch, 1, 3}));
}

std::string read_folder(const fs::path& dir) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

// A death test's child runs the test again from the start: it finds the
// parent's folder in the environment.
fs::path folder_shared_with_child(const char* name) {
    const std::string variable = std::string("TOLVAN_TEST_DIR_") + name;
    if (const char* inherited = std::getenv(variable.c_str())) return inherited;
    const auto dir = temp_dir(name);
    ::setenv(variable.c_str(), dir.c_str(), 1);
    return dir;
}

TEST(PanicHook, ThePanicRecordReachesTheLogFileBeforeTheAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = folder_shared_with_child("panic");
    EXPECT_DEATH(
        {
            // A disk that holds the writer back until the panic starts, so the
            // record waits in the queue behind thousands of others.
            static std::atomic<bool> disk_ready{false};
            auto sink =
                DailyFileSink::open(dir, "launcher.log", 128'000, [](int fd, const void* bytes, std::size_t size) {
                    while (!disk_ready.load()) std::this_thread::yield();
                    return ::write(fd, bytes, size);
                });
            if (!sink) std::_Exit(3);
            log::install(log::Filter::info(), {*sink});
            install_panic_hook(*sink);
            for (int k = 0; k < 5'000; ++k) log::info("tolvan::test", "filler", {{"n", k}});
            disk_ready = true;
            std::thread([] { throw std::runtime_error("panic-payload-7f3"); }).join();
        },
        "");
    const auto text = read_folder(dir);
    EXPECT_NE(text.find("a program thread panicked; the process will terminate"), std::string::npos);
    EXPECT_NE(text.find("panic-payload-7f3"), std::string::npos);
    fs::remove_all(dir);
}

TEST(Logging, OffWritesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = folder_shared_with_child("off");
    EXPECT_EXIT(
        {
            ::setenv("TOLVAN_LOG", "off", 1);
            const auto handles = init_logging(dir);
            log::error("tolvan::test", "never written");
            handles.file->shutdown();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_folder(dir), "");
    fs::remove_all(dir);
}

// A sink that logs while a record passes through it (as the panic hook may)
// gets its own record out, and the one it interrupted reaches the sinks after
// it whole.
TEST(Logging, ARecordLoggedFromASinkLeavesTheRecordItInterruptedWhole) {
    struct Nesting final : log::Sink {
        void write(const log::Record& r) override {
            if (r.message == "outer") log::warn("tolvan::test", "inner", {{"k", "v"}});
        }
    };
    struct Capture final : log::Sink {
        std::vector<std::string> texts;
        void write(const log::Record& r) override {
            std::string room;
            texts.emplace_back(log::record_text(r, room));
        }
    };
    auto capture = std::make_shared<Capture>();
    log::install(log::Filter::info(), {std::make_shared<Nesting>(), capture});
    log::info("tolvan::test", "outer", {{"url", log::escaped("http://h/a\nb")}, {"n", 7}, {"ok", true}});
    log::install(log::Filter::info(), {});
    EXPECT_EQ(capture->texts, (std::vector<std::string>{"inner k=v", "outer url=http://h/a\\nb n=7 ok=true"}));
}

TEST(LogRing, KeepsTheLast5000AndSkipsFilteredRecords) {
    auto buffers = std::make_shared<LogBuffers>();
    auto ring = std::make_shared<RingSink>(buffers);
    log::install(log::Filter::info(), {ring});
    for (int k = 0; k < 5001; ++k) log::info("tolvan::test", "record", {{"n", k}});
    log::debug("tolvan::test", "filtered out");
    const auto records = buffers->launcher_records();
    ASSERT_EQ(records.size(), 5000u);
    EXPECT_EQ(records.front().message, "record n=1");
    EXPECT_EQ(records.back().message, "record n=5000");
    EXPECT_EQ(records.back().level, "INFO");
    EXPECT_EQ(records.back().target, "tolvan::test");

    // Round the ring again and part way: still the last 5000, oldest first.
    for (int k = 5001; k < 12'345; ++k) log::info("tolvan::test", "record", {{"n", k}});
    const auto again = buffers->launcher_records();
    ASSERT_EQ(again.size(), 5000u);
    for (std::size_t k = 0; k < again.size(); ++k)
        ASSERT_EQ(again[k].message, "record n=" + std::to_string(7'345 + k)) << k;

    buffers->clear_launcher();
    log::info("tolvan::test", "", {{"only", "fields"}, {"path", "a b=c"}});
    log::info("tolvan::test", "");
    const auto after = buffers->launcher_records();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].message, "only=fields path=a b=c");
    EXPECT_EQ(after[1].message, "");
    log::install(log::Filter::info(), {});
}

TEST(LogRing, HoldsOnlyUtf8WhateverBytesAreLogged) {
    auto buffers = std::make_shared<LogBuffers>();
    auto ring = std::make_shared<RingSink>(buffers);
    log::install(log::Filter::info(), {ring});
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string message;
    };
    const Case cases[] = {
        {"message", [] { log::info("tolvan::test", "r\xe9ponse \xff"); }, "r\uFFFDponse \uFFFD"},
        {"field",
         [] {
             log::warn("tolvan::test", "body", {{"body", std::string("a\xc3")}});
         },
         "body body=a\uFFFD"},
        {"cut sequence", [] { log::info("tolvan::test", std::string("\xe2\x82")); }, "\uFFFD"},
        {"valid text kept", [] { log::info("tolvan::test", "d\u00e9j\u00e0 \u2713"); }, "d\u00e9j\u00e0 \u2713"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffers->clear_launcher();
        c.write();
        const auto records = buffers->launcher_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_NO_THROW((void)to_json(records).dump());
    }
    buffers->game_push("vellmoor", {"t", "stdout", "\xff"});
    EXPECT_EQ(buffers->game_records("vellmoor")[0].line, "\uFFFD");
    log::install(log::Filter::info(), {});
}

TEST(LogFilter, Directives) {
    struct Case {
        const char* text;
        bool valid;
        log::Level level;
        const char* target;
        bool admitted;
    };
    const Case cases[] = {
        {"debug", true, log::Level::Debug, "tolvan::x", true},
        {"info", true, log::Level::Debug, "tolvan::x", false},
        {"warn,tolvan::download=trace", true, log::Level::Trace, "tolvan::download", true},
        {"warn,tolvan::download=trace", true, log::Level::Info, "tolvan::api", false},
        {"off", true, log::Level::Error, "tolvan::x", false},
        {"OFF", true, log::Level::Error, "tolvan::x", false},
        {"off,tolvan::download=warn", true, log::Level::Warn, "tolvan::download", true},
        {"info,tolvan::download=off", true, log::Level::Error, "tolvan::download", false},
        {"bogus", false, log::Level::Info, "x", true},
        {"", false, log::Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = log::Filter::parse(c.text);
        EXPECT_EQ(f.has_value(), c.valid);
        EXPECT_EQ(f.value_or(log::Filter::info()).admits(c.level, c.target), c.admitted);
    }
}

TEST(GameBuffers, CappedPerTenant) {
    LogBuffers buffers;
    for (int k = 0; k < 10'005; ++k) buffers.game_push("vellmoor", {"t", "stdout", std::to_string(k)});
    const auto lines = buffers.game_records("vellmoor");
    ASSERT_EQ(lines.size(), 10'000u);
    EXPECT_EQ(lines.front().line, "5");
    EXPECT_TRUE(buffers.game_records("quorral").empty());
}

TEST(GameBuffers, LongLinesCappedAtEightMiBOldestFirst) {
    LogBuffers buffers;
    const std::string long_line(8 * 1024, 'x');
    for (int k = 0; k < 2'000; ++k) buffers.game_push("vellmoor", {"t", "stdout", std::to_string(k) + long_line});
    buffers.game_push("quorral", {"t", "stderr", "short"});
    const auto lines = buffers.game_records("vellmoor");
    std::size_t bytes = 0;
    for (const auto& r : lines) bytes += r.timestamp.size() + r.stream.size() + r.line.size();
    EXPECT_LE(bytes, kGameBufferBytes);
    EXPECT_GT(bytes, kGameBufferBytes - long_line.size() - 64);
    EXPECT_EQ(lines.back().line, "1999" + long_line);
    EXPECT_EQ(lines.front().line, std::to_string(2'000 - lines.size()) + long_line);
    EXPECT_EQ(buffers.game_records("quorral").size(), 1u);

    // Clearing forgets the byte count too: a full buffer's worth fits again.
    buffers.clear_game("vellmoor");
    for (int k = 0; k < 1'000; ++k) buffers.game_push("vellmoor", {"t", "stdout", long_line});
    EXPECT_EQ(buffers.game_records("vellmoor").size(), 1'000u);
}

TEST(LastSessionLogs, EachGamesFileIsReadOnceOffTheCallersThread) {
    std::map<std::string, int> reads;
    std::vector<std::function<void()>> queued;  // the tasks, run when the test says
    const auto caller = std::this_thread::get_id();
    bool read_on_caller = false;
    LastSessionLogs logs(
        [&](const std::string& tenant) {
            read_on_caller = read_on_caller || std::this_thread::get_id() == caller;
            ++reads[tenant];
            return std::vector<GameOutputRecord>{{"", "stdout", "dernière ligne de " + tenant}};
        },
        [&](std::function<void()> job) { queued.push_back(std::move(job)); });

    // The first poll starts the read and answers at once; polls while it runs start no other.
    EXPECT_TRUE(logs.lines("vellmoor").empty());
    EXPECT_TRUE(logs.lines("vellmoor").empty());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(reads.empty());
    std::thread([&] { queued[0](); }).join();
    for (int poll = 0; poll < 5; ++poll) {
        const auto lines = logs.lines("vellmoor");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].line, "dernière ligne de vellmoor");
    }
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(reads, (std::map<std::string, int>{{"vellmoor", 1}}));
    // Another game has its own read.
    EXPECT_TRUE(logs.lines("quorral").empty());
    ASSERT_EQ(queued.size(), 2u);
    std::thread([&] { queued[1](); }).join();
    EXPECT_EQ(logs.lines("quorral").at(0).line, "dernière ligne de quorral");
    EXPECT_FALSE(read_on_caller);
}

}  // namespace
}  // namespace tolvan::logs
