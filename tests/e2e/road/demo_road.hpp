#pragma once

// What the road tests and the start-up benchmark share: the road folder and
// the launcher's environment in it, the stand-in browser, the demo backend's
// start and the processes a run leaves behind.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/shell/process_helpers.hpp"

namespace tolvan::e2e {

inline std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Command lines of the live processes, by pid.
inline std::vector<std::pair<pid_t, std::string>> processes() {
    std::vector<std::pair<pid_t, std::string>> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string cmdline = read_file(fs::path("/proc") / entry->d_name / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (!cmdline.empty()) out.emplace_back(pid, std::move(cmdline));
    }
    ::closedir(proc);
    return out;
}

// The live processes whose environment holds `entry` exactly.
inline std::vector<pid_t> processes_with_env(const std::string& entry) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        const std::string environ_text = read_file(fs::path("/proc") / e->d_name / "environ");
        std::size_t start = 0;
        while (start < environ_text.size()) {
            const auto end = environ_text.find('\0', start);
            if (environ_text.compare(start, (end == std::string::npos ? environ_text.size() : end) - start, entry) ==
                0) {
                out.push_back(pid);
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    ::closedir(proc);
    return out;
}

// The stand-in browser: fetches the demo's one-click authorization page over
// plain http, follows its "Continuer" link's target (the tolvan:// callback)
// by handing it to a second launcher, as a desktop would.
constexpr const char* kFakeXdgOpen = R"sh(#!/bin/sh
set -u
echo "$1" >> "$E2E_DIR/xdg-open.log"
page=$(curl --silent --show-error --noproxy '*' --max-time 10 "$1") || exit 1
link=$(printf '%s' "$page" | sed -n 's/.*id="continuer" href="\([^"]*\)".*/\1/p' | sed 's/&amp;/\&/g')
[ -n "$link" ] || { echo "no link in the authorization page" >> "$E2E_DIR/xdg-open.log"; exit 1; }
echo "callback ${link%%\?*}" >> "$E2E_DIR/xdg-open.log"
exec "$E2E_LAUNCHER" "$link" >> "$E2E_DIR/second-instance.out" 2>&1
)sh";

// Writes the stand-in browser as <dir>/bin/xdg-open; put <dir>/bin first on
// PATH and give the launcher E2E_DIR=<dir> and E2E_LAUNCHER=<its path>.
inline void write_fake_xdg_open(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    const fs::path opener = dir / "bin" / "xdg-open";
    std::ofstream(opener) << kFakeXdgOpen;
    fs::permissions(opener, fs::perms::owner_all);
}

// A road test's private folder (`prefix` + a random suffix under /tmp): the
// launcher's data, config, cache, runtime and home folders, the demo's data
// and the stand-in browser in bin/.
inline fs::path make_road_folder(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl.data());
    for (const char* sub : {"data", "config", "cache", "run", "home", "bin", "demo"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    write_fake_xdg_open(dir);
    return dir;
}

// What the launcher of a road test runs with, added to the test's own
// environment: every XDG folder and HOME in the road folder `dir`, its bin/
// (the stand-in browser) first on PATH, the development control socket, the
// demo backend at `api_port`, E2E_DIR (so the end of the test finds whatever
// the run started) and no proxy; then `extra`.
inline std::vector<std::string> road_environment(const fs::path& dir, const fs::path& control_socket,
                                                 const std::string& api_port,
                                                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                 "HOME=" + (dir / "home").string(),
                                 "PATH=" + (dir / "bin").string() + ":" + env_or("PATH", "/usr/bin:/bin"),
                                 "TOLVAN_DEV_CONTROL=" + control_socket.string(),
                                 "TOLVAN_DEV_BACKEND=127.0.0.1:" + api_port,
                                 "E2E_DIR=" + dir.string(),
                                 "NO_COLOR=1",
                                 "no_proxy=*",
                                 "NO_PROXY=*"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The launcher's data folder in a road folder.
inline fs::path road_data(const fs::path& dir) { return dir / "data" / "app.tolvan.launcher"; }

// What the launcher printed (<dir>/launcher.out) and every log file it wrote.
inline std::string road_logs(const fs::path& dir) {
    std::string text = read_file(dir / "launcher.out");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(road_data(dir), ec))
        if (entry.path().extension() == ".log") text += read_file(entry.path());
    return text;
}

// Removes the road folder at the end of a passing test; keeps it, and says
// where, after a failure or with TOLVAN_E2E_KEEP=1 (logs, data).
inline void keep_or_remove_road_folder(const fs::path& dir, bool failed) {
    if (dir.empty()) return;
    if (failed || std::getenv("TOLVAN_E2E_KEEP")) {
        std::fprintf(stderr, "test folder kept: %s\n", dir.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

struct DemoBackend {
    pid_t pid = -1;
    std::string api_port;     // what TOLVAN_DEV_BACKEND=127.0.0.1:<port> needs
    std::string browser_url;  // TOLVAN_DEV_BROWSER
    std::string error;        // why it did not start
};

// Starts `devserver` on <data_dir> (output to <data_dir>.out) with `extra_args`
// and waits up to 30 s for its devserver.json. On failure `error` is set; pid
// may still need killing.
inline DemoBackend start_demo_backend(const std::string& devserver, const fs::path& data_dir,
                                      const std::vector<std::string>& extra_args = {}) {
    using namespace std::chrono_literals;
    DemoBackend demo;
    fs::create_directories(data_dir);
    const fs::path out = data_dir.string() + ".out";
    std::vector<std::string> argv{devserver, data_dir.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    demo.pid = start(argv, {}, out);
    const fs::path info_file = data_dir / "devserver.json";
    if (demo.pid <= 0 || !eventually([&] { return fs::exists(info_file); }, 30s)) {
        demo.error = "the demo backend did not start: " + read_file(out);
        return demo;
    }
    const auto info = nlohmann::json::parse(read_file(info_file), nullptr, false);
    std::smatch port;
    const std::string api = info.is_object() ? info.value("api", "") : "";
    if (!std::regex_search(api, port, std::regex(":([0-9]+)$"))) {
        demo.error = "no API port in " + read_file(info_file);
        return demo;
    }
    demo.api_port = port[1];
    demo.browser_url = info.value("browser", "");
    return demo;
}

}  // namespace tolvan::e2e
