// Game output forwarding alone: lines per second through the forwarder (pipe
// read, decoding, session log, rings, tenant buffer) with the events dropped
// instead of reaching a window, the forwarder's own ceiling, and the peak
// memory while a game writes a long run without any line end. The path through
// the real window and page is bench_launch_window.
// One JSON line per figure on standard output.
//
//   bench_launch_output [lines=500000] [no_newline_mib=256]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/log.hpp"
#include "runtime/launch/output_forwarding.hpp"

namespace fs = std::filesystem;
using namespace tolvan;
using Seconds = std::chrono::duration<double>;

namespace {

void print(const std::string& name, double value, const char* unit) {
    nlohmann::ordered_json j;
    j["bench"] = "launch_output";
    j["figure"] = name;
    j["value"] = value;
    j["unit"] = unit;
    std::puts(j.dump().c_str());
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Feeds `total` bytes made by `chunk` into a pipe from another thread and
// forwards them; returns the seconds taken.
double run(const std::string& chunk, std::size_t repeats, runtime::launch::JvmOutputContext& context,
           logs::SessionLogWriter* writer) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    std::thread feeder([&] {
        for (std::size_t i = 0; i < repeats; ++i) {
            std::size_t done = 0;
            while (done < chunk.size()) {
                const auto n = ::write(fds[1], chunk.data() + done, chunk.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::close(fds[1]);
    });
    auto reader = platform::make_fd_reader(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    runtime::launch::forward_stream(*reader, runtime::launch::Stream::Stdout, context, writer);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    feeder.join();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
    const std::size_t no_newline_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    log::install(*log::Filter::parse("error"), {});

    char pattern[] = "/tmp/tolvan-bench-launch-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    NullEventSink events;
    SystemClock clock;
    auto buffers = std::make_shared<logs::LogBuffers>();
    runtime::launch::JvmOutputContext context(events, clock, "bench", buffers);

    {
        auto writer = logs::session_log_open(dir);
        const std::string line = "[12:00:00] [Client thread/INFO]: Loaded 1234 textures — état normal, ça tourne\n";
        // 64 lines a write, as a game's buffered console writes them: one
        // write a line would measure the writer's system calls, not the forwarder.
        std::string block;
        for (int k = 0; k < 64; ++k) block += line;
        const double seconds = run(block, lines / 64, context, writer.get());
        lines = lines / 64 * 64;
        print("forwarder_alone_lines_per_second", static_cast<double>(lines) / seconds, "lines/s");
        print("forwarder_alone_throughput", static_cast<double>(lines * line.size()) / seconds / (1024.0 * 1024.0),
              "MiB/s");
    }
    {
        const long before = peak_rss_kib();
        const std::string run_of_x(1 << 20, 'x');
        const double seconds = run(run_of_x, no_newline_mib, context, nullptr);
        print("no_newline_throughput", static_cast<double>(no_newline_mib) / seconds, "MiB/s");
        print("no_newline_peak_rss_growth", static_cast<double>(peak_rss_kib() - before) / 1024.0, "MiB");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
