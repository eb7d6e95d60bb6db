// The launcher's own memory around a large install, in the real window
// against the demo backend: signed in and idle on the play page (before),
// its highest during the install (peak), 2 s after "Jouer" shows (just
// after), then every 10 s for the minutes that follow, while the update
// checker makes its passes over the installed build (its interval shortened
// by the development clock scale). The figure is the launcher process's
// private memory (Private_Clean + Private_Dirty of smaps_rollup); its WebKit
// processes are reported apart. Also the install's time, from the click on
// "Installer" to "Jouer". At each 100 ms poll of the install it also reads
// what the player sees, the progress line and the bar's value text, and
// reports those samples: how many, their percentages in order (a run of the
// same one counted once), each place where the percentage went back, the
// phases seen. With --file-rate the demo paces the build's files as a slow
// line does; with --minutes 0 the bench ends once the install has.
//
//   bench_install_memory [--files N] [--file-bytes B] [--file-rate BYTES_PER_S] [--minutes M]
//                        [--clock-scale S] [--launcher-env NAME=VALUE]...
//                        (default 50000 files of 4096 bytes, no pace, 5 minutes, scale 6;
//                         TOLVAN_LAUNCHER and TOLVAN_DEVSERVER name the binaries;
//                         --launcher-env adds to the launcher's environment only,
//                         e.g. GLIBC_TUNABLES to compare allocator settings)
//
// It runs on a display and session bus of its own (see virtual_display.hpp).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/road/demo_road.hpp"
#include "support/figure.hpp"
#include "support/process_status.hpp"
#include "support/virtual_display.hpp"

namespace {

using namespace tolvan::e2e;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using tolvan::bench::private_kib;

struct Options {
    long files = 50'000;
    long file_bytes = 4096;
    long file_rate = 0;
    double minutes = 5;
    double clock_scale = 6;
    std::vector<std::string> launcher_env;
};

constexpr const char* kUsage =
    "usage: bench_install_memory [--files N] [--file-bytes B] [--file-rate R] [--minutes M]\n"
    "                            [--clock-scale S] [--launcher-env NAME=VALUE]...\n";

// A mistyped option must end here, not start a bench of the default size.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        const bool known = arg == "--files" || arg == "--file-bytes" || arg == "--file-rate" || arg == "--minutes" ||
                           arg == "--clock-scale" || arg == "--launcher-env";
        if (!known || i + 1 >= argc) {
            std::fprintf(stderr, "bench_install_memory: %s %s\n%s", known ? "no value after" : "unknown option",
                         arg.c_str(), kUsage);
            std::exit(2);
        }
        if (arg == "--files") o.files = std::atol(argv[i + 1]);
        else if (arg == "--file-bytes") o.file_bytes = std::atol(argv[i + 1]);
        else if (arg == "--file-rate") o.file_rate = std::atol(argv[i + 1]);
        else if (arg == "--minutes") o.minutes = std::atof(argv[i + 1]);
        else if (arg == "--clock-scale") o.clock_scale = std::atof(argv[i + 1]);
        else o.launcher_env.emplace_back(argv[i + 1]);
    }
    return o;
}

fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path();
}

std::string binary(const char* variable, const fs::path& beside) {
    const char* path = std::getenv(variable);
    if (path && *path) return path;
    return fs::exists(beside) ? beside.string() : "";
}

double mib(long kib) { return std::round(static_cast<double>(kib) / 1024.0 * 10) / 10; }

void print(const std::string& figure, double value, const std::string& unit, const nlohmann::json& extra = {}) {
    tolvan::bench::print_figure("install_memory", figure, value, unit, extra);
}

bool page_true(const fs::path& socket_path, const std::string& expression) {
    return control(socket_path, "eval (" + expression + ")") == "ok true";
}

std::string button_shown(const std::string& label) {
    return "[...document.querySelectorAll('button')].some(b => !b.disabled && b.innerText.trim().startsWith(" +
           nlohmann::json(label).dump() + "))";
}

bool click(const fs::path& socket_path, const std::string& label) {
    return page_true(socket_path,
                     "(() => { const b = [...document.querySelectorAll('button')].find(b => !b.disabled && "
                     "b.innerText.trim().startsWith(" +
                         nlohmann::json(label).dump() + ")); if (b) b.click(); return !!b; })()");
}

// What the player read at one poll of the install.
struct Sample {
    double at_s = 0;  // since the click on "Installer"
    std::string line;
    std::string value_text;
};

// The phase and the percentage of a progress line ("Téléchargement… 42% ·
// 3.1 Mo/s"); none for a line without one (a retry's).
std::optional<std::pair<std::string, int>> phase_and_percent(const std::string& line) {
    const auto sign = line.find('%');
    if (sign == std::string::npos) return std::nullopt;
    auto start = sign;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
    if (start == sign || sign - start > 3) return std::nullopt;
    std::string phase = line.substr(0, start);
    while (!phase.empty() && phase.back() == ' ') phase.pop_back();
    return std::pair{phase, std::stoi(line.substr(start, sign - start))};
}

double tenths(double seconds) { return std::round(seconds * 10) / 10; }

// The samples as the figure reports them: the percentages in order, each
// run of one percentage as "N×count"; every step back with the lines on
// both sides; the phases in the order they showed, each run with its
// samples and its first and last time; the value texts that do not start
// with the line's phase and percentage, as the bar must say them.
nlohmann::json summarise(const std::vector<Sample>& samples) {
    std::string sequence;
    nlohmann::json back = nlohmann::json::array();
    nlohmann::json phases = nlohmann::json::array();
    std::size_t with_percent = 0, value_text_differs = 0;
    std::string first_difference;
    int last = -1, run = 0;
    const Sample* previous = nullptr;
    const auto close_run = [&] {
        if (run == 0) return;
        if (!sequence.empty()) sequence += ' ';
        sequence += std::to_string(last);
        if (run > 1) sequence += "×" + std::to_string(run);
    };
    for (const auto& sample : samples) {
        const auto shown = phase_and_percent(sample.line);
        if (!shown) continue;
        ++with_percent;
        const auto& [phase, percent] = *shown;
        if (percent != last) {
            close_run();
            if (previous && percent < last)
                back.push_back({{"at_s", tenths(sample.at_s)},
                                {"from", last},
                                {"to", percent},
                                {"from_line", previous->line},
                                {"to_line", sample.line}});
            last = percent;
            run = 0;
        }
        ++run;
        if (phases.empty() || phases.back()["phase"] != phase)
            phases.push_back({{"phase", phase}, {"samples", 0}, {"from_s", tenths(sample.at_s)}});
        phases.back()["samples"] = phases.back()["samples"].get<int>() + 1;
        phases.back()["to_s"] = tenths(sample.at_s);
        const auto head = sample.line.substr(0, sample.line.find('%') + 1);
        if (!sample.value_text.starts_with(head)) {
            if (value_text_differs++ == 0) first_difference = sample.line + " | " + sample.value_text;
        }
        previous = &sample;
    }
    close_run();
    nlohmann::json out;
    out["polls"] = samples.size();
    out["with_percent"] = with_percent;
    out["went_back"] = !back.empty();
    out["percent_sequence"] = sequence;
    out["steps_back"] = back;
    out["phases"] = phases;
    out["value_text_differs"] = value_text_differs;
    if (value_text_differs > 0) out["first_value_text_difference"] = first_difference;
    // The poll's own round trip to the window adds to its 100 ms pause.
    if (samples.size() > 1)
        out["mean_interval_ms"] =
            std::round((samples.back().at_s - samples.front().at_s) / static_cast<double>(samples.size() - 1) * 1000);
    if (!samples.empty()) {
        out["first"] = samples.front().line + " | " + samples.front().value_text;
        out["last"] = samples.back().line + " | " + samples.back().value_text;
    }
    return out;
}

// Whether "Jouer" shows, the progress line and the bar's value text, in one
// request: a poll stays one round trip to the window.
const std::string kPollExpression =
    "[" + button_shown("Jouer") +
    ", ((document.querySelector('[data-testid=progress-head]') || {}).textContent || ''), "
    "((document.querySelector('[role=progressbar]') || {getAttribute: () => ''}).getAttribute('aria-valuetext') "
    "|| '')]";

// The private memory of the launcher's descendants (its WebKit processes).
long web_private_kib(pid_t launcher) {
    long total = 0;
    for (const auto& [child, name] : tolvan::bench::descendants(launcher)) total += private_kib(child);
    return total;
}

int run(const Options& o) {
    const auto launcher = binary("TOLVAN_LAUNCHER", build_dir() / "tolvan-launcher");
    const auto devserver = binary("TOLVAN_DEVSERVER", build_dir() / "tools" / "devserver" / "tolvan-devserver");
    if (launcher.empty() || devserver.empty()) {
        std::fprintf(stderr, "tolvan-launcher or tolvan-devserver not found\n");
        return 1;
    }
    const fs::path dir = make_road_folder("tolvan-install-memory");
    std::vector<std::string> demo_args{"--extra-files", std::to_string(o.files), "--extra-file-bytes",
                                       std::to_string(o.file_bytes)};
    if (o.file_rate > 0) demo_args.insert(demo_args.end(), {"--file-rate", std::to_string(o.file_rate)});
    auto demo = start_demo_backend(devserver, dir / "demo", demo_args);
    int status = 1;
    const fs::path socket_path = dir / "control.sock";
    pid_t pid = -1;
    // Every step below gives up after its own bounded wait.
    do {
        if (!demo.error.empty()) {
            std::fprintf(stderr, "%s\n", demo.error.c_str());
            break;
        }
        char scale[32];
        std::snprintf(scale, sizeof scale, "%g", o.clock_scale);
        std::vector<std::string> env{"TOLVAN_DEV_BROWSER=" + demo.browser_url, "E2E_LAUNCHER=" + launcher,
                                     std::string("TOLVAN_DEV_CLOCK_SCALE=") + scale};
        env.insert(env.end(), o.launcher_env.begin(), o.launcher_env.end());
        pid = start({launcher}, road_environment(dir, socket_path, demo.api_port, env), dir / "launcher.out");
        const bool play_page = eventually([&] { return click(socket_path, "Se connecter avec Tolvan"); }, 60s) &&
                               eventually([&] { return click(socket_path, "J'accepte"); }, 45s) &&
                               eventually([&] { return page_true(socket_path, button_shown("Installer")); }, 45s);
        if (!play_page) {
            std::fprintf(stderr, "the play page did not show\n%s\n", road_logs(dir).c_str());
            break;
        }
        // Idle on the play page: its start-up work, a first pass of the
        // update checker and the demo's second friend request (20 s after
        // the sign-in, which the page shows) settle.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(45.0, 70.0 / o.clock_scale + 3)));
        const long before = private_kib(pid);
        const long web_before = web_private_kib(pid);
        print(
            "before", mib(before), "MiB",
            {{"process", "tolvan-launcher"}, {"web_processes_mib", mib(web_before)}, {"launcher_env", o.launcher_env}});

        const auto clicked = Steady::now();
        if (!click(socket_path, "Installer")) {
            std::fprintf(stderr, "no install button\n");
            break;
        }
        long peak = before;
        bool done = false, failed = false;
        std::vector<Sample> seen_samples;
        for (const auto until = clicked + 30min; !done && !failed && Steady::now() < until;) {
            const long now = private_kib(pid);
            peak = std::max(peak, now);
            const auto answer = control(socket_path, "eval " + kPollExpression);
            const double at_s = std::chrono::duration<double>(Steady::now() - clicked).count();
            if (answer && answer->starts_with("ok ")) {
                auto seen = nlohmann::json::parse(answer->substr(3), nullptr, false);
                if (seen.is_string()) seen = nlohmann::json::parse(seen.get<std::string>(), nullptr, false);
                if (seen.is_array() && seen.size() == 3 && seen[0].is_boolean() && seen[1].is_string() &&
                    seen[2].is_string()) {
                    done = seen[0].get<bool>();
                    if (!done) seen_samples.push_back({at_s, seen[1].get<std::string>(), seen[2].get<std::string>()});
                }
            }
            // A launcher gone or an install that failed (a full disk) ends the wait.
            failed = !done && (now == 0 || read_file(dir / "launcher.out").find("game_install BG task failed") !=
                                               std::string::npos);
            if (!done && !failed) std::this_thread::sleep_for(100ms);
        }
        if (!done) {
            std::fprintf(stderr, "the install did not end%s\n%s\n", failed ? "" : " within 30 minutes",
                         road_logs(dir).c_str());
            break;
        }
        const double seconds = std::chrono::duration<double>(Steady::now() - clicked).count();
        print("install_time", seconds, "s", {{"files", o.files}, {"file_bytes", o.file_bytes}});
        print("peak", mib(peak), "MiB", {{"process", "tolvan-launcher"}, {"sampled_every_ms", 100}});
        auto seen = summarise(seen_samples);
        seen["sampled_every_ms"] = 100;
        seen["file_rate"] = o.file_rate;
        seen["files"] = o.files;
        print("progress_samples", static_cast<double>(seen["with_percent"].get<std::size_t>()), "samples", seen);
        std::this_thread::sleep_for(2s);
        const long just_after = private_kib(pid);
        print("just_after", mib(just_after), "MiB",
              {{"process", "tolvan-launcher"}, {"above_before_mib", mib(just_after - before)}});

        if (o.minutes <= 0) {
            status = 0;
            break;
        }
        // The minutes after, the update checker's passes included.
        const auto after = Steady::now();
        const auto stretch = std::chrono::duration<double>(o.minutes * 60);
        long highest = 0, last = 0;
        std::vector<double> samples;
        for (auto next = after + 10s; next <= after + stretch; next += 10s) {
            std::this_thread::sleep_until(next);
            last = private_kib(pid);
            if (last == 0) break;
            highest = std::max(highest, last);
            samples.push_back(mib(last));
        }
        if (last == 0) {
            std::fprintf(stderr, "the launcher ended\n%s\n", road_logs(dir).c_str());
            break;
        }
        const double passes = o.minutes * 60 * o.clock_scale / 60;
        print("minutes_after", mib(last), "MiB",
              {{"process", "tolvan-launcher"},
               {"minutes", o.minutes},
               {"above_before_mib", mib(last - before)},
               {"highest_mib", mib(highest)},
               {"every_10_s_mib", samples},
               {"web_processes_mib", mib(web_private_kib(pid))},
               {"clock_scale", o.clock_scale},
               {"update_checker_passes_about", std::round(passes)}});
        status = 0;
    } while (false);
    if (pid > 0) kill_and_reap(pid);
    if (demo.pid > 0) kill_and_reap(demo.pid);
    for (const pid_t left : processes_with_env("E2E_DIR=" + dir.string())) ::kill(left, SIGKILL);
    keep_or_remove_road_folder(dir, status != 0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (!tolvan::bench::ensure_display(argc, argv)) return 1;
    return run(parse(argc, argv));
}
