// Start-up of the launcher window: time from process start to the sign-in
// screen laid out in the web view, and to the sign-in card painted (a
// screenshot of the window shows more than its background colour), then the
// private (USS), proportional (PSS) and resident memory of the launcher
// process and, apart, of its WebKit child processes
// once idle on that screen and, signed in to the demo backend, once idle on
// the main screen (the play page). One JSON line per figure and run. After
// each run of the launcher, a bare GTK + WebKitGTK window painting a static
// card (startup_bare_window) is timed the same way; the last line is the
// launcher's median time to the card against the bare window's, in one run.
// Each run also says where the launcher's time went (`launcher_phases`):
// its first log line and the loop's start from its log, the page's
// navigation, scripts done and first paint from the page's own timings;
// and the bare window's navigation and first paint (`bare_window_phases`).
//
//   bench_startup [runs]     (default 5; TOLVAN_LAUNCHER and TOLVAN_DEVSERVER
//                             name the binaries, else found in the build folder)
//
// It runs on a display and session bus of its own (see virtual_display.hpp).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include <X11/Xlib.h>

#include <nlohmann/json.hpp>

#include "e2e/road/demo_road.hpp"
#include "e2e/window_pixels.hpp"
#include "support/figure.hpp"
#include "support/process_status.hpp"
#include "support/virtual_display.hpp"

namespace {

using namespace tolvan::e2e;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

void print(const std::string& figure, double value, const std::string& unit, const nlohmann::json& extra = {}) {
    tolvan::bench::print_figure("startup", figure, value, unit, extra);
}

fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path();
}

std::string launcher() {
    const char* path = std::getenv("TOLVAN_LAUNCHER");
    if (path && *path) return path;
    const auto beside = build_dir() / "tolvan-launcher";
    return fs::exists(beside) ? beside.string() : "tolvan-launcher";
}

std::string bare_window() {
    std::error_code ec;
    return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "startup_bare_window").string();
}

std::string devserver() {
    const char* path = std::getenv("TOLVAN_DEVSERVER");
    if (path && *path) return path;
    const auto beside = build_dir() / "tools" / "devserver" / "tolvan-devserver";
    return fs::exists(beside) ? beside.string() : "";
}

using tolvan::bench::descendants;
using Memory = tolvan::bench::ProcessMemory;
const auto memory_of = tolvan::bench::process_memory;

// Whether a GL driver (a Mesa *_dri.so, with its compiler library) is loaded
// in the process: the launcher's window draws nothing with GL itself.
bool maps_gl_driver(pid_t pid) {
    const std::string maps = read_file(fs::path("/proc") / std::to_string(pid) / "maps");
    return maps.find("_dri.so") != std::string::npos || maps.find("libLLVM") != std::string::npos;
}

void print_memory(pid_t pid, int run, const std::string& screen) {
    const auto mib = [](long kb) { return std::round(static_cast<double>(kb) / 1024.0 * 100) / 100; };
    const Memory own = memory_of(pid);
    print("launcher_uss", static_cast<double>(own.uss) / 1024.0, "MiB",
          {{"run", run},
           {"screen", screen},
           {"pss_mib", mib(own.pss)},
           {"rss_mib", mib(own.rss)},
           {"gl_driver_loaded", maps_gl_driver(pid)}});
    Memory web;
    std::map<std::string, Memory> by_name;
    for (const auto& [child, name] : descendants(pid)) {
        const Memory m = memory_of(child);
        web += m;
        by_name[name] += m;
    }
    nlohmann::json parts = nlohmann::json::object();
    for (const auto& [name, m] : by_name)
        parts[name] = {{"uss_mib", mib(m.uss)}, {"pss_mib", mib(m.pss)}, {"rss_mib", mib(m.rss)}};
    print(
        "webview_processes_uss", static_cast<double>(web.uss) / 1024.0, "MiB",
        {{"run", run}, {"screen", screen}, {"pss_mib", mib(web.pss)}, {"rss_mib", mib(web.rss)}, {"processes", parts}});
}

bool page_true(const fs::path& socket_path, const std::string& expression) {
    return control(socket_path, "eval (" + expression + ")") == "ok true";
}

bool click(const fs::path& socket_path, const std::string& label) {
    const std::string text = nlohmann::json(label).dump();
    return page_true(socket_path,
                     "(() => { const b = [...document.querySelectorAll('button')].find(b => !b.disabled && "
                     "b.innerText.trim().startsWith(" +
                         text + ")); if (b) b.click(); return !!b; })()");
}

// The bare window's phases: its line "page-timings {origin, paint}" read as
// the navigation start and first paint since `started`.
std::map<std::string, std::vector<double>> g_bare_phases;

std::optional<nlohmann::json> bare_page_timings(const std::string& output,
                                                std::chrono::system_clock::time_point started) {
    const std::string tag = "page-timings ";
    const auto at = output.find(tag);
    if (at == std::string::npos) return std::nullopt;
    const auto end = output.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    const auto page = nlohmann::json::parse(output.substr(at + tag.size(), end - at - tag.size()), nullptr, false);
    if (!page.is_object() || !page["origin"].is_number() || !page["paint"].is_number()) return std::nullopt;
    const double navigation =
        page["origin"].get<double>() - std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
    return nlohmann::json{{"navigation_ms", std::round(navigation)},
                          {"first_paint_ms", std::round(navigation + page["paint"].get<double>())}};
}

// Time from process start to the bare window's card on screen; nothing when
// it never showed within 60 s.
std::optional<double> bare_once(int run) {
    const auto started = Steady::now();
    const auto started_wall = std::chrono::system_clock::now();
    char tmpl[] = "/tmp/tolvan-startup-bare-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    for (const char* sub : {"data", "config", "cache", "run", "home"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const std::vector<std::string> env{"XDG_DATA_HOME=" + (dir / "data").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                       "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                       "XDG_RUNTIME_DIR=" + (dir / "run").string(), "HOME=" + (dir / "home").string()};
    const pid_t pid = start({bare_window()}, env, dir / "bare.out");
    std::optional<double> painted;
    Display* display = open_test_display();
    const auto deadline = started + 60s;
    while (pid > 0 && display && !painted && Steady::now() < deadline) {
        if (window_shows_content(display))
            painted = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
        else std::this_thread::sleep_for(10ms);
    }
    if (display) XCloseDisplay(display);
    // Its page's own timings, printed once it painted.
    std::optional<nlohmann::json> timings;
    for (const auto until = Steady::now() + 2s; painted && !timings && Steady::now() < until;
         std::this_thread::sleep_for(10ms))
        timings = bare_page_timings(read_file(dir / "bare.out"), started_wall);
    if (pid > 0) kill_and_reap(pid);
    if (painted) print("bare_window_card_painted", *painted, "ms", {{"run", run}});
    if (timings) {
        for (const auto& [name, value] : timings->items())
            if (value.is_number()) g_bare_phases[name].push_back(value.get<double>());
        (*timings)["run"] = run;
        print("bare_window_phases", *painted, "ms", *timings);
    } else
        std::fprintf(stderr, "run %d: the bare window never showed its card\n%s\n", run,
                     read_file(dir / "bare.out").c_str());
    fs::remove_all(dir);
    return painted;
}

// Milliseconds from `started` to the time stamp opening the first log line
// holding `text` ("2026-12-19T19:40:25.124676Z  INFO ..."), if there is one.
std::optional<double> logged_at(const std::string& log, const std::string& text,
                                std::chrono::system_clock::time_point started) {
    const auto at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const auto line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm tm{};
    double seconds = 0;
    if (std::sscanf(log.c_str() + line, "%4d-%2d-%2dT%2d:%2d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &seconds) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const double epoch_ms = static_cast<double>(::timegm(&tm)) * 1000.0 + seconds * 1000.0;
    return epoch_ms - std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
}

// The page's navigation start (since `started`), its scripts done
// (DOMContentLoaded waits for the module scripts) and first paint, from the
// page's own performance timings.
std::optional<nlohmann::json> page_timings(const fs::path& socket_path, std::chrono::system_clock::time_point started) {
    const auto reply = control(socket_path,
                               "eval (JSON.stringify((() => { const n = performance.getEntriesByType('navigation')[0]; "
                               "const p = performance.getEntriesByType('paint').find(e => e.name === "
                               "'first-contentful-paint'); return {origin: performance.timeOrigin, scripts: n ? "
                               "n.domContentLoadedEventEnd : null, paint: p ? p.startTime : null}; })()))");
    if (!reply || !reply->starts_with("ok ")) return std::nullopt;
    const auto text = nlohmann::json::parse(reply->substr(3), nullptr, false);
    if (!text.is_string()) return std::nullopt;
    const auto page = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
    if (!page.is_object() || !page["origin"].is_number()) return std::nullopt;
    const double navigation =
        page["origin"].get<double>() - std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
    const auto since = [&](const nlohmann::json& v) -> nlohmann::json {
        return v.is_number() ? nlohmann::json(std::round(navigation + v.get<double>())) : nlohmann::json();
    };
    return nlohmann::json{{"navigation_ms", std::round(navigation)},
                          {"scripts_done_ms", since(page["scripts"])},
                          {"first_paint_ms", since(page["paint"])}};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The launcher's times to the sign-in card, one per run, and its phases.
std::vector<double> g_launcher_painted;
std::map<std::string, std::vector<double>> g_launcher_phases;

bool run_once(int run, const DemoBackend* demo) {
    char tmpl[] = "/tmp/tolvan-startup-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    for (const char* sub : {"data", "config", "cache", "run", "home"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path socket_path = dir / "control.sock";
    std::vector<std::string> env{"XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                 "HOME=" + (dir / "home").string(),
                                 "TOLVAN_DEV_CONTROL=" + socket_path.string(),
                                 "NO_COLOR=1"};
    if (demo) {
        write_fake_xdg_open(dir);
        const char* path = std::getenv("PATH");
        env.insert(env.end(),
                   {"PATH=" + (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                    "TOLVAN_DEV_BACKEND=127.0.0.1:" + demo->api_port, "TOLVAN_DEV_BROWSER=" + demo->browser_url,
                    "E2E_DIR=" + dir.string(), "E2E_LAUNCHER=" + launcher(), "no_proxy=*", "NO_PROXY=*"});
    }

    const auto started = Steady::now();
    const auto started_wall = std::chrono::system_clock::now();
    const pid_t pid = start({launcher()}, env, dir / "launcher.out");
    bool ok = pid > 0;
    const std::string probe =
        "eval (document.readyState === 'complete' && document.body.innerText.includes('Se connecter avec Tolvan'))";
    std::optional<Steady::time_point> socket_up, laid_out, painted;
    Display* display = open_test_display();
    const auto deadline = started + 60s;
    while (ok && !(laid_out && painted) && Steady::now() < deadline) {
        if (!painted && display && window_shows_content(display)) painted = Steady::now();
        if (!laid_out) {
            const auto reply = control(socket_path, probe);
            if (reply && !socket_up) socket_up = Steady::now();
            if (reply == "ok true") laid_out = Steady::now();
        }
        std::this_thread::sleep_for(10ms);
    }
    // What the screen held at the end, read only for a run that failed.
    std::string seen = display ? "no window of the launcher's size" : "no display connection";
    if (display && !(laid_out && painted))
        if (const auto window = launcher_window(display))
            seen = "a window of " + std::to_string(window->width) + "x" + std::to_string(window->height) +
                   (window_shows_content(display) ? " with content" : " showing its background only");
    if (display) XCloseDisplay(display);
    // The card on screen counts only once the page holds the sign-in screen.
    if (painted && laid_out && *painted < *laid_out) painted = laid_out;
    if (!laid_out) painted.reset();
    if (!painted) {
        std::fprintf(stderr,
                     "run %d: the sign-in screen did not show within 60 s (page laid out: %s; screen: %s)\n%s\n", run,
                     laid_out ? "yes" : "no", seen.c_str(), read_file(dir / "launcher.out").c_str());
        ok = false;
    }
    if (ok) {
        const auto ms = [&](Steady::time_point t) {
            return std::chrono::duration<double, std::milli>(t - started).count();
        };
        print("control_socket_ready", ms(*socket_up), "ms", {{"run", run}});
        print("front_end_laid_out", ms(*laid_out), "ms", {{"run", run}, {"screen", "sign-in"}});
        g_launcher_painted.push_back(ms(*painted));
        print("sign_in_card_painted", ms(*painted), "ms",
              {{"run", run}, {"screen", "sign-in"}, {"seen_by", "screenshot of the window against its background"}});
        const std::string log = read_file(dir / "launcher.out");
        nlohmann::json phases = page_timings(socket_path, started_wall).value_or(nlohmann::json::object());
        phases["run"] = run;
        if (const auto first = logged_at(log, "Tolvan Launcher starting", started_wall))
            phases["first_log_line_ms"] = std::round(*first);
        if (const auto ready = logged_at(log, "shell ready", started_wall))
            phases["loop_ready_ms"] = std::round(*ready);
        for (const auto& [name, value] : phases.items())
            if (name != "run" && value.is_number()) g_launcher_phases[name].push_back(value.get<double>());
        print("launcher_phases", ms(*painted), "ms", phases);
        // Idle: let the page's start-up work settle before reading memory.
        std::this_thread::sleep_for(3s);
        print_memory(pid, run, "sign-in");
    }
    if (ok && demo) {
        // Sign in through the stand-in browser, accept the terms, reach the play page.
        const bool main_screen = click(socket_path, "Se connecter avec Tolvan") &&
                                 eventually([&] { return click(socket_path, "J'accepte"); }, 30s) &&
                                 eventually(
                                     [&] {
                                         return page_true(socket_path,
                                                          "[...document.querySelectorAll('button')]"
                                                          ".some(b => b.innerText.trim().startsWith('Installer'))");
                                     },
                                     30s);
        if (main_screen) {
            std::this_thread::sleep_for(3s);
            print_memory(pid, run, "main");
        } else {
            std::fprintf(stderr, "run %d: the main screen did not show after the sign-in\n", run);
            ok = false;
        }
    }
    kill_and_reap(pid);
    for (const pid_t left : processes_with_env("E2E_DIR=" + dir.string())) ::kill(left, SIGKILL);
    fs::remove_all(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (!tolvan::bench::ensure_display(argc, argv)) return 1;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // One demo backend serves every run; without it only the sign-in screen is measured.
    std::optional<DemoBackend> demo;
    char tmpl[] = "/tmp/tolvan-startup-demo-XXXXXX";
    const fs::path demo_dir = ::mkdtemp(tmpl);
    if (const auto server = devserver(); !server.empty()) {
        demo = start_demo_backend(server, demo_dir / "demo");
        if (!demo->error.empty()) {
            std::fprintf(stderr, "%s\n", demo->error.c_str());
            kill_and_reap(demo->pid);
            demo.reset();
        }
    }
    bool ok = true;
    std::vector<double> bare;
    for (int run = 1; run <= runs; ++run) {
        ok = run_once(run, demo ? &*demo : nullptr) && ok;
        if (const auto painted = bare_once(run)) bare.push_back(*painted);
        else ok = false;
    }
    if (!g_launcher_painted.empty() && !bare.empty()) {
        const double launcher_ms = median(g_launcher_painted), bare_ms = median(bare);
        print("sign_in_card_against_bare_window", launcher_ms / bare_ms, "ratio",
              {{"launcher_median_ms", std::round(launcher_ms)},
               {"bare_window_median_ms", std::round(bare_ms)},
               {"runs", runs},
               {"goal", 1.3}});
        nlohmann::json phases = nlohmann::json::object();
        for (const auto& [name, values] : g_launcher_phases) phases[name] = std::round(median(values));
        phases["runs"] = runs;
        print("launcher_phases_median", launcher_ms, "ms", phases);
        nlohmann::json bare_phases = nlohmann::json::object();
        for (const auto& [name, values] : g_bare_phases) bare_phases[name] = std::round(median(values));
        bare_phases["runs"] = runs;
        print("bare_window_phases_median", bare_ms, "ms", bare_phases);
    }
    if (demo) kill_and_reap(demo->pid);
    fs::remove_all(demo_dir);
    return ok ? 0 : 1;
}
