// What a log line costs the thread that writes it, under an install's load:
// 24 download threads each logging the per-file INFO line through the
// pipeline a release installs (console, the daily file, the ring), with
// standard output a pipe that another thread reads, as under `make run`.
// Figures: the time one record takes its thread (the threads' wall time over
// the records each wrote; on a busy machine mostly time spent waiting for a
// core), the processor time it costs its thread, how often a thread that
// logs had to wait (voluntary context switches), and the records the console
// and the file dropped.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/logging_setup.hpp"
#include "support/figure.hpp"
#include "support/work_folder.hpp"

namespace {

constexpr int kThreads = 24;
constexpr int kRecordsPerThread = 2'000;

double thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The times this thread gave up its core to wait (a lock, a full pipe).
long thread_waits() {
    std::ifstream in("/proc/thread-self/status");
    for (std::string key; in >> key;) {
        if (key != "voluntary_ctxt_switches:") continue;
        long value = 0;
        in >> value;
        return value;
    }
    return 0;
}

}  // namespace

int main() {
    using namespace tolvan;
    const auto folder = bench::work_folder("logging");
    ::unsetenv("TOLVAN_LOG");
    ::setenv("NO_COLOR", "1", 1);

    // Standard output becomes a pipe read by a thread of ours; the figures
    // go to the original one.
    std::fflush(stdout);
    const int figures = ::dup(STDOUT_FILENO);
    int ends[2];
    if (figures < 0 || ::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) return 1;
    ::close(ends[1]);
    std::size_t console_bytes = 0;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;)
            if (n > 0) console_bytes += static_cast<std::size_t>(n);
            else if (errno != EINTR) break;
    });

    const auto logging = logs::init_logging(folder / "logs");
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long> cpu_ns{0};
    std::atomic<long> waits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &cpu_ns, &waits] {
            const double cpu_before = thread_cpu_us();
            const long waits_before = thread_waits();
            for (int k = 0; k < kRecordsPerThread; ++k) {
                const std::string url =
                    "https://cdn.tolvan.test/objects/" + std::to_string(t) + "/" + std::to_string(k);
                log::info("tolvan_launcher_lib::download", "downloader fetch",
                          {{"url", url}, {"has_dl_token", true}, {"has_bearer", false}});
            }
            waits += thread_waits() - waits_before;
            cpu_ns += static_cast<long>((thread_cpu_us() - cpu_before) * 1e3);
        });
    }
    for (auto& th : threads) th.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    (void)logging.console->flush_for(std::chrono::seconds(30));
    if (logging.file) logging.file->shutdown();
    const std::size_t console_dropped = logging.console->dropped();
    const std::size_t file_dropped = logging.file ? logging.file->dropped() : 0;
    log::install(log::Filter::info(), {});

    std::fflush(stdout);
    ::dup2(figures, STDOUT_FILENO);
    ::close(figures);
    reader.join();

    const double per_record_us =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(kRecordsPerThread);
    const nlohmann::json extra = {
        {"threads", kThreads}, {"records_per_thread", kRecordsPerThread}, {"console_bytes", console_bytes}};
    bench::print_figure("logging", "info_record_per_thread", per_record_us, "us", extra);
    const double records = static_cast<double>(kThreads) * kRecordsPerThread;
    bench::print_figure("logging", "info_record_cpu", static_cast<double>(cpu_ns.load()) / 1e3 / records, "us", extra);
    bench::print_figure("logging", "info_record_waits", static_cast<double>(waits.load()) / records, "waits", extra);
    bench::print_figure("logging", "console_dropped", static_cast<double>(console_dropped), "records", extra);
    bench::print_figure("logging", "file_dropped", static_cast<double>(file_dropped), "records", extra);
    return 0;
}
