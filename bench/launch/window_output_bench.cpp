// Game output through the real window: a "game" writes lines into a pipe, the
// forwarder reads them (session log, rings, tenant buffer, `game-log` events)
// and the GTK shell delivers them to a listener in the embedded front end's
// page, exactly as during play. Measured in the same run:
//   - lines per second counted by the page's listener, and lines left out of
//     its live feed (counted by the notice lines);
//   - whether the game was ever blocked on a full pipe (writes are
//     non-blocking; a full pipe is counted, then waited for), and the most
//     output that waited in the launcher's memory for the line handler;
//   - the window's answer time to a command during the flood (a plug-in
//     command invoked from the page, and a script evaluated from outside);
//   - memory: the launcher's peak resident size and the web process's resident size.
// Three floods into a page that has finished starting: one paced at the target
// rate (the first of the process), the same again, one as fast as the game can write.
// The target is a chatty game whose every line still reaches the page.
//
//   bench_launch_window [lines=250000] [paced_lines_per_second=25000]
//
// Without a display it starts itself again on a display and bus of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "runtime/launch/output_forwarding.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/web_renderer.hpp"
#include "support/figure.hpp"
#include "support/process_status.hpp"
#include "support/virtual_display.hpp"

namespace fs = std::filesystem;
using namespace tolvan;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

using bench::status_kib;

void print(const std::string& run, const std::string& figure, double value, const char* unit) {
    nlohmann::ordered_json j;
    j["bench"] = "launch_window";
    j["run"] = run;
    j["figure"] = figure;
    j["value"] = std::round(value * 100) / 100;
    j["unit"] = unit;
    j["load_average"] = tolvan::bench::load_average();
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// One request on the window's development control socket; answers its reply line.
std::string control(const fs::path& socket_path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return {};
    }
    const std::string line = request + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
}

nlohmann::json page_value(const fs::path& socket_path, const std::string& expression) {
    // One request is one line.
    std::string script = expression;
    std::replace(script.begin(), script.end(), '\n', ' ');
    const auto reply = control(socket_path, "eval " + script);
    if (!reply.starts_with("ok ")) return nullptr;
    return nlohmann::json::parse(reply.substr(3), nullptr, false);
}

// This process's web processes (children named WebKitWebProces...).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || status_kib(pid, "PPid:") != self) continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Their resident size; the list is read once per flood, not at every sample,
// so that measuring takes little from the processor the flood needs.
long web_process_rss_kib(const std::vector<pid_t>& pids) {
    long total = 0;
    for (const pid_t pid : pids) total += status_kib(pid, "VmRSS:");
    return total;
}

// The page's side: counts `game-log` lines and the lines its notices say were
// left out; `__benchPing` times one command invoked through the bridge.
constexpr const char* kPageProbe = R"JS((() => {
  const fresh = !window.__bench;
  window.__bench = { lines: 0, unshown: 0, notices: 0, pings: [] };
  if (!fresh) return true;
  window.__TOLVAN__.listen("game-log", (e) => {
    const line = e.payload.line;
    const m = line.charCodeAt(0) === 0x2026 && /^\u2026 (\d+) lignes non affich\u00e9es$/.exec(line);
    if (m) { window.__bench.unshown += Number(m[1]); window.__bench.notices++; }
    else window.__bench.lines++;
  });
  window.__benchPing = () => {
    const start = performance.now();
    window.__TOLVAN__.invoke("plugin:os|platform").then(() => window.__bench.pings.push(performance.now() - start));
    return true;
  };
  return true;
})())JS";

struct GameWriter {
    std::atomic<std::uint64_t> full_pipe_waits{0};
    std::atomic<double> blocked_ms{0};
};

// Writes `lines` lines into `fd` (non-blocking), `paced` lines per second at
// most (0: as fast as it can).
void write_game_output(int fd, std::size_t lines, double paced, GameWriter& writer) {
    const std::string line = "[12:00:00] [Render thread/INFO]: Loaded 1234 textures — état normal, ça tourne\n";
    constexpr std::size_t kPerChunk = 64;
    std::string chunk;
    for (std::size_t k = 0; k < kPerChunk; ++k) chunk += line;
    const auto start = Steady::now();
    double blocked = 0;
    for (std::size_t sent = 0; sent < lines;) {
        const std::size_t count = std::min(kPerChunk, lines - sent);
        std::string_view rest(chunk.data(), count * line.size());
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                // The pipe is full: the game would be blocked here.
                writer.full_pipe_waits.fetch_add(1);
                const auto waited = Steady::now();
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                blocked += ms_since(waited);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            writer.blocked_ms.store(blocked);
            return;
        }
        sent += count;
        if (paced > 0) {
            const auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / paced);
            std::this_thread::sleep_until(std::chrono::time_point_cast<Steady::duration>(due));
        }
    }
    writer.blocked_ms.store(blocked);
}

void flood(const std::string& run, shell::Shell& shell, const fs::path& socket_path, const fs::path& dir,
           std::size_t lines, double paced) {
    if (!page_value(socket_path, kPageProbe).is_boolean()) {
        std::fprintf(stderr, "page probe failed\n");
        return;
    }
    const long rss_before = status_kib(::getpid(), "VmRSS:");
    SystemClock clock;
    auto buffers = std::make_shared<logs::LogBuffers>();
    runtime::launch::JvmOutputContext context(shell, clock, "bench", buffers);
    auto session_log = logs::session_log_open(dir);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    platform::widen_output_pipe(fds[0]);  // as the launcher's game pipes
    GameWriter writer;
    const auto start = Steady::now();
    std::thread game([&] {
        write_game_output(fds[1], lines, paced, writer);
        ::close(fds[1]);
    });
    std::atomic<bool> drained{false};
    runtime::launch::ForwardStats reading;
    std::thread forwarder([&] {
        auto reader = platform::make_fd_reader(fds[0]);
        runtime::launch::forward_stream(*reader, runtime::launch::Stream::Stdout, context, session_log.get(), &reading);
        drained.store(true);
    });

    // During the flood: a command from the page and a script from outside
    // every 20 ms, until the page has seen every line.
    std::vector<double> evals;
    double received = 0, unshown = 0, notices = 0;
    double game_ms = 0;
    bool counted_game = false;
    long web_peak = 0;
    const auto web = web_processes();
    const auto deadline = start + 120s;
    for (;;) {
        const auto asked = Steady::now();
        const auto state = page_value(socket_path, "(window.__benchPing(), window.__bench)");
        evals.push_back(ms_since(asked));
        if (!counted_game && drained.load()) {
            game_ms = ms_since(start);
            counted_game = true;
        }
        web_peak = std::max(web_peak, web_process_rss_kib(web));
        if (state.is_object()) {
            received = state["lines"].get<double>();
            unshown = state["unshown"].get<double>();
            notices = state["notices"].get<double>();
            if (received + unshown >= static_cast<double>(lines)) break;
        }
        if (Steady::now() > deadline) {
            std::fprintf(stderr, "the page did not account for every line in time\n");
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const double page_ms = ms_since(start);
    game.join();
    forwarder.join();
    // Let the last pings come back, then read their times.
    std::this_thread::sleep_for(100ms);
    auto pings = page_value(socket_path, "window.__bench.pings").get<std::vector<double>>();
    std::sort(pings.begin(), pings.end());
    std::sort(evals.begin(), evals.end());
    auto p95 = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() * 95 / 100]; };
    auto p99 = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() * 99 / 100]; };

    print(run, "game_lines_written", static_cast<double>(lines), "lines");
    print(run, "game_lines_per_second", static_cast<double>(lines) / (game_ms / 1000), "lines/s");
    if (paced > 0) {
        // As fast as it can, a writer always outruns its reader: only a paced game tells.
        print(run, "game_blocked", writer.full_pipe_waits.load() > 0 ? 1 : 0, "bool");
        print(run, "game_blocked_time", writer.blocked_ms.load(), "ms");
    }
    // What waited in the launcher's memory for the line handler, and how often
    // the handler's lag made the pipe's reader wait.
    print(run, "reader_peak_backlog", static_cast<double>(reading.peak_waiting.load()) / 1024, "KiB");
    print(run, "reader_full_waits", static_cast<double>(reading.full_waits.load()), "waits");
    print(run, "page_lines_received", received, "lines");
    print(run, "page_lines_per_second", received / (page_ms / 1000), "lines/s");
    print(run, "page_lines_not_shown", unshown, "lines");
    print(run, "page_notice_lines", notices, "lines");
    print(run, "buffer_lines_kept", static_cast<double>(buffers->game_records("bench").size()), "lines");
    print(run, "command_answer_p95", p95(pings), "ms");
    print(run, "command_answer_p99", p99(pings), "ms");
    print(run, "command_answer_max", pings.empty() ? 0 : pings.back(), "ms");
    print(run, "command_answers", static_cast<double>(pings.size()), "answers");
    print(run, "eval_answer_p95", p95(evals), "ms");
    print(run, "eval_answer_p99", p99(evals), "ms");
    print(run, "eval_answer_max", evals.empty() ? 0 : evals.back(), "ms");
    print(run, "launcher_rss_before", static_cast<double>(rss_before) / 1024, "MiB");
    print(run, "launcher_rss_after", static_cast<double>(status_kib(::getpid(), "VmRSS:")) / 1024, "MiB");
    print(run, "launcher_peak_rss", static_cast<double>(status_kib(::getpid(), "VmHWM:")) / 1024, "MiB");
    print(run, "web_process_peak_rss", static_cast<double>(web_peak) / 1024, "MiB");
}

}  // namespace

int main(int argc, char** argv) {
    if (!tolvan::bench::ensure_display(argc, argv)) return 1;
    // As the launcher does first thing.
    if (shell::choose_web_renderer()) shell::keep_gl_drivers_out_of_window_process();
    const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250'000;
    const double paced = argc > 2 ? std::strtod(argv[2], nullptr) : 25'000;
    log::install(*log::Filter::parse("error"), {});

    char pattern[] = "/tmp/tolvan-bench-window-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path socket_path = dir / "control.sock";
    ::setenv("TOLVAN_DEV_CONTROL", socket_path.c_str(), 1);
    for (const char* sub : {"data", "config", "cache"}) fs::create_directories(dir / sub);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

    auto created = shell::GtkShell::create({dir / "data", nullptr});
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().display().c_str());
        return 1;
    }
    auto& window = **created;
    std::thread driver;
    window.set_run_event_handler([&](shell::RunEvent event, std::optional<int>) {
        if (event != shell::RunEvent::Ready) return;
        driver = std::thread([&] {
            window.post([&] { (void)window.show_window(); });
            // A game starts from a page that has finished starting: the first
            // flood waits for the sign-in screen (this window has no session to
            // restore). Floods into a page still starting lost several times
            // more lines from its live feed than the same flood a moment later.
            const auto deadline = Steady::now() + 30s;
            while (page_value(socket_path,
                              "document.readyState === 'complete' && "
                              "document.body.innerText.includes('Se connecter avec Tolvan')") != true) {
                if (Steady::now() > deadline) {
                    std::fprintf(stderr, "the page never came up\n");
                    window.exit(1);
                    return;
                }
                std::this_thread::sleep_for(50ms);
            }
            flood("paced", window, socket_path, dir, lines, paced);
            flood("paced_again", window, socket_path, dir, lines, paced);
            flood("unpaced", window, socket_path, dir, lines, 0);
            window.exit(0);
        });
    });
    const int code = window.run();
    if (driver.joinable()) driver.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}
