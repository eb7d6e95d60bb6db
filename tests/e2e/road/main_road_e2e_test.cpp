// The main road in the real launcher window against the demo backend: sign in
// through a stand-in browser, accept the terms, install the demo game with
// progress, play it, stop it and see its end; and a crash whose report and the
// launcher log the player can open. Runs under
// xvfb-run -a dbus-run-session; every XDG folder lives in a temporary folder
// and every process the test starts is ended in TearDown, even on failure.

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/crash_check.hpp"
#include "e2e/road/demo_road.hpp"
#include "e2e/road/window_driver.hpp"
// Last: the X headers define short macro names.
#include "e2e/x_input.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

struct MainRoad : ::testing::Test, WindowDriver {
    fs::path dir;
    std::string api_port;
    std::string browser_url;
    pid_t devserver = -1;
    pid_t launcher_pid = -1;
    std::set<pid_t> games;
    // What the test game does once started; a test may change it before SetUp.
    std::string game_mode = "lines:3,stay";
    // What the demo backend and the launcher get besides; a test may add to them before SetUp.
    std::vector<std::string> devserver_args;
    std::vector<std::string> launcher_env;
    // Starts the accessibility bus on the test's session bus before the launcher, as a desktop session does.
    bool accessibility_bus = false;

    static std::string launcher() { return env_or("TOLVAN_LAUNCHER", "tolvan-launcher"); }
    fs::path data() const { return road_data(dir); }

    std::vector<std::string> env() const {
        std::vector<std::string> extra{"TOLVAN_DEV_BROWSER=" + browser_url, "E2E_LAUNCHER=" + launcher(),
                                       "TESTGAME_MODE=" + game_mode};
        extra.insert(extra.end(), launcher_env.begin(), launcher_env.end());
        return road_environment(dir, socket_path, api_port, extra);
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        dir = make_road_folder("tolvan-road");
        socket_path = dir / "control.sock";
        shots = env_or("TOLVAN_E2E_SHOTS", (dir / "shots").c_str());
        fs::create_directories(shots);

        const auto demo =
            start_demo_backend(env_or("TOLVAN_DEVSERVER", "tolvan-devserver"), dir / "demo", devserver_args);
        devserver = demo.pid;
        ASSERT_TRUE(demo.error.empty()) << demo.error;
        api_port = demo.api_port;
        browser_url = demo.browser_url;

        if (accessibility_bus) start_accessibility_bus();
        if (HasFatalFailure()) return;
        before_launch();
        if (HasFatalFailure()) return;
        launcher_pid = start({launcher()}, env(), dir / "launcher.out");
        ASSERT_GT(launcher_pid, 0);
        wait_for_page(dir / "launcher.out");
    }
    // What a test leaves in the road folder for the launcher to find at start.
    virtual void before_launch() {}
    // The private session bus activates nothing: the bus launcher is started
    // here, with E2E_DIR so that TearDown ends it and the bus it starts.
    void start_accessibility_bus() {
        const pid_t bus = start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                {"E2E_DIR=" + dir.string()}, dir / "at-spi.out");
        ASSERT_GT(bus, 0);
        const std::string owned =
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'";
        ASSERT_TRUE(eventually([&] { return std::system(owned.c_str()) == 0; }, 20s)) << read_file(dir / "at-spi.out");
    }

    void TearDown() override {
        for (const auto& [pid, cmdline] : processes())
            if (cmdline.find("tolvan.testgame.TestGame") != std::string::npos &&
                cmdline.find(dir.string()) != std::string::npos)
                games.insert(pid);
        end_and_check_crashes(launcher_pid, "the launcher", dir);
        // The game runs in its own process group and outlives a killed launcher.
        for (const pid_t game : games) {
            if (::kill(game, 0) != 0) continue;
            ::kill(game, SIGKILL);
        }
        // Whatever else this test started carries its E2E_DIR: the stand-in
        // browser, a second launcher that found no first one, the game.
        if (!dir.empty())
            for (const pid_t pid : processes_with_env("E2E_DIR=" + dir.string())) ::kill(pid, SIGKILL);
        if (devserver > 0) kill_and_reap(devserver);
        keep_or_remove_road_folder(dir, ::testing::Test::HasFailure());
    }

    // The demo backend's process: the one this test started, else the one
    // started for it (by `make run`), found by its data folder.
    pid_t backend_pid() {
        if (devserver > 0) return devserver;
        const std::string data_dir = (dir / "demo").string();
        for (const auto& [pid, cmdline] : processes())
            if (cmdline.find("tolvan-devserver ") != std::string::npos && cmdline.find(data_dir) != std::string::npos)
                return pid;
        return -1;
    }
    std::vector<pid_t> game_pids() {
        std::vector<pid_t> pids;
        for (const auto& [pid, cmdline] : processes())
            if (cmdline.find("tolvan.testgame.TestGame") != std::string::npos &&
                cmdline.find(dir.string()) != std::string::npos)
                pids.push_back(pid);
        return pids;
    }
    std::string logs() { return road_logs(dir); }
    // The demo backend's answer to `method` `route` (through curl); a POST sends an empty body.
    std::string demo_request(const std::string& method, const std::string& route) {
        const std::string url = "https://api.tolvan.test:" + api_port + route;
        const std::string command = "curl --silent --noproxy '*' --max-time 10 -X " + method +
                                    (method == "GET" ? "" : " --data ''") + " --cacert '" +
                                    (dir / "demo" / "ca.pem").string() + "' --resolve api.tolvan.test:" + api_port +
                                    ":127.0.0.1 '" + url + "'";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
            ::pclose(pipe);
        }
        return out;
    }
    // The demo backend's record of game sessions.
    nlohmann::json demo_sessions() {
        const auto reply = nlohmann::json::parse(demo_request("GET", "/dev/sessions"), nullptr, false);
        return reply.is_object() && reply.contains("sessions") ? reply["sessions"] : nlohmann::json::array();
    }
    std::optional<fs::path> find_file(const std::string& name) {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(data(), ec))
            if (entry.path().filename() == name) return entry.path();
        return std::nullopt;
    }
    // Signs the demo player in, accepts the terms and installs the demo game,
    // with a screenshot per stage when `stage_shots` is set.
    void sign_in_and_install(bool stage_shots) {
        sign_in(stage_shots);
        if (::testing::Test::HasFatalFailure()) return;
        install(stage_shots);
    }
    // Signs the demo player in and accepts the terms: the play page shows.
    void sign_in(bool stage_shots) {
        const auto shot = [&](const std::string& name) {
            if (stage_shots) this->shot(name);
        };
        // 1. The sign-in screen.
        ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
        // The window fits the sign-in card rather than keeping its first 720x500.
        const std::string fitted =
            "(() => { const r = document.querySelector('[data-testid=sign-in-layout]').getBoundingClientRect(); "
            "return window.innerWidth === 720 && Math.abs(window.innerHeight - Math.max(300, Math.ceil(r.height))) <= "
            "1; "
            "})()";
        EXPECT_TRUE(eventually([&] { return eval(fitted) == "ok true"; }, 10s)) << eval(
            "[window.innerWidth, window.innerHeight, "
            "document.querySelector('[data-testid=sign-in-layout]').getBoundingClientRect().height].join('x')");
        shot("01-sign-in");

        // 2. Sign in: the stand-in browser opens the authorization page and hands the callback back.
        ASSERT_TRUE(click("Se connecter avec Tolvan"));
        // An error card ends the wait at once: the rest of the road cannot follow.
        eventually([&] { return text_shown("J'accepte") || text_shown("Code pour le support"); }, 45s);
        ASSERT_TRUE(text_shown("J'accepte")) << body() << "\n--- xdg-open\n"
                                             << read_file(dir / "xdg-open.log") << "\n--- second instance\n"
                                             << read_file(dir / "second-instance.out");
        const std::string opened = read_file(dir / "xdg-open.log");
        EXPECT_NE(opened.find(browser_url + "/oauth/authorize?"), std::string::npos) << opened;
        EXPECT_NE(opened.find("callback tolvan://auth/callback"), std::string::npos) << opened;
        shot("02-terms");

        // 3. The terms, then the play page with its install button.
        ASSERT_TRUE(click("J'accepte"));
        ASSERT_TRUE(eventually([&] { return page("!!button('Installer')") == "ok true"; }, 30s)) << body();
        EXPECT_FALSE(text_shown("J'accepte"));
        // The main window comes back at its full size in the middle of the
        // 1280x1024 screen, not grown from the sign-in card's corner.
        const std::string centred =
            "window.innerWidth === 1280 && window.innerHeight === 800 && window.screenX === 0 && "
            "window.screenY === 112";
        EXPECT_TRUE(eventually([&] { return eval(centred) == "ok true"; }, 10s))
            << eval("[window.screenX, window.screenY, window.innerWidth, window.innerHeight].join(' ')");
        shot("03-play-page");
    }
    void install(bool stage_shots) {
        const auto shot = [&](const std::string& name) {
            if (stage_shots) this->shot(name);
        };
        // 4. Install, with progress events and the progress line on the page.
        listen("game-install-progress");
        // The demo install is quick: for the screenshot the backend runs in
        // short slices until the first progress event, then is held still.
        // Never a pid of -1 or 0: kill() would stop every process of the machine or of the group.
        const pid_t backend = backend_pid();
        if (stage_shots) {
            ASSERT_GT(backend, 0) << "no demo backend process to hold";
            ASSERT_EQ(::kill(backend, SIGSTOP), 0);
        }
        ASSERT_TRUE(click("Installer"));
        ASSERT_TRUE(eventually(
            [&] {
                if (!stage_shots) return !events("game-install-progress").empty();
                ::kill(backend, SIGCONT);
                std::this_thread::sleep_for(20ms);
                ::kill(backend, SIGSTOP);
                return !events("game-install-progress").empty();
            },
            30s))
            << body();
        if (stage_shots) {
            const bool installing = events("game-install-progress").back().value("stage", "") != "done";
            EXPECT_TRUE(installing) << events("game-install-progress").dump();
            EXPECT_TRUE(eventually(
                [&] { return page("!!document.querySelector('[data-testid=progress-head]')") == "ok true"; }, 5s))
                << body();
            if (installing) shot("04-installing");
            ASSERT_EQ(::kill(backend, SIGCONT), 0);
        }
        eventually([&] { return page("!!button('Jouer')") == "ok true" || text_shown("Code pour le support"); }, 90s);
        ASSERT_EQ(page("!!button('Jouer')"), "ok true") << body() << "\n--- logs\n" << logs();
        const auto progress = events("game-install-progress");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().value("stage", ""), "done") << progress.dump();
        EXPECT_EQ(progress.front().value("tenant", ""), "vellmoor") << progress.dump();
        shot("05-installed");
    }
};

TEST_F(MainRoad, SignsInInstallsPlaysAndStopsTheDemoGame) {
    sign_in_and_install(true);
    if (HasFatalFailure()) return;

    // 5. Play: the JVM of the test game runs and its output reaches the page and the session log.
    listen("game-log");
    listen("game-exited");
    ASSERT_TRUE(click("Jouer"));
    ASSERT_TRUE(eventually([&] { return !game_pids().empty(); }, 60s)) << body() << "\n--- logs\n" << logs();
    for (const pid_t pid : game_pids()) games.insert(pid);
    EXPECT_TRUE(
        eventually([&] { return events("game-log").dump().find("testgame: reste en vie") != std::string::npos; }, 30s))
        << events("game-log").dump();
    const auto session_log = find_file("jvm-output.log");
    ASSERT_TRUE(session_log.has_value());
    EXPECT_TRUE(eventually([&] { return read_file(*session_log).find("testgame: démarrage") != std::string::npos; }))
        << read_file(*session_log);
    EXPECT_NE(read_file(*session_log).find("line 3"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return text_shown("En jeu") || text_shown("Démarrage du jeu"); }, 20s)) << body();
    shot("06-playing");

    // 6. Stop it through the launcher (what quitting with a game running does), then see its end.
    eval(
        "(window.__killed = null, window.__TOLVAN__.invoke('game_kill_all', {}).then(n => window.__killed = n, "
        "e => window.__killed = 'error ' + JSON.stringify(e)), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__killed") == "ok 1"; }, 20s)) << eval("window.__killed");
    EXPECT_TRUE(eventually([&] { return game_pids().empty(); }, 20s));
    ASSERT_TRUE(eventually([&] { return !events("game-exited").empty(); }, 20s)) << logs();
    // Every exit other than 0 is a crash for the launcher: the killed JVM ends on SIGKILL.
    const auto exited = events("game-exited").front();
    EXPECT_EQ(exited.value("tenant_slug", ""), "vellmoor") << exited.dump();
    EXPECT_EQ(exited.value("exit_code", 0), 128 + SIGKILL) << exited.dump();
    EXPECT_EQ(exited.value("reason", ""), "crash") << exited.dump();
    EXPECT_TRUE(eventually([&] { return page("!!button('Jouer')") == "ok true"; }, 20s)) << body();
    shot("07-ended");

    // The demo backend saw the game session opened for the play and ended by the launcher.
    nlohmann::json sessions;
    EXPECT_TRUE(eventually(
        [&] {
            sessions = demo_sessions();
            return sessions.size() == 1 && sessions[0].value("invalidated", false);
        },
        20s))
        << sessions.dump();
    if (sessions.size() == 1) {
        EXPECT_TRUE(sessions[0].value("handshake", false)) << sessions.dump();
    }

    const std::string all = logs();
    EXPECT_EQ(all.find("tolvan://auth/callback?code="), std::string::npos) << "an authorization code reached a log";
}

// Signing out shows the sign-in screen again, fitted as at the first start.
TEST_F(MainRoad, SigningOutFitsTheSignInWindowAgain) {
    sign_in(false);
    if (HasFatalFailure()) return;
    eval("(window.__TOLVAN__.invoke('auth_logout', {}), 1)");
    ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
    const std::string fitted =
        "(() => { const r = document.querySelector('[data-testid=sign-in-layout]').getBoundingClientRect(); "
        "return window.innerWidth === 720 && Math.abs(window.innerHeight - Math.max(300, Math.ceil(r.height))) <= 1; "
        "})()";
    EXPECT_TRUE(eventually([&] { return eval(fitted) == "ok true"; }, 10s)) << eval(
        "[window.innerWidth, window.innerHeight, "
        "document.querySelector('[data-testid=sign-in-layout]').getBoundingClientRect().height].join('x')");
}

// The engine's notice of a ResizeObserver loop it cut short is no page
// error: no toast, no error line; a real fault logs its message and tells
// the player.
TEST_F(MainRoad, TheResizeObserverNoticeIsNoPageErrorButARealFaultIs) {
    ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
    // A box that grows from its own ResizeObserver callback: the engine holds
    // the rest for the next frame and says so on the window.
    eval(
        "(window.__errors = [], window.addEventListener('error', (e) => window.__errors.push(e.message)), "
        "(() => { const d = document.createElement('div'); d.style.width = '10px'; d.style.height = '10px'; "
        "document.body.appendChild(d); let n = 0; new ResizeObserver(() => { if (n++ < 4) d.style.width = (20 + "
        "10 * n) + 'px'; }).observe(d); })(), 1)");
    ASSERT_TRUE(eventually(
        [&] { return page("window.__errors.some((m) => m.startsWith('ResizeObserver loop'))") == "ok true"; }, 10s))
        << eval("JSON.stringify(window.__errors)");
    // Two frames later the page has drawn whatever the notice brought.
    eval(
        "(window.__drawn = false, requestAnimationFrame(() => requestAnimationFrame(() => window.__drawn = true)), "
        "1)");
    ASSERT_TRUE(eventually([&] { return eval("window.__drawn") == "ok true"; }, 5s));
    EXPECT_FALSE(text_shown("Un souci est survenu dans le launcher")) << body();

    eval("(setTimeout(() => { throw new Error('road: a real fault'); }, 0), 1)");
    EXPECT_TRUE(eventually([&] { return text_shown("Un souci est survenu dans le launcher"); }, 10s)) << body();
    EXPECT_TRUE(eventually([&] { return logs().find("[GLOBAL ERROR] road: a real fault") != std::string::npos; }, 10s))
        << logs();
    const std::string all = logs();
    std::size_t lines = 0;
    for (auto at = all.find("[GLOBAL ERROR]"); at != std::string::npos; at = all.find("[GLOBAL ERROR]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << all;
    EXPECT_EQ(all.find("ResizeObserver"), std::string::npos) << all;
}

// The demo's friend request comes from a player who is not a demo friend:
// once accepted, the player can write to them as to any friend.
TEST_F(MainRoad, AFriendJustAddedCanBeWrittenTo) {
    sign_in(false);
    if (HasFatalFailure()) return;
    const auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
        eval("(window.__api = null, window.__TOLVAN__.invoke('api_request_raw', {method: " +
             nlohmann::json(method).dump() + ", path: " + nlohmann::json(path).dump() +
             ", body: " + nlohmann::json(body).dump() +
             "}).then(r => window.__api = JSON.stringify(r), e => window.__api = 'error ' + JSON.stringify(e)), 1)");
        std::string reply;
        eventually([&] { return (reply = eval("window.__api")) != "ok null"; }, 20s);
        const auto text = reply.starts_with("ok ") ? nlohmann::json::parse(reply.substr(3), nullptr, false) : nullptr;
        return text.is_string() ? nlohmann::json::parse(text.get<std::string>(), nullptr, false) : nlohmann::json();
    };
    const auto incoming = api("GET", "/api/v1/friends/requests?direction=incoming", "");
    const auto requests = nlohmann::json::parse(incoming.value("body_text", "{}"), nullptr, false);
    ASSERT_TRUE(requests.is_object() && !requests["data"].empty()) << incoming.dump();
    const auto request = requests["data"][0];
    const std::string from = request["requester"].value("id", "");
    ASSERT_FALSE(from.empty()) << request.dump();
    const std::string id = request["id"].is_string() ? request["id"].get<std::string>() : request["id"].dump();
    const auto accepted = api("POST", "/api/v1/friends/requests/" + id + "/accept", "");
    ASSERT_TRUE(accepted.value("ok", false)) << accepted.dump();
    const auto dm = api("POST", "/api/v1/me/conversations", R"({"kind":"dm","members":[")" + from + R"("]})");
    EXPECT_TRUE(dm.value("ok", false)) << dm.dump();
}

// `make run` as the README gives it to a newcomer, in a copy of the tree that
// holds only what a fresh clone holds (no build folder, no front-end
// packages, no built jar), with the demo game's own default behaviour. The
// compiler cache and npm's package cache are the machine's, so the build
// costs little once `make test` has built the tree.
struct MakeRunRoad : MainRoad {
    MakeRunRoad() { game_mode.clear(); }

    // The copy of the source tree: the files git tracks or would add, as the
    // working tree holds them; without git, the tree minus what builds make.
    static std::string copy_command(const fs::path& source, const fs::path& clone) {
        const std::string from = "'" + source.string() + "'";
        const std::string to = "'" + clone.string() + "'";
        return "mkdir -p " + to + " && cd " + from +
               " && if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then " +
               "git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - " +
               "2>/dev/null; else tar --exclude-vcs --exclude='./build*' --exclude=./frontend/node_modules " +
               "--exclude=./frontend/dist -cf - .; fi | tar -xf - -C " + to;
    }
    // What the build must find of the machine although HOME and the XDG
    // folders point into the test's folder.
    static std::vector<std::string> build_caches() {
        std::vector<std::string> out;
        std::string ccache_dir = command_output("ccache -k cache_dir 2>/dev/null");
        while (!ccache_dir.empty() && (ccache_dir.back() == '\n' || ccache_dir.back() == ' ')) ccache_dir.pop_back();
        if (!ccache_dir.empty()) out.push_back("CCACHE_DIR=" + ccache_dir);
        if (const char* home = std::getenv("HOME"); home && *home)
            out.push_back("npm_config_cache=" + std::string(home) + "/.npm");
        return out;
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        const std::string source = env_or("TOLVAN_SOURCE_DIR", "");
        if (source.empty()) GTEST_SKIP() << "TOLVAN_SOURCE_DIR names no source tree";
        dir = make_road_folder("tolvan-make-run");
        socket_path = dir / "control.sock";
        shots = env_or("TOLVAN_E2E_SHOTS", (dir / "shots").c_str());
        shot_prefix = "make-run-";
        fs::create_directories(shots);

        const fs::path clone = dir / "clone";
        ASSERT_EQ(std::system(copy_command(source, clone).c_str()), 0);
        ASSERT_TRUE(fs::exists(clone / "Makefile"));
        ASSERT_FALSE(fs::exists(clone / "build"));
        auto make_env = env();
        const auto caches = build_caches();
        make_env.insert(make_env.end(), caches.begin(), caches.end());
        make_env.push_back("TOLVAN_DEMO_DATA=" + (dir / "demo").string());
        // The stand-in browser hands the sign-in back to the launcher `make run` installed.
        for (auto& entry : make_env)
            if (entry.starts_with("E2E_LAUNCHER="))
                entry = "E2E_LAUNCHER=" + (dir / "demo" / "install" / "current" / "tolvan-launcher").string();
        make_env.push_back("JOBS=" + env_or("JOBS", "4"));
        launcher_pid = start({"make", "-C", clone.string(), "run"}, make_env, dir / "launcher.out");
        ASSERT_GT(launcher_pid, 0);

        // The build, then the demo backend's start: its address file appears.
        const fs::path info_file = dir / "demo" / "devserver.json";
        std::optional<int> ended;
        eventually(
            [&] {
                if (!ended) ended = wait_exit(launcher_pid, 0ms);
                return ended || fs::exists(info_file);
            },
            1500s);
        if (ended) {
            launcher_pid = -1;  // reaped
            FAIL() << "make run ended with " << *ended << ":\n" << read_file(dir / "launcher.out");
        }
        ASSERT_TRUE(eventually(
            [&] {
                const auto info = nlohmann::json::parse(read_file(info_file), nullptr, false);
                std::smatch port;
                const std::string api = info.is_object() ? info.value("api", "") : "";
                if (!std::regex_search(api, port, std::regex(":([0-9]+)$"))) return false;
                api_port = port[1];
                browser_url = info.value("browser", "");
                return true;
            },
            30s))
            << read_file(info_file);
        ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 60s))
            << read_file(dir / "launcher.out");
        ASSERT_TRUE(eventually(
            [&] { return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\""; }, 30s))
            << eval("location.href");
    }
};

TEST_F(MakeRunRoad, AFreshCloneBuildsAndPlaysTheDemoGameUntilThePlayerClosesIt) {
    sign_in_and_install(true);
    if (HasFatalFailure()) return;

    // The demo game stays open in its window: the page says it runs.
    listen("game-exited");
    ASSERT_TRUE(click("Jouer"));
    XInput x;
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(eventually([&] { return x.window_named("Tolvan Test Game").has_value(); }, 90s))
        << body() << "\n--- logs\n"
        << logs();
    for (const pid_t pid : game_pids()) games.insert(pid);
    EXPECT_TRUE(eventually([&] { return text_shown("En jeu"); }, 30s)) << body();
    EXPECT_TRUE(events("game-exited").empty()) << events("game-exited").dump();
    shot("06-playing");

    // The player closes the game's window: the game ends cleanly.
    ASSERT_TRUE(x.request_close("Tolvan Test Game"));
    ASSERT_TRUE(eventually([&] { return !events("game-exited").empty(); }, 30s)) << logs();
    const auto exited = events("game-exited").front();
    EXPECT_EQ(exited.value("exit_code", -1), 0) << exited.dump();
    EXPECT_EQ(exited.value("reason", ""), "clean") << exited.dump();
    EXPECT_TRUE(eventually([&] { return page("!!button('Jouer')") == "ok true"; }, 20s)) << body();
    EXPECT_FALSE(text_shown("Le jeu s'est fermé brutalement")) << body();
    shot("07-ended");

    // The terminal keeps to warnings: no INFO line of the launcher reached it.
    const std::string terminal = read_file(dir / "launcher.out");
    EXPECT_FALSE(std::regex_search(terminal, std::regex(R"((^|\n)\S+ +INFO )"))) << terminal;
}

// The test game writes a crash report, then dies of an uncaught exception.
struct CrashRoad : MainRoad {
    CrashRoad() { game_mode = "lines:2,crash-report,crash"; }
};

TEST_F(CrashRoad, ShowsTheReportOfThatLaunchAndTheLauncherLog) {
    sign_in_and_install(false);
    if (HasFatalFailure()) return;

    listen("game-exited");
    ASSERT_TRUE(click("Jouer"));
    ASSERT_TRUE(eventually([&] { return !events("game-exited").empty(); }, 60s)) << body() << "\n--- logs\n" << logs();
    EXPECT_EQ(events("game-exited").front().value("reason", ""), "crash") << events("game-exited").dump();

    // The dialog opens by itself on the report this launch wrote.
    const auto details_shown = [&] {
        return page(
                   "(() => { const d = [...document.querySelectorAll('[role=dialog] summary')]"
                   ".find(x => x.innerText.includes('Détails pour le support')); if (!d) return false; "
                   "d.parentElement.open = true; return true; })()") == "ok true";
    };
    ASSERT_TRUE(eventually(details_shown, 30s)) << body() << "\n--- logs\n" << logs();
    EXPECT_TRUE(text_shown("Le jeu s'est fermé brutalement")) << body();
    EXPECT_TRUE(eventually([&] { return text_shown("testgame crash report"); }, 5s)) << body();
    EXPECT_TRUE(text_shown("-client.txt")) << body();
    shot("crash-dialog");
    ASSERT_TRUE(click("Fermer"));
    ASSERT_TRUE(eventually([&] { return !text_shown("Détails pour le support"); }, 10s)) << body();

    // The play page's card opens it again.
    ASSERT_TRUE(click("Voir le rapport")) << body();
    EXPECT_TRUE(eventually(details_shown, 20s)) << body();
    ASSERT_TRUE(click("Fermer"));

    // Settings, Diagnostics, the launcher's live log.
    ASSERT_EQ(
        page("(() => { const b = document.querySelector('button[aria-label=\"Paramètres\"]'); if (!b) return false; "
             "b.click(); return true; })()"),
        "ok true");
    ASSERT_TRUE(eventually([&] { return click("Diagnostics"); }, 10s)) << body();
    ASSERT_TRUE(eventually([&] { return click("Voir les logs"); }, 10s)) << body();
    EXPECT_TRUE(eventually(
        [&] {
            return page("(document.querySelector('[data-testid=logs-list]')?.children.length ?? 0) > 3") == "ok true";
        },
        20s))
        << body();
    EXPECT_FALSE(text_shown("Aucune entrée."));
    shot("logs-viewer");
}

// The realtime link of the launcher against the demo's realtime server.
using RealtimeRoad = MainRoad;

TEST_F(RealtimeRoad, ConnectsAfterSignInAndNoticesAPublishedBuildWithoutWaitingForThePoll) {
    sign_in_and_install(false);
    if (HasFatalFailure()) return;
    const auto logged = [&](const std::string& text) { return logs().find(text) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return logged("realtime: subscription confirmed channel=private-user."); }, 30s))
        << logs();
    // The play page watches its branch: its public channel is subscribed live.
    EXPECT_TRUE(
        eventually([&] { return logged("realtime: subscription confirmed channel=launcher.vellmoor.stable"); }, 30s))
        << logs();

    listen("update-status-changed");
    listen("realtime-event");
    const std::string switch_v2 = "curl --silent --fail --noproxy '*' --max-time 10 --cacert " +
                                  (dir / "demo" / "ca.pem").string() + " --resolve api.tolvan.test:" + api_port +
                                  ":127.0.0.1 -X POST -d '' https://api.tolvan.test:" + api_port +
                                  "/dev/builds/vellmoor/stable/switch?version=v2 >/dev/null";
    ASSERT_EQ(std::system(switch_v2.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return logged("realtime: build.published received"); }, 20s)) << logs();
    // A pass woken by the event ("trigger"), well before the 60 s poll.
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& e : events("update-status-changed"))
                if (e.value("tenant", "") == "vellmoor" && e.value("needs_update", false) &&
                    e.value("source", "") == "trigger")
                    return true;
            return false;
        },
        20s))
        << events("update-status-changed").dump() << "\n--- logs\n"
        << logs();
    EXPECT_NE(events("realtime-event").dump().find("build.published"), std::string::npos)
        << events("realtime-event").dump();
}

TEST_F(MainRoad, MovesTheGamesFolderAndPlaysFromTheNewPlace) {
    sign_in_and_install(false);
    if (HasFatalFailure()) return;
    const fs::path target = dir / "disque" / "jeux";
    fs::create_directories(target);

    // Paramètres → Diagnostics shows where the games are.
    ASSERT_EQ(
        page("(() => { const b = document.querySelector('button[aria-label=\"Paramètres\"]'); if (!b) return false; "
             "b.click(); return true; })()"),
        "ok true");
    ASSERT_TRUE(eventually([&] { return click("Diagnostics"); }, 10s)) << body();
    ASSERT_TRUE(eventually([&] { return text_shown((data() / "games").string()); }, 10s)) << body();

    // The picker is the desktop's own dialog: the test asks the program what the picker's answer leads to.
    listen("content-root-relocation-progress");
    const std::string target_json = nlohmann::json(target.string()).dump();
    eval(
        "(window.__moved = null, window.__TOLVAN__.invoke('content_root_preflight', {target: " + target_json +
        "}).then(p => window.__TOLVAN__.invoke('content_root_relocate', {target: p.to})).then(o => window.__moved = o, "
        "e => window.__moved = 'error ' + JSON.stringify(e)), 1)");
    ASSERT_TRUE(eventually([&] { return eval("window.__moved !== null") == "ok true"; }, 60s));
    const std::string moved = eval("JSON.stringify(window.__moved)");
    EXPECT_NE(moved.find("\\\"files\\\""), std::string::npos) << moved;
    const auto progress = events("content-root-relocation-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().value("phase", ""), "purging") << progress.dump();
    EXPECT_FALSE(fs::exists(data() / "games" / "vellmoor"));
    EXPECT_TRUE(fs::exists(target / "games" / "vellmoor"));

    // The page reads the new place when it asks again.
    ASSERT_TRUE(click("\u00c0 propos"));
    ASSERT_TRUE(eventually([&] { return click("Diagnostics"); }, 10s));
    EXPECT_TRUE(eventually([&] { return text_shown((target / "games").string()); }, 10s)) << body();
    shot("games-folder-moved");

    // The game still starts, from its new folder.
    ASSERT_EQ(
        page("(() => { const b = document.querySelector('button[aria-label=\"VM — Vellmoor\"]'); if (!b) return false; "
             "b.click(); return true; })()"),
        "ok true");
    ASSERT_TRUE(eventually([&] { return click("Jouer"); }, 20s)) << body();
    ASSERT_TRUE(eventually([&] { return !game_pids().empty(); }, 60s)) << body() << "\n--- logs\n" << logs();
    for (const pid_t pid : game_pids()) games.insert(pid);
    EXPECT_TRUE(
        eventually([&] { return fs::exists(target / "games" / "vellmoor" / "stable" / "jvm-output.log"); }, 30s));
}

// The friends panel against the demo backend's friends and realtime pushes.
using SocialRoad = MainRoad;

TEST_F(SocialRoad, ListsTheDemoFriendsAcceptsARequestAndShowsAPushedPresence) {
    sign_in(false);
    if (HasFatalFailure()) return;
    const auto panel = [&] {
        // Lower-cased: group labels are shown in capitals.
        return page(
            "(document.querySelector('aside[aria-label=Amis]')?.innerText ?? '').replace(/\\s+/g, ' ').toLowerCase()");
    };
    // The demo friends with their statuses, grouped; one request received.
    ASSERT_TRUE(eventually([&] { return panel().find("amis · 3") != std::string::npos; }, 30s)) << panel();
    const std::string listed = panel();
    for (const char* text :
         {"en jeu · 2", "maelis joue · vellmoor play", "oriane joue · quorral", "en ligne · 1", "demandes reçues · 1"})
        EXPECT_NE(listed.find(text), std::string::npos) << text << "\n" << listed;
    EXPECT_TRUE(listed.find("corentin en ligne") != std::string::npos ||
                listed.find("corentin absent") != std::string::npos)
        << listed;
    shot("social-01-panel");

    // Accepting the request makes lysandre a friend.
    ASSERT_EQ(page("(() => { const b = document.querySelector('section[aria-label=\"Demandes reçues\"] button'); "
                   "if (!b) return false; b.click(); return true; })()"),
              "ok true");
    ASSERT_TRUE(eventually([&] { return click("Accepter"); }, 10s)) << panel();
    EXPECT_TRUE(eventually([&] { return panel().find("amis · 4") != std::string::npos; }, 20s)) << panel();
    EXPECT_NE(panel().find("lysandre launcher · quorral"), std::string::npos) << panel();

    // A presence change pushed by the backend shows without a reload.
    ASSERT_TRUE(eventually(
        [&] { return logs().find("realtime: subscription confirmed channel=private-user.") != std::string::npos; },
        30s))
        << logs();
    listen("realtime-event");
    const std::string change = "curl --silent --fail --noproxy '*' --max-time 10 --cacert " +
                               (dir / "demo" / "ca.pem").string() + " --resolve api.tolvan.test:" + api_port +
                               ":127.0.0.1 -X POST -d '' 'https://api.tolvan.test:" + api_port +
                               "/dev/social/presence?user_id=usr_0004&status=offline' >/dev/null";
    ASSERT_EQ(std::system(change.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return panel().find("oriane hors ligne") != std::string::npos; }, 20s))
        << panel() << "\n"
        << events("realtime-event").dump();
    EXPECT_NE(panel().find("hors ligne · 1"), std::string::npos) << panel();
    EXPECT_NE(events("realtime-event").dump().find("presence.update"), std::string::npos);
    shot("social-02-pushed");
}

// The add-friend dialog closes itself a moment after its request left, under
// the pointer that clicked "Envoyer la demande": nothing of it may stay on
// the page, its tooltip included (the window's own tooltips are X windows,
// which a pointer that does not move never takes down).
TEST_F(SocialRoad, TheAddFriendDialogClosingItselfLeavesNoTooltip) {
    sign_in(false);
    if (HasFatalFailure()) return;
    XInput input;
    ASSERT_TRUE(input.ready());
    const auto place = [&](const std::string& element) -> std::optional<std::array<int, 2>> {
        const std::string reply =
            page("(() => { const e = " + element +
                 "; if (!e || e.offsetParent === null) return ''; const r = e.getBoundingClientRect(); "
                 "return [Math.round(window.screenX + r.left + r.width / 2), "
                 "Math.round(window.screenY + r.top + r.height / 2)].join(' '); })()");
        std::array<int, 2> at{};
        if (std::sscanf(reply.c_str(), "ok \"%d %d\"", &at[0], &at[1]) != 2) return std::nullopt;
        return at;
    };
    const std::string add = "document.querySelector('aside[aria-label=Amis] button[aria-label^=\"Ajouter un ami\"]')";
    if (!place(add)) eval("(document.querySelector('aside[aria-label=Amis] button')?.click(), 1)");
    std::optional<std::array<int, 2>> at;
    // The panel's header keeps its place while the friends and requests
    // arrive: one click where the button first shows opens the dialog.
    ASSERT_TRUE(eventually([&] { return (at = place(add)).has_value(); }, 30s)) << body();
    input.click((*at)[0], (*at)[1]);
    ASSERT_TRUE(eventually([&] { return page("document.activeElement?.id") == "ok \"add-friend-handle\""; }, 5s))
        << body();
    for (const KeySym k : std::initializer_list<KeySym>{XK_t, XK_i, XK_a, XK_g, XK_o}) input.key(k);
    const std::string send =
        "[...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Envoyer la demande' && "
        "!b.disabled)";
    ASSERT_TRUE(eventually([&] { return (at = place(send)).has_value(); }, 10s)) << body();
    // Resting on the button long enough for any tooltip to show, then clicking where it rests.
    input.move((*at)[0], (*at)[1]);
    EXPECT_TRUE(eventually([&] { return text_shown("Envoyer une demande à ce handle exact"); }, 5s)) << body();
    std::this_thread::sleep_for(1500ms);
    input.click((*at)[0], (*at)[1]);
    ASSERT_TRUE(eventually([&] { return page("document.querySelectorAll('[role=dialog]').length") == "ok 0"; }, 10s))
        << body();
    // Two frames of the page drawn after the close, each asked through the
    // window's main loop: a tooltip left over shows by then (it stays until
    // the pointer moves), and one that goes has gone.
    eval(
        "(window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => window.__painted = "
        "true)), 1)");
    ASSERT_TRUE(eventually([&] { return eval("window.__painted") == "ok true"; }, 10s));
    EXPECT_FALSE(text_shown("Envoyer une demande à ce handle exact")) << body();
    // No window of the launcher's but its main one: a GTK tooltip is an override-redirect window.
    Display* x = open_test_display();
    ASSERT_NE(x, nullptr);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<std::string> popups;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        for (unsigned k = 0; k < count; ++k) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(x, children[k], &a) && a.map_state == IsViewable && a.override_redirect)
                popups.push_back(std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) +
                                 "+" + std::to_string(a.y));
        }
    }
    if (children) XFree(children);
    XCloseDisplay(x);
    shot("social-03-request-sent");
    EXPECT_TRUE(popups.empty()) << "a window left over the page: " << popups.front();
}

TEST_F(MainRoad, ImportsTheFormerLaunchersDataAndTheBannerGoes) {
    // The former launcher's folder beside the launcher's data folder, without a world.
    const fs::path former = dir / "data" / ".Vellmoor";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"options.txt", "fov:0.25\n"},
        {"screenshots/2026-01-14_21.07.55.png", "png"},
        {"screenshots/old/2025-11-03_18.42.10.png", "png 2"},
        {"resourcepacks/Vellmoor-HD.zip", std::string(180000, 'r')},
        {"shaderpacks/Lumiere.zip", "shader"},
        {"schematics/chateau.litematic", "chateau"},
        {"creative-inventory-settings.txt", "{}"},
        {"vellpane-applications-cache.json", "{}"},
        {"vellpane-applications-sidebar.json", "[]"},
    };
    for (const auto& [rel, bytes] : files) {
        const fs::path path = former / "versions" / "stable" / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    sign_in(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return text_shown("Ancien launcher Vellmoor détecté"); }, 30s)) << body();
    shot("legacy-banner");
    ASSERT_TRUE(click("Migrer"));
    ASSERT_TRUE(eventually([&] { return text_shown("Migrer depuis l'ancien launcher"); }, 10s)) << body();
    EXPECT_TRUE(text_shown("Captures d'écran")) << body();
    shot("legacy-dialog");
    ASSERT_TRUE(click("Importer"));
    ASSERT_TRUE(eventually([&] { return text_shown("Migration terminée : 9 fichier(s) importé(s)."); }, 30s))
        << body() << "\n--- logs\n"
        << logs();
    // The page may commit the toast a frame before the banner's removal.
    EXPECT_TRUE(eventually([&] { return !text_shown("Ancien launcher Vellmoor détecté"); }, 10s)) << body();
    shot("legacy-imported");

    const fs::path slot = data() / "games" / "vellmoor" / "stable";
    for (const auto& [rel, bytes] : files) EXPECT_EQ(read_file(slot / rel), bytes) << rel;
    EXPECT_FALSE(fs::exists(former));
}

TEST_F(MainRoad, ChatsWithTheDemoFriendAndJoinsTheInvitedServer) {
    sign_in_and_install(false);
    if (HasFatalFailure()) return;
    const auto logged = [&](const std::string& text) { return logs().find(text) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return logged("realtime: subscription confirmed channel=private-user."); }, 30s))
        << logs();

    // Images from outside come only through the program: the page may not
    // load one itself, and the program refuses a name that leads to this
    // machine even where a server answers there (the demo's certificate also
    // names localhost).
    const std::string gif = ":" + api_port + "/media/gifs/victoire.gif";
    const std::vector<std::pair<std::string, std::string>> probes = {
        {"through the program", "tolvan-image://api.tolvan.test" + gif},
        {"as a texture", "tolvan-image://api.tolvan.test" + gif},
        {"straight from the page", "https://api.tolvan.test" + gif},
        {"a name for loopback", "tolvan-image://localhost" + gif},
        {"a loopback address", "tolvan-image://127.0.0.1" + gif},
    };
    ASSERT_EQ(page("(() => { window.__blocked = []; document.addEventListener('securitypolicyviolation', "
                   "e => window.__blocked.push(e.violatedDirective + ' ' + e.blockedURI)); return true; })()"),
              "ok true");
    for (const auto& [name, src] : probes)
        ASSERT_EQ(page("(() => { const seen = window.__images = window.__images || {}; const i = new Image(); "
                       "const name = " +
                       nlohmann::json(name).dump() +
                       "; seen[name] = 'waiting'; if (name === 'as a texture') i.crossOrigin = 'anonymous'; "
                       "i.onload = () => { const c = document.createElement('canvas'); "
                       "c.width = c.height = 1; c.getContext('2d').drawImage(i, 0, 0); "
                       "try { c.getContext('2d').getImageData(0, 0, 1, 1); seen[name] = 'shown, readable'; } "
                       "catch { seen[name] = 'shown'; } }; "
                       "i.onerror = () => seen[name] = 'refused'; i.src = " +
                       nlohmann::json(src).dump() + "; return true; })()"),
                  "ok true");
    ASSERT_TRUE(eventually(
        [&] { return page("Object.values(window.__images).every(v => v !== 'waiting')") == "ok true"; }, 30s))
        << page("JSON.stringify(window.__images)");
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"through the program", "shown"},
             {"as a texture", "shown, readable"},
             {"straight from the page", "refused"},
             {"a name for loopback", "refused"},
             {"a loopback address", "refused"},
         })
        EXPECT_EQ(page("window.__images[" + nlohmann::json(name).dump() + "]"), "ok \"" + expected + "\"") << name;
    // Refused by the page's policy, not merely by a failed connection.
    EXPECT_TRUE(eventually(
        [&] { return page("window.__blocked.includes('img-src https://api.tolvan.test" + gif + "')") == "ok true"; },
        10s))
        << page("JSON.stringify(window.__blocked)");

    // The chat page from the rail, then the conversation with the demo friend.
    ASSERT_EQ(page("(() => { const b = [...document.querySelectorAll('nav button')].find(x => "
                   "(x.getAttribute('aria-label') || '').startsWith('Messages')); if (!b) return false; b.click(); "
                   "return true; })()"),
              "ok true");
    const std::string open_dm =
        "(() => { const list = document.querySelector('section[aria-label=Conversations]'); if (!list) return false; "
        "const b = [...list.querySelectorAll('button')].find(x => x.innerText.includes('maelis')); if (!b) return "
        "false; "
        "b.click(); return true; })()";
    ASSERT_TRUE(eventually([&] { return page(open_dm) == "ok true"; }, 20s)) << body();
    ASSERT_TRUE(eventually([&] { return text_shown("Invité par maelis"); }, 20s)) << body();

    // Send a message; the demo friend types, then answers through the realtime link.
    listen("realtime-event");
    ASSERT_EQ(page("(() => { const t = document.querySelector('textarea'); if (!t) return false; "
                   "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, 'On se "
                   "retrouve au lac !'); "
                   "t.dispatchEvent(new Event('input', { bubbles: true })); "
                   "t.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true; })()"),
              "ok true");
    ASSERT_TRUE(eventually(
        [&] { return events("realtime-event").dump().find("chat.message.received") != std::string::npos; }, 20s))
        << events("realtime-event").dump() << "\n--- logs\n"
        << logs();
    EXPECT_NE(events("realtime-event").dump().find("chat.typing"), std::string::npos)
        << events("realtime-event").dump();
    EXPECT_TRUE(eventually([&] { return text_shown("On se retrouve au lac !") && text_shown("Bien reçu !"); }, 10s))
        << body();
    shot("chat-conversation");

    // Accept the invitation: the backend answers with join.intent, the player confirms, the game starts on that server.
    ASSERT_TRUE(click("Rejoindre"));
    ASSERT_TRUE(eventually([&] { return text_shown("Rejoindre une partie") && text_shown("Canal : stable"); }, 20s))
        << body();
    shot("chat-join-confirm");
    ASSERT_TRUE(eventually([&] { return click("Rejoindre"); }, 5s)) << body();
    ASSERT_TRUE(eventually([&] { return !game_pids().empty(); }, 60s)) << body() << "\n--- logs\n" << logs();
    for (const pid_t pid : game_pids()) games.insert(pid);
    std::optional<fs::path> report;
    ASSERT_TRUE(eventually([&] { return (report = find_file("testgame-report.json")).has_value(); }, 30s));
    nlohmann::json args;
    EXPECT_TRUE(eventually(
        [&] {
            const auto parsed = nlohmann::json::parse(read_file(*report), nullptr, false);
            args = parsed.is_object() ? parsed.value("args", nlohmann::json::array()) : nlohmann::json::array();
            return !args.empty();
        },
        10s));
    const std::string line = args.dump();
    EXPECT_NE(line.find(R"("--server","play.vellmoor.test","--port","25565")"), std::string::npos) << line;
    EXPECT_TRUE(logged("auto-join: injection --server/--port")) << logs();
}

TEST_F(MainRoad, UploadsASkinThroughTheProgramAndWearsIt) {
    sign_in(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually(
        [&] {
            return page(
                       "(() => { const b = document.querySelector('button[aria-label=\"Paramètres Vellmoor\"]'); "
                       "if (!b) return false; b.click(); return true; })()") == "ok true";
        },
        30s))
        << body();
    ASSERT_TRUE(eventually([&] { return click("Apparence"); }, 20s)) << body();
    // The demo's two skins, drawn in 3D in the window.
    ASSERT_TRUE(eventually([&] { return text_shown("2 / 5 skins utilisés"); }, 20s)) << body();
    EXPECT_TRUE(eventually(
        [&] {
            return page("document.querySelectorAll('[data-viewer]').length") == "ok 3" &&
                   page("document.querySelectorAll('[data-viewer=loading]').length") == "ok 0";
        },
        30s))
        << body();
    // Every thumbnail keeps the model it drew.
    EXPECT_TRUE(eventually(
        [&] {
            return page(
                       "[...document.querySelectorAll('[data-skin-row] [data-viewer=ready] canvas')].map(c => { "
                       "const t = document.createElement('canvas'); t.width = c.width; t.height = c.height; "
                       "const g = t.getContext('2d'); g.drawImage(c, 0, 0); "
                       "return g.getImageData(0, 0, t.width, t.height).data.some((v, i) => i % 4 === 3 && v > 0); "
                       "}).join()") == "ok \"true,true\"";
        },
        20s))
        << body();
    shot("skins-wardrobe");

    // A 64×64 PNG drawn in the page is chosen in the file input as a player would; the
    // upload goes through the program to the demo backend, the name in the query.
    eval(
        "(window.__chosen = false, (() => { const c = document.createElement('canvas'); c.width = c.height = 64; "
        "const g = c.getContext('2d'); g.fillStyle = '#3060c0'; g.fillRect(0, 0, 64, 64); "
        "c.toBlob(b => { const input = document.querySelector('[data-testid=skin-file]'); const t = new "
        "DataTransfer(); "
        "t.items.add(new File([b], 'Mon skin & moi.png', {type: 'image/png'})); input.files = t.files; "
        "input.dispatchEvent(new Event('change', {bubbles: true})); window.__chosen = true; }, 'image/png'); })(), 1)");
    ASSERT_TRUE(eventually([&] { return eval("window.__chosen") == "ok true"; }, 10s));
    ASSERT_TRUE(eventually([&] { return text_shown("3 / 5 skins utilisés"); }, 30s)) << body() << "\n--- logs\n"
                                                                                     << logs();
    EXPECT_TRUE(text_shown("Mon skin & moi")) << body();

    // Wearing it: the row takes the pill.
    const std::string row =
        "[...document.querySelectorAll('[data-skin-row]')].find(r => r.innerText.includes('Mon skin & moi'))";
    ASSERT_EQ(page("(() => { const b = [..." + row +
                   ".querySelectorAll('button')].find(b => b.innerText.trim() === 'Utiliser'); "
                   "if (!b) return false; b.click(); return true; })()"),
              "ok true");
    EXPECT_TRUE(
        eventually([&] { return page(row + ".innerText.includes('En cours d’utilisation')") == "ok true"; }, 20s))
        << body();
    shot("skins-uploaded");
}

// The launcher by keyboard alone, with real key presses on the window, in the
// window's own engine: every step's control shows a focus ring that differs
// from its unfocused drawing at 3:1 in pixels read back from the X screen, and
// focus comes back to the control that opened each dialog and menu.
struct KeyboardRoad : MainRoad {
    std::unique_ptr<XInput> input;

    // What has focus: its label or text, cut short.
    std::string focused() {
        const std::string reply = page(
            "(() => { const e = document.activeElement; if (!e || e === document.body) return '<body>'; "
            "return (e.getAttribute('aria-label') || e.innerText || e.tagName).trim().replace(/\\s+/g, ' ').slice(0, "
            "60); })()");
        return reply.starts_with("ok ") ? nlohmann::json::parse(reply.substr(3)).get<std::string>() : reply;
    }
    bool focus_is(const std::string& test) {
        return page("(() => { const e = document.activeElement; return !!e && (" + test + "); })()") == "ok true";
    }
    // Waits for the page to have drawn its last change on the X screen: two
    // frames, then the same pixels read twice in a row.
    ScreenRect settled(int x, int y, int w, int h) {
        eval(
            "(window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => window.__painted = "
            "true)), 1)");
        eventually([&] { return eval("window.__painted") == "ok true"; }, 5s);
        const ScreenReader screen;
        ScreenRect last = screen.read(x, y, w, h);
        for (int k = 0; k < 40; ++k) {
            std::this_thread::sleep_for(50ms);
            ScreenRect now = screen.read(x, y, w, h);
            if (now == last) return now;
            last = std::move(now);
        }
        return last;
    }
    // Waits until focus has left the element marked `mark` (a JS string literal).
    void moved_from(const std::string& mark) {
        eventually(
            [&] {
                return page(
                           "(() => { const e = document.activeElement; return !e || !e.dataset || e.dataset.walk !== " +
                           mark + "; })()") == "ok true";
            },
            5s);
    }
    // Presses `press` until the focused element passes `test`, at most `max`
    // times; after each press, waits for focus to leave where it was, so that
    // a slow page never takes two presses for one.
    bool press_until(const std::string& test, const std::function<void()>& press, int max) {
        for (int k = 0; k < max; ++k) {
            if (focus_is(test)) return true;
            const std::string reply = page(
                "(() => { const e = document.activeElement; const m = String(Math.random()).slice(2); if (e && "
                "e.dataset) e.dataset.walk = m; return m; })()");
            press();
            if (reply.starts_with("ok \"")) moved_from(nlohmann::json::parse(reply.substr(3)).dump());
        }
        return focus_is(test);
    }
    // Tab until the focused element passes `test`, at most `max` presses.
    bool tab_to(const std::string& test, int max = 80) {
        return press_until(
            test, [&] { input->key(XK_Tab); }, max);
    }
    // The same with Shift+Tab, backwards.
    bool back_tab_to(const std::string& test, int max = 40) {
        return press_until(
            test, [&] { input->chord(XK_Shift_L, XK_Tab); }, max);
    }
    // The focused element, found again later as that very element (its text
    // may change meanwhile: a count in a button grows as the demo goes on),
    // or, when the page drew it anew, by its label.
    struct Focus {
        std::string mark;
        std::string label;
    };
    Focus focus_here() {
        Focus f{std::to_string(std::random_device{}()), focused()};
        page("(() => { const e = document.activeElement; if (e && e.dataset) e.dataset.focusMark = " +
             nlohmann::json(f.mark).dump() + "; return 1; })()");
        return f;
    }
    bool focus_back_on(const Focus& f) {
        return focus_is("!!e.dataset && e.dataset.focusMark === " + nlohmann::json(f.mark).dump()) ||
               focused() == f.label;
    }
    // The focused control's ring: the control and 6 px around it read with
    // focus, then once Shift+Tab has moved focus away, then focus is brought
    // back with Tab. The changed pixels must go at least once around it.
    void expect_ring(const std::string& name) {
        const Focus here = focus_here();
        long changed = 0, perimeter = 0;
        int w = 0, h = 0;
        // A frame can reach the X screen a little after the page drew it: a
        // reading that shows no change is taken again, three times at most.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string reply = page(
                "(() => { const r = document.activeElement.getBoundingClientRect(); return [Math.round(window.screenX "
                "+ r.left - 6), "
                "Math.round(window.screenY + r.top - 6), Math.round(r.width + 12), Math.round(r.height + 12)].join(' "
                "'); })()");
            int x = 0, y = 0;
            ASSERT_EQ(std::sscanf(reply.c_str(), "ok \"%d %d %d %d\"", &x, &y, &w, &h), 4) << reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
            const ScreenRect with = settled(x, y, w, h);
            if (attempt == 0) shot("kbd-" + name);
            page("(document.activeElement.dataset.walk = 'ring', 1)");
            input->chord(XK_Shift_L, XK_Tab);
            moved_from("'ring'");
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
            const ScreenRect without = settled(x, y, w, h);
            input->key(XK_Tab);
            EXPECT_TRUE(eventually([&] { return focus_back_on(here); }, 5s))
                << name << ": focus did not come back to " << here.label << ", it is on " << focused();
            changed = pixels_changed_at_3_to_1(with, without);
            perimeter = 2L * (w - 12 + h - 12);
            if (changed >= perimeter) break;
        }
        EXPECT_GE(changed, perimeter) << name << " (" << here.label << "): " << changed
                                      << " pixels changed at 3:1 around a " << (w - 12) << "x" << (h - 12)
                                      << " control";
        ::testing::Test::RecordProperty("ring-" + name, std::to_string(changed) + "/" + std::to_string(perimeter));
    }
    // Enter on the focused control opens a layer (`opened`, an expression);
    // Escape closes it and focus is on the control again.
    void opens_and_gives_back(const std::string& name, const std::string& opened) {
        const Focus here = focus_here();
        input->key(XK_Return);
        ASSERT_TRUE(eventually([&] { return page("!!(" + opened + ")") == "ok true"; }, 10s)) << name << "\n" << body();
        escape_gives_back(name, opened, here);
    }
    // Enter on the focused control starts work that ends, once `settled`
    // holds, either on a line in the page or on a layer (`layer`, an
    // expression) that Escape closes; either way focus is on the control again.
    void settles_and_gives_back(const std::string& name, const std::string& layer,
                                const std::function<bool()>& settled) {
        const Focus here = focus_here();
        input->key(XK_Return);
        ASSERT_TRUE(eventually(settled, 20s)) << name << "\n" << body();
        if (page("!!(" + layer + ")") == "ok true") return escape_gives_back(name, layer, here);
        shot("kbd-" + name + "-line");
        EXPECT_TRUE(eventually([&] { return focus_back_on(here); }, 5s))
            << name << ": focus went to " << focused() << ", not " << here.label;
    }
    // The open layer `layer` holds focus; Escape closes it and focus is on
    // the control `here` again.
    void escape_gives_back(const std::string& name, const std::string& layer, const Focus& here) {
        EXPECT_TRUE(eventually(
            [&] {
                return page("(() => { const l = " + layer +
                            "; return !!l && l.contains(document.activeElement); })()") == "ok true";
            },
            5s))
            << name << ": focus stayed outside, on " << focused();
        shot("kbd-" + name + "-open");
        input->key(XK_Escape);
        EXPECT_TRUE(eventually([&] { return page("!(" + layer + ")") == "ok true"; }, 5s)) << name << "\n" << body();
        EXPECT_TRUE(eventually([&] { return focus_back_on(here); }, 5s))
            << name << ": focus went to " << focused() << ", not " << here.label;
    }
    static constexpr const char* kDialog = "document.querySelector('[role=dialog]')";
    // Signs in, installs, launches the demo game by keyboard and waits for
    // the crash dialog showing `text`, with focus in it.
    void play_until_the_crash_dialog(const std::string& text) {
        sign_in_and_install(false);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(tab_to(label_is("Jouer"))) << focused();
        input->key(XK_Return);
        ASSERT_TRUE(eventually([&] { return text_shown(text); }, 60s)) << body() << "\n--- logs\n" << logs();
        const std::string dialog = kDialog;
        EXPECT_TRUE(eventually([&] { return page(dialog + "?.contains(document.activeElement)") == "ok true"; }, 5s))
            << focused();
    }
    // Focus is on the page's own content: not lost to the body, not behind a
    // layer, not on the window's buttons (where a Return minimises the launcher).
    static constexpr const char* on_the_page = "e !== document.body && !e.closest('[inert]') && !!e.closest('main')";
    // Tests on the focused element `e`: its label or text is, or starts with, `text`.
    static std::string label_is(const std::string& text) {
        return "(e.getAttribute('aria-label') || e.innerText || '').trim() === " + nlohmann::json(text).dump();
    }
    static std::string label_starts(const std::string& text) {
        return "(e.getAttribute('aria-label') || e.innerText || '').trim().startsWith(" + nlohmann::json(text).dump() +
               ")";
    }
    void SetUp() override {
        MainRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        input = std::make_unique<XInput>();
        ASSERT_TRUE(input->ready());
        // The window takes the keyboard as it would on a desktop.
        eval("(window.focus(), 1)");
    }
};

TEST_F(KeyboardRoad, SignsInAcceptsTheTermsAndWalksThePagesWithAFocusThatShowsAndComesBack) {
    // 1. Sign-in: Tab to the button, Enter.
    ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
    // The window fits the sign-in card first: the ring is read once it stands still.
    EXPECT_TRUE(eventually(
        [&] {
            return eval(
                       "(() => { const r = "
                       "document.querySelector('[data-testid=sign-in-layout]').getBoundingClientRect(); "
                       "return window.innerWidth === 720 && Math.abs(window.innerHeight - Math.max(300, "
                       "Math.ceil(r.height))) <= 1; })()") == "ok true";
        },
        10s));
    ASSERT_TRUE(tab_to(label_is("Se connecter avec Tolvan"), 20)) << focused();
    expect_ring("01-sign-in");
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return text_shown("J'accepte"); }, 45s)) << body() << "\n"
                                                                          << read_file(dir / "xdg-open.log");

    // 2. The terms: their text takes focus and scrolls by keyboard; Tab to "J'accepte", Enter.
    const std::string terms = "document.querySelector('[role=region][aria-label=\"Conditions d\\'utilisation\"]')";
    ASSERT_TRUE(tab_to("e === " + terms, 10)) << focused();
    expect_ring("02-terms-text");
    if (page(terms + ".scrollHeight > " + terms + ".clientHeight + 4") == "ok true") {
        input->key(XK_Next);
        EXPECT_TRUE(eventually([&] { return page(terms + ".scrollTop > 0") == "ok true"; }, 5s));
    }
    ASSERT_TRUE(tab_to(label_is("J'accepte"), 10)) << focused();
    expect_ring("03-terms-accept");
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return page("!!button('Installer')") == "ok true"; }, 30s)) << body();

    // 3. The play page's main button.
    ASSERT_TRUE(tab_to(label_starts("Installer"))) << focused();
    expect_ring("04-install");

    // 4. Friends: the add-friend dialog gives focus back; a friend's menu answers the arrows.
    ASSERT_TRUE(eventually(
        [&] { return page("!!document.querySelector('button[aria-label^=\"Options pour \"]')") == "ok true"; }, 30s))
        << body();
    ASSERT_TRUE(tab_to(label_starts("Ajouter un ami"))) << focused();
    expect_ring("05-add-friend");
    opens_and_gives_back("06-add-friend", "document.querySelector('[role=dialog]')");
    ASSERT_TRUE(tab_to(label_starts("Options pour "))) << focused();
    expect_ring("07-friend-options");
    {
        const Focus here = focus_here();
        input->key(XK_Return);
        ASSERT_TRUE(eventually([&] { return focus_is("e.getAttribute('role') === 'menuitem'"); }, 5s)) << focused();
        const std::string first = focused();
        input->key(XK_Down);
        EXPECT_TRUE(
            eventually([&] { return focused() != first && focus_is("e.getAttribute('role') === 'menuitem'"); }, 5s))
            << focused();
        shot("kbd-08-friend-menu");
        input->key(XK_Escape);
        EXPECT_TRUE(eventually([&] { return focus_back_on(here); }, 5s)) << focused();
    }

    // 5. Settings: the theme's list and the terms viewer, each giving focus back.
    ASSERT_TRUE(tab_to(label_starts("Paramètres") + " && !" + label_starts("Paramètres Vellmoor"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return text_shown("Démarrage"); }, 10s)) << body();
    ASSERT_TRUE(tab_to(label_is("Application"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to(label_starts("Thème"))) << focused();
    expect_ring("09-theme");
    {
        const Focus here = focus_here();
        input->key(XK_Return);
        ASSERT_TRUE(eventually([&] { return focus_is("e.getAttribute('role') === 'menuitemradio'"); }, 5s))
            << focused();
        shot("kbd-10-theme-menu");
        input->key(XK_Escape);
        EXPECT_TRUE(eventually([&] { return focus_back_on(here); }, 5s)) << focused();
        // The rest of the walk in the light theme, chosen by keyboard.
        input->key(XK_Return);
        ASSERT_TRUE(eventually([&] { return focus_is("e.getAttribute('role') === 'menuitemradio'"); }, 5s))
            << focused();
        ASSERT_TRUE(press_until(
            label_is("Clair"), [&] { input->key(XK_Down); }, 10))
            << focused();
        input->key(XK_Return);
        ASSERT_TRUE(
            eventually([&] { return page("document.documentElement.classList.contains('light')") == "ok true"; }, 5s));
        EXPECT_TRUE(eventually([&] { return focus_is(label_starts("Thème")); }, 5s)) << focused();
        expect_ring("10-theme-light");
    }
    ASSERT_TRUE(tab_to(label_is("Revoir"))) << focused();
    expect_ring("11-terms-again");
    opens_and_gives_back("12-terms-viewer", "document.querySelector('[role=dialog]')");
    // The manual update check: a dialog when the check finds or fails something, a
    // line in the row when the launcher is current; focus stays on the button or comes back to it.
    ASSERT_TRUE(tab_to(label_is("Vérifier"))) << focused();
    expect_ring("12b-check-updates");
    {
        // The check's own box ("Recherche de mises à jour…") opens and closes by
        // itself: wait for what the check ends on, the row's line or a box that stays.
        const std::string dialog = "document.querySelector('[role=dialog]')";
        ASSERT_NO_FATAL_FAILURE(settles_and_gives_back("12c-update-check", dialog, [&] {
            return text_shown("Tu es déjà à jour.") ||
                   (page("!!" + dialog) == "ok true" && !text_shown("Recherche de mises à jour"));
        }));
    }

    // Diagnostics: the log viewer and the log cleanup, each giving focus back.
    ASSERT_TRUE(tab_to("!!e.closest('nav[aria-label=\"Paramètres\"]') && " + label_is("Diagnostics"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to(label_is("Voir les logs"))) << focused();
    expect_ring("12d-logs");
    opens_and_gives_back("12e-logs-viewer", "document.querySelector('[role=dialog]')");
    ASSERT_TRUE(tab_to(label_is("Nettoyer…"))) << focused();
    {
        const std::string dialog = "document.querySelector('[role=alertdialog], [role=dialog]')";
        ASSERT_NO_FATAL_FAILURE(settles_and_gives_back("12f-log-cleanup", dialog, [&] {
            return text_shown("Rien à nettoyer") || page("!!" + dialog) == "ok true";
        }));
    }

    // 6. The game's performance settings: the memory slider shows its focus too.
    ASSERT_TRUE(tab_to("e.closest('nav[aria-label=\"Jeux\"]') && " + label_is("VM — Vellmoor"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to(label_is("Paramètres Vellmoor"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to(label_is("Performance"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to(label_is("RAM maximum"))) << focused();
    expect_ring("13-ram-slider");
}
TEST_F(KeyboardRoad, ChatsRepliesReactsInstallsAndLaunchesByKeyboard) {
    sign_in(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually(
        [&] { return logs().find("realtime: subscription confirmed channel=private-user.") != std::string::npos; },
        30s))
        << logs();

    // The conversation with the demo friend, opened by keyboard: focus goes to its composer.
    ASSERT_TRUE(tab_to("!!e.closest('nav') && " + label_starts("Messages"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to("!!e.closest('section[aria-label=Conversations]') && (e.innerText || '').includes('maelis')"))
        << focused();
    expect_ring("20-conversation");
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return focus_is("e.tagName === 'TEXTAREA'"); }, 10s)) << focused();
    for (const KeySym k : std::initializer_list<KeySym>{XK_k, XK_b, XK_d, XK_space, XK_o, XK_k}) input->key(k);
    input->key(XK_Return);
    // The demo friend answers a moment later: the thread is still once the answer is in.
    ASSERT_TRUE(eventually([&] { return text_shown("kbd ok") && text_shown("Bien reçu !"); }, 20s)) << body();
    shot("kbd-21-sent");

    // Reply: Shift+Tab reaches a message in a few presses; Enter opens its actions, "Répondre" goes back to the
    // composer.
    ASSERT_TRUE(back_tab_to("e.matches('[data-message-id]')")) << focused();
    shot("kbd-22-message");
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return focused() == "Répondre"; }, 5s)) << focused();
    shot("kbd-23-actions");
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return focus_is("e.tagName === 'TEXTAREA'"); }, 5s)) << focused();
    EXPECT_TRUE(text_shown("Réponse à")) << body();
    input->key(XK_Escape);

    // Mention: "@m" opens the member list, the arrows and Enter choose, nothing is sent until Enter in the text.
    ASSERT_TRUE(eventually([&] { return focus_is("e.tagName === 'TEXTAREA'"); }, 5s)) << focused();
    input->chord(XK_Shift_L, XK_at);
    input->key(XK_m);
    const std::string mentions = "document.querySelector('[role=listbox][aria-label=Mentions]')";
    ASSERT_TRUE(
        eventually([&] { return page("!!" + mentions + "?.querySelector('[role=option]')") == "ok true"; }, 10s))
        << body();
    EXPECT_TRUE(focus_is("e.tagName === 'TEXTAREA'")) << focused();
    shot("kbd-23b-mention-list");
    input->key(XK_Return);
    EXPECT_TRUE(
        eventually([&] { return page("document.activeElement.value.startsWith('@maelis ')") == "ok true"; }, 5s))
        << page("document.activeElement.value");
    // Choosing the member sent nothing: no row holds the mention. A sent message shows at once at the thread's
    // end, which is drawn; how many rows are drawn follows the composer's height, so their count says nothing.
    EXPECT_EQ(
        page("[...document.querySelectorAll('[data-message-id]')].some((e) => e.textContent.includes('@maelis'))"),
        "ok false");
    for (const KeySym k : std::initializer_list<KeySym>{XK_m, XK_e, XK_r, XK_c, XK_i}) input->key(k);
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return text_shown("@maelis merci"); }, 20s)) << body();
    shot("kbd-23c-mention-sent");

    // React: back to the message, Tab into its quick reactions, the side arrow, Enter.
    ASSERT_TRUE(back_tab_to("e.matches('[data-message-id]')")) << focused();
    ASSERT_TRUE(tab_to(label_is("Réaction rapide"), 10)) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return focus_is("e.closest('[role=menu]') !== null"); }, 5s)) << focused();
    input->key(XK_Right);
    shot("kbd-24-reactions");
    input->key(XK_Return);
    EXPECT_TRUE(eventually(
        [&] {
            return page("!!document.querySelector('[data-message-id] button[title=\"Retirer ma réaction\"]')") ==
                   "ok true";
        },
        10s))
        << body();

    // Install and launch by keyboard: nothing behind the launch screen takes focus.
    ASSERT_TRUE(tab_to("!!e.closest('nav[aria-label=\"Jeux\"]') && " + label_is("VM — Vellmoor"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(tab_to(label_starts("Installer"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return page("!!button('Jouer')") == "ok true"; }, 90s)) << body() << "\n" << logs();
    ASSERT_TRUE(tab_to(label_is("Jouer"))) << focused();
    expect_ring("25-play");
    input->key(XK_Return);
    for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(eventually([&] { return focus_is("!e.closest('[inert]')"); }, 5s))
            << "focus behind the launch screen: " << focused();
        if (k == 0 && page("!!document.querySelector('[role=dialog][aria-label^=\"Lancement de\"]')") == "ok true")
            shot("kbd-26-launch");
        input->key(XK_Tab);
    }
    ASSERT_TRUE(eventually([&] { return !game_pids().empty(); }, 60s)) << body() << "\n--- logs\n" << logs();
    for (const pid_t pid : game_pids()) games.insert(pid);
}

// What a screen reader reaches, read over the session's accessibility bus
// (AT-SPI) in the real window: while a modal dialog is open, every control
// the tree holds is inside it, from the first screen on, whatever mounted
// behind it since it opened. The demo offers a launcher update, so the
// update dialog opens at start over the sign-in screen.
struct AssistiveRoad : KeyboardRoad {
    AssistiveRoad() {
        devserver_args = {"--launcher-release", env_or("TOLVAN_DEMO_RELEASE", "demo-release")};
        accessibility_bus = true;
    }

    struct Control {
        std::string role, name, layer;  // layer: the name of the dialog holding it, or empty
    };
    // The controls of the launcher's window on the accessibility bus.
    std::vector<Control> controls() {
        const std::string command = "/usr/bin/python3 '" + env_or("TOLVAN_ATSPI_CONTROLS", "atspi_controls.py") + "' " +
                                    std::to_string(launcher_pid) + " 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
            ::pclose(pipe);
        }
        const auto reply = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(reply.is_object() && reply.contains("controls")) << out;
        std::vector<Control> found;
        if (!reply.is_object() || !reply.contains("controls")) return found;
        for (const auto& c : reply["controls"])
            found.push_back({c.value("role", ""), c.value("name", ""),
                             c["layer"].is_object() ? c["layer"].value("name", "?") : ""});
        return found;
    }
    static std::string listed(const std::vector<Control>& list) {
        std::string text;
        for (const auto& c : list)
            text += "  " + c.role + " \"" + c.name + "\"" + (c.layer.empty() ? "" : " in \"" + c.layer + "\"") + "\n";
        return text;
    }
    // The accessible name of the last dialog of the page: its label, else the text it is labelled by.
    std::string dialog_name() {
        const std::string reply = page(
            "(() => { const all = document.querySelectorAll('[role=dialog], [role=alertdialog]'); const d = "
            "all[all.length - 1]; if (!d) return ''; const by = (d.getAttribute('aria-labelledby') || '').split(' ')"
            ".map(id => document.getElementById(id)?.textContent.trim() || '').filter(t => t).join(' '); return "
            "(d.getAttribute('aria-label') || by).trim()"
            ".replace(/\\s+/g, ' '); })()");
        return reply.starts_with("ok ") ? nlohmann::json::parse(reply.substr(3)).get<std::string>() : reply;
    }
    // The tree, once it settles, holds controls of the open dialog (found by
    // its accessible name) and none outside a dialog.
    void only_the_dialog_is_reachable(const std::string& stage) {
        const std::string dialog = dialog_name();
        ASSERT_FALSE(dialog.empty()) << stage << ": the open dialog has no name";
        std::vector<Control> last;
        const bool held = eventually(
            [&] {
                last = controls();
                const bool inside =
                    std::any_of(last.begin(), last.end(), [&](const Control& c) { return c.layer == dialog; });
                const bool outside =
                    std::any_of(last.begin(), last.end(), [](const Control& c) { return c.layer.empty(); });
                return inside && !outside;
            },
            15s);
        EXPECT_TRUE(held) << stage << ": with \"" << dialog << "\" open the accessibility tree holds\n" << listed(last);
        ::testing::Test::RecordProperty("atspi-" + stage, std::to_string(last.size()));
    }
    // The menu of the button `opener` (a selector), opened by keyboard, shows
    // on the bus as items of `role` named `names`, outside any dialog; Escape
    // closes it.
    void menu_is_on_the_bus(const std::string& stage, const std::string& opener, const std::string& role,
                            const std::vector<std::string>& names) {
        ASSERT_EQ(page("(() => { const b = document.querySelector('" + opener +
                       "'); if (!b) return false; b.focus(); return true; })()"),
                  "ok true")
            << body();
        input->key(XK_Return);
        ASSERT_TRUE(eventually([&] { return focus_is("!!e.closest('[role=menu]')"); }, 5s)) << focused();
        std::vector<Control> last;
        const bool shown = eventually(
            [&] {
                last = controls();
                return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                    return std::any_of(last.begin(), last.end(), [&](const Control& c) {
                        return c.role == role && c.name.find(name) != std::string::npos && c.layer.empty();
                    });
                });
            },
            15s);
        EXPECT_TRUE(shown) << stage << ": the menu's items are not on the bus as " << role << "\n" << listed(last);
        shot("a11y-" + stage);
        input->key(XK_Escape);
        EXPECT_TRUE(eventually([&] { return page("!document.querySelector('[role=menu]')") == "ok true"; }, 5s));
    }
    // Tab and Shift+Tab `presses` times each: focus never leaves the open dialog.
    void keyboard_stays_in_dialog(const std::string& stage, int presses = 12) {
        const std::string inside = "!!e.closest('[role=dialog], [role=alertdialog]')";
        for (int k = 0; k < 2 * presses; ++k) {
            const std::string mark = page(
                "(() => { const e = document.activeElement; const m = String(Math.random()).slice(2); if (e && "
                "e.dataset) e.dataset.walk = m; return m; })()");
            if (k < presses) input->key(XK_Tab);
            else input->chord(XK_Shift_L, XK_Tab);
            if (mark.starts_with("ok \"")) moved_from(nlohmann::json::parse(mark.substr(3)).dump());
            ASSERT_TRUE(focus_is(inside)) << stage << ": press " << k + 1 << " put focus on " << focused();
        }
    }
};

TEST_F(AssistiveRoad, NothingOutsideAnOpenDialogIsReachableFromTheFirstScreen) {
    // 1. The update dialog over the sign-in screen.
    const std::string update = "document.querySelector('[role=dialog][aria-label=\"Mise à jour de Tolvan Launcher\"]')";
    ASSERT_TRUE(eventually([&] { return page("!!" + update + " && !!button('Plus tard')") == "ok true"; }, 30s))
        << body();
    ASSERT_TRUE(eventually([&] { return focus_is("!!e.closest('[role=dialog]')"); }, 10s)) << focused();
    only_the_dialog_is_reachable("update-dialog");
    keyboard_stays_in_dialog("update-dialog");
    shot("a11y-01-update-dialog");
    // Escape closes it; focus, which nothing had before it opened, goes to the sign-in screen, not the body.
    input->key(XK_Escape);
    ASSERT_TRUE(eventually([&] { return page("!" + update) == "ok true"; }, 10s)) << body();
    EXPECT_TRUE(
        eventually([&] { return focus_is("e !== document.body && !!e.closest('[data-testid=sign-in-layout]')"); }, 5s))
        << focused();

    // 2. The terms, with the signed-in pages mounting behind them.
    ASSERT_TRUE(click("Se connecter avec Tolvan"));
    ASSERT_TRUE(eventually([&] { return text_shown("J'accepte"); }, 45s)) << body() << "\n"
                                                                          << read_file(dir / "xdg-open.log");
    ASSERT_TRUE(eventually(
        [&] { return page("!!document.querySelector('nav[aria-label=\"Jeux\"] button')") == "ok true"; }, 30s))
        << body();
    only_the_dialog_is_reachable("terms");
    keyboard_stays_in_dialog("terms");
    shot("a11y-02-terms");
    // "J'accepte" by keyboard: the gate goes, focus lands on the page behind it, not on the body.
    ASSERT_TRUE(tab_to(label_is("J'accepte"), 10)) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return page("!!button('Installer')") == "ok true"; }, 30s)) << body();
    EXPECT_TRUE(eventually([&] { return focus_is("e !== document.body && !e.closest('[inert]')"); }, 5s)) << focused();

    // 3. The group's conversation: the GIF dialog and the group's settings over its thread.
    ASSERT_TRUE(eventually(
        [&] {
            return page(
                       "(() => { const b = document.querySelector('nav button[aria-label^=\"Messages\"]'); "
                       "if (b) b.click(); return !!b; })()") == "ok true";
        },
        10s));
    ASSERT_TRUE(eventually(
        [&] {
            return page(
                       "(() => { const b = [...document.querySelectorAll('section[aria-label=Conversations] "
                       "button')].find(b => b.innerText.includes('Escouade du soir')); if (b) b.click(); "
                       "return !!b; })()") == "ok true";
        },
        20s))
        << body();
    ASSERT_TRUE(eventually([&] { return page("!!document.querySelector('[data-message-id]')") == "ok true"; }, 20s))
        << body();
    ASSERT_EQ(page("(() => { const b = document.querySelector('button[aria-label=\"Insérer un GIF\"]'); if (!b) "
                   "return false; b.click(); return true; })()"),
              "ok true");
    ASSERT_TRUE(eventually([&] { return page("!!document.querySelector('[role=dialog]')") == "ok true"; }, 10s));
    only_the_dialog_is_reachable("gif");
    shot("a11y-03-gif");
    input->key(XK_Escape);
    ASSERT_TRUE(eventually([&] { return page("!document.querySelector('[role=dialog]')") == "ok true"; }, 10s));
    ASSERT_TRUE(click("Gérer le groupe")) << body();
    ASSERT_TRUE(eventually([&] { return page("!!document.querySelector('[role=dialog]')") == "ok true"; }, 10s));
    only_the_dialog_is_reachable("group");
    keyboard_stays_in_dialog("group");
    shot("a11y-04-group");
    input->key(XK_Escape);
    ASSERT_TRUE(eventually([&] { return page("!document.querySelector('[role=dialog]')") == "ok true"; }, 10s));

    // 4. Menus: the conversation's options and the player's own status.
    menu_is_on_the_bus("05-conversation-menu", "button[aria-label=Options]", "menu item",
                       {"Gérer le groupe", "Messages épinglés", "Quitter le groupe"});
    menu_is_on_the_bus("06-status-menu", "button[aria-label^=\"Statut\"]", "radio menu item",
                       {"En ligne", "Absent", "Ne pas déranger", "Invisible"});
}

// Desktop text at 200 % (GDK_DPI_SCALE=2): WebKit zooms the page by it, and
// the window is sized for that zoom, held to the 1280x1024 screen. The update
// dialog and the sign-in screen fit: nothing starts above or left of the
// window, no control's text is cut, and whatever is taller scrolls.
struct LargeTextRoad : KeyboardRoad {
    LargeTextRoad() {
        devserver_args = {"--launcher-release", env_or("TOLVAN_DEMO_RELEASE", "demo-release")};
        launcher_env = {"GDK_DPI_SCALE=2"};
    }
    // Every control under `root` (an expression), brought into view as a
    // player would scroll to it, lies inside the window and shows its whole
    // text; the answer lists those that do not.
    std::string cut_controls(const std::string& root) {
        return page("(() => { const out = []; for (const b of " + root +
                    ".querySelectorAll('button, a[href], input')) { b.scrollIntoView({block: 'nearest', inline: "
                    "'nearest'}); const r = b.getBoundingClientRect(); if (r.width < 1) continue; "
                    "if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + "
                    "0.5 || b.scrollWidth > b.clientWidth + 1) out.push((b.innerText || b.getAttribute('aria-label') "
                    "|| b.tagName).trim() + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',')); } "
                    "return out.join(' | '); })()");
    }
};

TEST_F(LargeTextRoad, TheUpdateDialogAndTheSignInScreenFitAtTwiceTheText) {
    const std::string update = "document.querySelector('[role=dialog][aria-label=\"Mise à jour de Tolvan Launcher\"]')";
    ASSERT_TRUE(eventually([&] { return page("!!" + update + " && !!button('Plus tard')") == "ok true"; }, 30s))
        << body();
    // The window is sized for the zoom: the page gets more than half of the 720 CSS pixels it asked.
    EXPECT_TRUE(
        eventually([&] { return eval("window.innerWidth >= 640 && window.innerHeight >= 300") == "ok true"; }, 10s))
        << eval("[window.innerWidth, window.innerHeight, window.outerWidth, window.outerHeight].join(' ')");
    const std::string box = "(() => { const r = " + update +
                            ".getBoundingClientRect(); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && "
                            "r.bottom <= innerHeight; })()";
    EXPECT_TRUE(eventually([&] { return page(box) == "ok true"; }, 10s))
        << page("JSON.stringify(" + update + ".getBoundingClientRect()) + ' in ' + innerWidth + 'x' + innerHeight");
    EXPECT_EQ(cut_controls(update), "ok \"\"");
    shot("large-text-01-update");
    ASSERT_TRUE(click("Plus tard"));
    ASSERT_TRUE(eventually([&] { return page("!" + update) == "ok true"; }, 10s)) << body();

    const std::string layout = "document.querySelector('[data-testid=sign-in-layout]')";
    ASSERT_TRUE(eventually([&] { return page("!!button('Se connecter avec Tolvan')") == "ok true"; }, 10s)) << body();
    const std::string heading = "(() => { const r = " + layout +
                                ".querySelector('h1, h2').getBoundingClientRect(); return r.top >= 0 && r.left >= 0; "
                                "})()";
    EXPECT_TRUE(eventually([&] { return page(heading) == "ok true"; }, 10s))
        << page("JSON.stringify(" + layout + ".querySelector('h1, h2').getBoundingClientRect())");
    EXPECT_EQ(
        page("document.documentElement.scrollWidth <= innerWidth && " + layout + ".getBoundingClientRect().left >= 0"),
        "ok true")
        << page("JSON.stringify(" + layout + ".getBoundingClientRect()) + ' in ' + innerWidth");
    EXPECT_EQ(cut_controls(layout), "ok \"\"");
    shot("large-text-02-sign-in");
}

// Every screen and dialog the demo lets a player reach, walked at a desktop
// text scale in the smallest window the launcher keeps (720x500 CSS pixels,
// held to the screen's 1280 pixels at 200 %): each control and heading,
// scrolled to as a player would, lies inside the window and inside every box
// that clips it, and no button cuts its text without an ellipsis.
struct TextScaleWalk : LargeTextRoad {
    std::string scale_name;
    int stage = 0;
    bool crash_report = false;
    explicit TextScaleWalk(const char* scale) {
        launcher_env = {std::string("GDK_DPI_SCALE=") + scale};
        scale_name = std::to_string(static_cast<int>(std::lround(std::atof(scale) * 100)));
    }
    // The controls and headings under `root` (an expression) that cannot be
    // brought inside the window and their clipping boxes; empty when all can.
    std::string unreachable(const std::string& root) {
        const std::string reply = page(
            "(() => { const root = " + root +
            "; if (!root) return 'no such root'; const out = [];"
            // The box the element is drawn in: the window cut by each ancestor that clips it. An
            // absolutely placed element escapes the boxes below its containing block, a fixed one all.
            "const clip = (el) => { let l = 0, t = 0, r = innerWidth, b = innerHeight; "
            "let pos = getComputedStyle(el).position; "
            "for (let p = el.parentElement; p && pos !== 'fixed'; p = p.parentElement) { const s = "
            "getComputedStyle(p); "
            "if (pos === 'absolute' && s.position === 'static' && s.transform === 'none') continue; "
            "if (s.overflowX !== 'visible' || s.overflowY !== 'visible') { const q = p.getBoundingClientRect(); "
            "l = Math.max(l, q.left); t = Math.max(t, q.top); r = Math.min(r, q.right); b = Math.min(b, q.bottom); } "
            "pos = s.position; } return [l, t, r, b]; };"
            "const name = (el) => (el.getAttribute('aria-label') || el.innerText || el.getAttribute('placeholder') || "
            "el.tagName).trim().replace(/\\s+/g, ' ').slice(0, 40);"
            "const all = root.querySelectorAll('button, a[href], input, select, textarea, [role=slider], [role=tab], "
            "[role=menuitem], [role=menuitemradio], [tabindex=\"0\"], summary, h1, h2, h3');"
            "for (const el of all) { if (el.closest('[inert]') && !root.closest('[inert]')) continue; "
            "if (getComputedStyle(el).visibility === 'hidden' || el.getClientRects().length === 0) continue; "
            "el.scrollIntoView({block: 'nearest', inline: 'nearest', behavior: 'instant'}); "
            "const r = el.getBoundingClientRect(); if (r.width < 2 || r.height < 2) continue; const c = clip(el); "
            "if (r.left < c[0] - 1 || r.top < c[1] - 1 || r.right > c[2] + 1 || r.bottom > c[3] + 1) "
            "out.push(name(el) + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ' in ' + "
            "c.map(Math.round).join(',')); "
            "else if (el.tagName === 'BUTTON' && getComputedStyle(el).overflowX !== 'visible' && "
            "el.scrollWidth > el.clientWidth + 1 && "
            "![el, ...el.querySelectorAll('*')].some((e) => getComputedStyle(e).textOverflow === 'ellipsis')) "
            "out.push(name(el) + ' cut to ' + el.clientWidth + ' of ' + el.scrollWidth + ' px'); "
            // An empty field shows its placeholder on one line, whole.
            "else if (el.placeholder && !el.value) { const s = getComputedStyle(el); const g = "
            "document.createElement('canvas').getContext('2d'); g.font = s.font; const room = el.clientWidth - "
            "parseFloat(s.paddingLeft) - parseFloat(s.paddingRight); const need = "
            "g.measureText(el.placeholder).width; if (need > room + 1) out.push(name(el) + ' shows ' + "
            "Math.round(room) "
            "+ ' of ' + Math.round(need) + ' px of its placeholder'); } } "
            "return [...new Set(out)].join(' | '); })()");
        return reply.starts_with("ok ") ? nlohmann::json::parse(reply.substr(3)).get<std::string>() : reply;
    }
    // The screen shown under `root` fits or scrolls; a screenshot keeps it.
    void fits(const std::string& name, const std::string& root = "document.body") {
        std::string last;
        const bool held = eventually([&] { return (last = unreachable(root)).empty(); }, 5s);
        EXPECT_TRUE(held) << name << " at " << scale_name << " %: " << last;
        // Nor does a box of the page scroll sideways: a line too long for its column.
        EXPECT_EQ(page("[...document.querySelectorAll('*')].filter((e) => ['auto', 'scroll']"
                       ".includes(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1)"
                       ".map((e) => e.className + ' ' + e.clientWidth + ' of ' + e.scrollWidth + ' px').join(' | ')"),
                  "ok \"\"")
            << name << " at " << scale_name << " %";
        // Back to the top, as the screen opened.
        page("(document.querySelectorAll('*').forEach((e) => { if (e.scrollTop) e.scrollTop = 0; }), 1)");
        char number[16];
        std::snprintf(number, sizeof number, "%02d", ++stage);
        // Section names hold spaces, accents and "&": the file's name keeps letters and digits.
        std::string file;
        for (const char c : name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        shot("text-" + scale_name + "-" + number + "-" + file);
    }
    // Clicks the first drawn element of `selector` whose label or text is `text`.
    bool press(const std::string& selector, const std::string& text) {
        return page("(() => { const t = " + nlohmann::json(text).dump() + "; const e = [...document.querySelectorAll(" +
                    nlohmann::json(selector).dump() +
                    ")].find((e) => e.getClientRects().length > 0 && [e.getAttribute('aria-label') || '', e.innerText]"
                    ".some((l) => l.trim() === t || l.trim().startsWith(t + ' '))); if (!e) return false; e.click(); "
                    "return true; })()") == "ok true";
    }
    bool shown(const std::string& expression) { return page("!!(" + expression + ")") == "ok true"; }
    // The last dialog of the page.
    static constexpr const char* kDialog = "[...document.querySelectorAll('[role=dialog], [role=alertdialog]')].pop()";
    // Opens a dialog with `open`, checks it, closes it with Escape.
    void dialog_fits(const std::string& name, const std::function<bool()>& open) {
        ASSERT_TRUE(eventually(open, 10s)) << name << "\n" << body();
        ASSERT_TRUE(eventually([&] { return shown(kDialog); }, 10s)) << name << "\n" << body();
        fits(name, kDialog);
        input->key(XK_Escape);
        ASSERT_TRUE(eventually([&] { return !shown(kDialog); }, 10s)) << name << " stayed open";
    }
    // Every section of the settings page whose side list is `nav`.
    void sections_fit(const std::string& prefix, const std::string& nav) {
        const std::string reply =
            page("JSON.stringify([...document.querySelectorAll(" + nlohmann::json(nav + " button").dump() +
                 ")].map((b) => b.innerText.trim())"
                 ".filter((t) => t && t !== 'Retour au jeu' && t !== 'Se déconnecter'))");
        ASSERT_TRUE(reply.starts_with("ok ")) << reply;
        const auto sections = nlohmann::json::parse(nlohmann::json::parse(reply.substr(3)).get<std::string>());
        ASSERT_GE(sections.size(), 3u) << reply;
        for (const auto& section : sections) {
            ASSERT_TRUE(press(nav + " button", section.get<std::string>())) << section;
            fits(prefix + "-" + section.get<std::string>());
        }
    }

    // The update dialog at start, the sign-in screen, the terms gate, then
    // the play page in the smallest window once `ready` (an expression)
    // holds; each checked when `check` is set.
    void reach_small_play_page(bool check, const std::string& ready = "button('Installer')") {
        const std::string update =
            "document.querySelector('[role=dialog][aria-label=\"Mise à jour de Tolvan Launcher\"]')";
        ASSERT_TRUE(eventually([&] { return shown(update + " && button('Plus tard')"); }, 30s)) << body();
        if (check) fits("update", update);
        ASSERT_TRUE(click("Plus tard"));
        ASSERT_TRUE(eventually([&] { return shown("button('Se connecter avec Tolvan')"); }, 10s)) << body();
        if (check) fits("sign-in");

        ASSERT_TRUE(click("Se connecter avec Tolvan"));
        ASSERT_TRUE(eventually([&] { return text_shown("J'accepte"); }, 45s)) << body() << "\n"
                                                                              << read_file(dir / "xdg-open.log");
        if (check) fits("terms", kDialog);
        ASSERT_TRUE(click("J'accepte"));
        ASSERT_TRUE(eventually([&] { return shown(ready); }, 30s)) << body();
        eval(
            "(window.__TOLVAN__.invoke('plugin:window|set_size', {label: 'main', value: {Logical: {width: 720, "
            "height: 500}}}), 1)");
        ASSERT_TRUE(eventually([&] { return eval("innerWidth <= 720 && innerHeight <= 500") == "ok true"; }, 10s))
            << eval("[innerWidth, innerHeight].join('x')");
        ASSERT_TRUE(eventually([&] { return shown(kFriends); }, 30s)) << body();
    }
    static constexpr const char* kFriends = "document.querySelector('aside[aria-label=Amis]')";

    void walk() {
        // 1. The update dialog at start, the sign-in screen and the terms
        // gate; 2. the play page in the smallest window.
        reach_small_play_page(true);
        if (HasFatalFailure()) return;
        const std::string friends = kFriends;
        fits("play");

        // 3. The friends panel (a narrow window starts it folded), its dialog and a friend's menu.
        const std::string options = "document.querySelector('button[aria-label^=\"Options pour \"]')";
        if (!shown(options)) page("(" + friends + ".querySelector('button').click(), 1)");
        ASSERT_TRUE(eventually([&] { return shown(options); }, 30s)) << body();
        fits("friends", friends);
        dialog_fits("add-friend", [&] { return press("button", "Ajouter un ami"); });
        ASSERT_EQ(page("(" + options + ".click(), 1)"), "ok 1");
        ASSERT_TRUE(eventually([&] { return shown("document.querySelector('[role=menu]')"); }, 10s)) << body();
        fits("friend-menu", "document.querySelector('[role=menu]')");
        input->key(XK_Escape);
        // Folded again, as a narrow window shows the pages.
        ASSERT_TRUE(eventually([&] { return !shown("document.querySelector('[role=menu]')"); }, 10s));
        if (shown("document.querySelector('button[aria-label=\"Replier les amis\"]')")) {
            ASSERT_TRUE(press("button", "Replier les amis"));
        }

        // 4. The game's settings, section by section.
        ASSERT_TRUE(press("button", "Paramètres Vellmoor")) << body();
        ASSERT_TRUE(eventually([&] { return press("button", "Performance"); }, 10s)) << body();
        sections_fit("game", "nav:not([aria-label])");

        // 5. Messages: a group's thread, its GIF and manage dialogs, its members.
        ASSERT_TRUE(eventually(
            [&] {
                return page(
                           "(() => { const b = document.querySelector('nav button[aria-label^=\"Messages\"]'); "
                           "if (b) b.click(); return !!b; })()") == "ok true";
            },
            10s));
        ASSERT_TRUE(eventually([&] { return text_shown("Escouade du soir"); }, 20s)) << body();
        fits("chat");
        ASSERT_TRUE(eventually(
            [&] {
                return page(
                           "(() => { const b = [...document.querySelectorAll('section[aria-label=Conversations] "
                           "button')].find((b) => b.innerText.includes('Escouade du soir')); if (b) b.click(); "
                           "return !!b; })()") == "ok true";
            },
            20s));
        ASSERT_TRUE(eventually([&] { return shown("document.querySelector('[data-message-id]')"); }, 20s)) << body();
        fits("chat-group");
        dialog_fits("emoji", [&] { return press("button", "Émoji"); });
        dialog_fits("gif", [&] { return press("button", "Insérer un GIF"); });
        // A narrow thread keeps the group's actions in its "Options" menu.
        dialog_fits("manage-group", [&] {
            if (click("Gérer le groupe")) return true;
            press("button", "Options");
            return press("[role=menuitem]", "Gérer le groupe");
        });
        ASSERT_TRUE(press("button", "Afficher les membres")) << body();
        ASSERT_TRUE(eventually([&] { return shown("document.querySelector('aside[aria-label=Membres]')"); }, 10s));
        fits("chat-members");
        ASSERT_TRUE(press("button", "Masquer les membres")) << body();
        dialog_fits("new-conversation", [&] { return press("button", "Nouveau message"); });

        // 6. The launcher's settings, section by section, and the diagnostics' dialogs.
        ASSERT_TRUE(press("nav[aria-label=Jeux] button", "Paramètres")) << body();
        ASSERT_TRUE(eventually([&] { return shown("document.querySelector('nav[aria-label=Paramètres]')"); }, 10s));
        sections_fit("settings", "nav[aria-label=Paramètres]");
        ASSERT_TRUE(press("nav[aria-label=Paramètres] button", "Diagnostics"));
        dialog_fits("logs", [&] { return click("Voir les logs"); });
        if (!crash_report) return;

        // 7. The game installed, then played: it crashes and its report opens by itself, details shown.
        ASSERT_TRUE(press("nav[aria-label=Jeux] button", "VM — Vellmoor")) << body();
        ASSERT_TRUE(eventually([&] { return click("Installer"); }, 10s)) << body();
        ASSERT_TRUE(eventually([&] { return shown("button('Jouer')"); }, 90s)) << body() << "\n" << logs();
        fits("play-installed");
        ASSERT_TRUE(click("Jouer"));
        ASSERT_TRUE(eventually(
            [&] {
                return page(
                           "(() => { const d = [...document.querySelectorAll('[role=dialog] summary')]"
                           ".find((x) => x.innerText.includes('Détails pour le support')); if (!d) return false; "
                           "d.parentElement.open = true; return true; })()") == "ok true";
            },
            60s))
            << body() << "\n"
            << logs();
        ASSERT_TRUE(eventually([&] { return text_shown("testgame crash report"); }, 10s)) << body();
        fits("crash-report", kDialog);
        input->key(XK_Escape);
        ASSERT_TRUE(eventually([&] { return !shown(kDialog); }, 10s)) << body();

        // 8. The next launch refused for a ban: its notice.
        ASSERT_NE(demo_request("POST", "/dev/banned-once?method=POST&path=/api/v1/sessions").find("\"ok\":true"),
                  std::string::npos);
        ASSERT_TRUE(eventually([&] { return click("Jouer"); }, 10s)) << body();
        const std::string ban =
            "document.querySelector('[role=dialog][aria-label=\"Ton compte Tolvan est suspendu\"], "
            "[role=alertdialog][aria-label=\"Ton compte Tolvan est suspendu\"]')";
        ASSERT_TRUE(eventually([&] { return shown(ban) || text_shown("Ton compte Tolvan est suspendu"); }, 60s))
            << body() << "\n"
            << logs();
        fits("ban-notice", kDialog);
    }
};

// At 200 % the walk goes on to a game that crashes.
struct TextAtTwiceRoad : TextScaleWalk {
    TextAtTwiceRoad() : TextScaleWalk("2") {
        game_mode = "lines:2,crash-report,crash";
        crash_report = true;
    }
};
struct TextAtOneAndAHalfRoad : TextScaleWalk {
    TextAtOneAndAHalfRoad() : TextScaleWalk("1.5") {}
};
struct TextAtFiveQuartersRoad : TextScaleWalk {
    TextAtFiveQuartersRoad() : TextScaleWalk("1.25") {}
};

TEST_F(TextAtTwiceRoad, EveryScreenFitsOrScrolls) { walk(); }
TEST_F(TextAtOneAndAHalfRoad, EveryScreenFitsOrScrolls) { walk(); }
TEST_F(TextAtFiveQuartersRoad, EveryScreenFitsOrScrolls) { walk(); }

// What the demo shows only when the disk already holds something as the
// launcher starts, walked at 200 % in the smallest window: a former launcher
// with worlds (its deletion names them) and launcher logs old enough to clean;
// from the settings besides, the terms viewer and the move confirmation that
// follows the desktop's folder chooser, answered by typing a path into it.
// With `disk_gone`, the games folder is recorded on a disk that is no longer
// there instead: the play page and the diagnostics say so.
struct TextAtTwiceLeftoversRoad : TextScaleWalk {
    bool disk_gone = false;
    TextAtTwiceLeftoversRoad() : TextScaleWalk("2") { shot_prefix = "leftovers-"; }
    fs::path target() const { return dir / "disque" / "jeux"; }
    void before_launch() override {
        const auto write = [](const fs::path& path, const std::string& bytes) {
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << bytes;
        };
        if (disk_gone) {
            const fs::path gone = dir / "Disque_de_jeux_externe_USB" / "Tolvan" / "Bibliotheque";
            write(data() / "content-root.json", nlohmann::json{{"schema", 1}, {"root", gone.string()}}.dump());
            return;
        }
        // The clean-up at start would take the old logs first.
        write(data() / "startup.json", R"({"auto_clean_logs":false})");
        const auto month_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
        for (int day = 1; day <= 12; ++day) {
            char name[32];
            std::snprintf(name, sizeof name, "launcher.log.2026-11-%02d", day);
            write(data() / "logs" / name, std::string(static_cast<std::size_t>(day) * 40'000, 'l'));
            fs::last_write_time(data() / "logs" / name, month_ago);
        }
        const fs::path versions = dir / "data" / ".Vellmoor" / "versions";
        write(versions / "stable" / "options.txt", "fov:0.25\n");
        for (const auto& [version, world] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"stable", "Mon monde"},
                 {"stable", "La_Cité_des_Brumes_Éternelles_du_Nord"},
                 {"beta", "Îles"},
                 {"beta", "Essai"}})
            write(versions / version / "saves" / world / "level.dat", "level");
        fs::create_directories(target());
    }
    // The centre of the element `expression` finds, on the screen. The page
    // measures in CSS pixels, which the zoom draws twice as large: the
    // window's outer size, in the screen's pixels, gives the ratio.
    std::optional<std::array<int, 2>> centre(const std::string& expression) {
        const std::string reply =
            page("(() => { const e = " + expression +
                 "; if (!e) return ''; const r = e.getBoundingClientRect(); if (r.width < 1) return ''; "
                 "const zoom = window.outerWidth / window.innerWidth; "
                 "return [Math.round(window.screenX + zoom * (r.left + r.width / 2)), "
                 "Math.round(window.screenY + zoom * (r.top + r.height / 2))].join(' '); })()");
        std::array<int, 2> at{};
        if (std::sscanf(reply.c_str(), "ok \"%d %d\"", &at[0], &at[1]) != 2) return std::nullopt;
        return at;
    }
    // Two frames of the page drawn from now.
    void two_frames() {
        eval(
            "(window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => window.__painted = "
            "true)), 1)");
        ASSERT_TRUE(eventually([&] { return eval("window.__painted") == "ok true"; }, 10s));
    }
};

TEST_F(TextAtTwiceLeftoversRoad, TheFormerLauncherTheOldLogsTheTermsAndTheMoveFit) {
    reach_small_play_page(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return shown("document.querySelector('[data-testid=legacy-banner]')"); }, 30s))
        << body();
    fits("play-former-launcher");

    // 1. The pointer rests on "Paramètres Vellmoor" until its tooltip shows;
    // the friends panel, opened over the page by a press that moves neither
    // the pointer nor focus, leaves no tooltip drawn over it.
    const std::string tooltip = "[...document.querySelectorAll('[role=tooltip]')].find((t) => t.innerText.trim())";
    const std::string settings = "document.querySelector('button[aria-label=\"Paramètres Vellmoor\"]')";
    std::optional<std::array<int, 2>> at;
    ASSERT_TRUE(eventually([&] { return (at = centre(settings)).has_value(); }, 10s)) << body();
    input->move((*at)[0], (*at)[1]);
    // Under the pointer, not only focused: focus shows the same tooltip.
    ASSERT_TRUE(eventually([&] { return shown(settings + "?.matches(':hover')"); }, 10s))
        << "the pointer at " << (*at)[0] << "," << (*at)[1] << " is not on the button\n"
        << page("JSON.stringify([" + settings + "?.getBoundingClientRect(), innerWidth, outerWidth])");
    ASSERT_TRUE(eventually([&] { return shown(tooltip); }, 10s)) << "no tooltip under the pointer\n" << body();
    const std::string options = "document.querySelector('button[aria-label^=\"Options pour \"]')";
    if (!shown(options)) page("(" + std::string(kFriends) + ".querySelector('button').click(), 1)");
    ASSERT_TRUE(eventually([&] { return shown(options); }, 30s)) << body();
    two_frames();
    EXPECT_FALSE(shown(tooltip)) << page("(" + tooltip + ").innerText");
    shot("friends-over-tooltip");
    // Out of the way, below the window, for the screens that follow.
    input->move(640, 1020);
    ASSERT_TRUE(press("button", "Replier les amis")) << body();

    // 2. The former launcher's deletion, naming its worlds.
    ASSERT_TRUE(eventually([&] { return press("[data-testid=legacy-banner] button", "Supprimer sans migrer"); }, 10s))
        << body();
    ASSERT_TRUE(
        eventually([&] { return shown(std::string(kDialog) + "?.querySelector('[data-testid=legacy-worlds]')"); }, 10s))
        << body();
    EXPECT_TRUE(text_shown("La_Cité_des_Brumes_Éternelles_du_Nord")) << body();
    fits("legacy-delete", kDialog);
    input->key(XK_Escape);
    ASSERT_TRUE(eventually([&] { return !shown(kDialog); }, 10s)) << "legacy-delete stayed open";

    // 3. The terms viewer of the settings.
    ASSERT_TRUE(press("nav[aria-label=Jeux] button", "Paramètres")) << body();
    ASSERT_TRUE(eventually([&] { return press("nav[aria-label=Paramètres] button", "Application"); }, 10s)) << body();
    dialog_fits("terms-viewer", [&] { return press("button", "Revoir"); });

    // 4. The logs' clean-up: its confirmation listing the old logs, then its result.
    ASSERT_TRUE(press("nav[aria-label=Paramètres] button", "Diagnostics")) << body();
    dialog_fits("logs-cleanup", [&] { return press("button", "Nettoyer…"); });
    ASSERT_TRUE(eventually([&] { return press("button", "Nettoyer…"); }, 10s)) << body();
    ASSERT_TRUE(eventually([&] { return press("[role=dialog] button, [role=alertdialog] button", "Supprimer"); }, 10s))
        << body();
    ASSERT_TRUE(eventually([&] { return text_shown("libérés."); }, 20s)) << body();
    fits("logs-cleaned");

    // 5. "Déplacer…" opens the desktop's folder chooser: the path typed into
    // it, its answer leads to the move's confirmation.
    const std::string title = "Choisis le dossier qui accueillera les jeux";
    ASSERT_TRUE(press("button", "Déplacer…")) << body();
    std::optional<XWindowAttributes> chooser;
    ASSERT_TRUE(eventually([&] { return (chooser = input->window_named(title)).has_value(); }, 30s))
        << "no folder chooser on the screen";
    // It lies on the 1280x1024 screen, its buttons with it.
    const auto geometry = [&] {
        return std::to_string(chooser->width) + "x" + std::to_string(chooser->height) + "+" +
               std::to_string(chooser->x) + "+" + std::to_string(chooser->y);
    };
    EXPECT_TRUE(eventually(
        [&] {
            if (const auto now = input->window_named(title)) chooser = now;
            return chooser->x >= 0 && chooser->y >= 0 && chooser->x + chooser->width <= 1280 &&
                   chooser->y + chooser->height <= 1024;
        },
        10s))
        << "the folder chooser at " << geometry();
    shot("folder-chooser");
    input->move(chooser->x + chooser->width / 2, chooser->y + chooser->height / 2);
    // From the home folder (its first view, the recent files, chooses no
    // folder), the path typed into the location field; it takes the keys
    // once it shows.
    input->chord(XK_Alt_L, XK_Home);
    std::this_thread::sleep_for(500ms);
    input->chord(XK_Control_L, XK_l);
    std::this_thread::sleep_for(500ms);
    input->type(target().string());
    shot("folder-chooser-typed");
    // Return chooses the typed folder; a Return the chooser took while it
    // still completed the path is pressed again, a few times at most.
    for (int k = 0; k < 6 && input->window_named(title); ++k) {
        input->key(XK_Return);
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(input->window_named(title)) << "the folder chooser stayed open";
    eval("(window.focus(), 1)");
    const std::string move = std::string(kDialog) + "?.innerText.includes('Déplacer le dossier des jeux')";
    ASSERT_TRUE(eventually([&] { return shown(move); }, 30s)) << body();
    EXPECT_TRUE(eventually([&] { return text_shown(target().string()); }, 10s)) << body();
    fits("move-confirmation", kDialog);
    input->key(XK_Escape);
    EXPECT_TRUE(eventually([&] { return !shown(kDialog); }, 10s)) << "the move confirmation stayed open";
}

struct TextAtTwiceDiskGoneRoad : TextAtTwiceLeftoversRoad {
    TextAtTwiceDiskGoneRoad() { disk_gone = true; }
};

TEST_F(TextAtTwiceDiskGoneRoad, ThePlayPageAndTheDiagnosticsSayTheDiskIsGone) {
    // Nothing can be installed meanwhile: the play page shows no install button.
    reach_small_play_page(false, "document.querySelector('[data-testid=games-folder-missing]')");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(text_shown("Disque_de_jeux_externe_USB")) << body();
    fits("play-games-folder-missing");
    ASSERT_TRUE(press("nav[aria-label=Jeux] button", "Paramètres")) << body();
    ASSERT_TRUE(eventually([&] { return press("nav[aria-label=Paramètres] button", "Diagnostics"); }, 10s)) << body();
    ASSERT_TRUE(eventually([&] { return text_shown("Dossier des jeux indisponible"); }, 10s)) << body();
    fits("diagnostics-games-folder-missing");
    page("(document.querySelector('[data-testid=games-folder-unavailable]').scrollIntoView({block: 'center'}), 1)");
    shot("diagnostics-games-folder-unavailable-row");
}

// A game that crashes, by keyboard: the report opens by itself with focus in
// it, its excerpt scrolls by keyboard, and the play card's "Voir le rapport"
// opens it again and gets focus back.
struct KeyboardCrashRoad : KeyboardRoad {
    KeyboardCrashRoad() { game_mode = "lines:2,crash-report,crash"; }
};

TEST_F(KeyboardCrashRoad, TheCrashReportTakesFocusAndGivesItBack) {
    ASSERT_NO_FATAL_FAILURE(play_until_the_crash_dialog("Le jeu s'est fermé brutalement"));
    const std::string dialog = kDialog;
    shot("kbd-27-crash-dialog");
    // The details for support open by keyboard; the report's excerpt in them is a named region that takes focus.
    ASSERT_TRUE(tab_to("e.tagName === 'SUMMARY'", 20)) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return page("document.activeElement.parentElement.open") == "ok true"; }, 5s))
        << body();
    const std::string excerpt = "document.querySelector('[role=region][aria-label=\"Extrait du rapport\"]')";
    ASSERT_TRUE(eventually([&] { return page("!!" + excerpt) == "ok true"; }, 20s)) << body();
    ASSERT_TRUE(tab_to("e === " + excerpt, 20)) << focused();
    expect_ring("28-crash-excerpt");
    input->key(XK_Escape);
    ASSERT_TRUE(eventually([&] { return page("!" + dialog) == "ok true"; }, 10s)) << body();
    EXPECT_TRUE(eventually([&] { return focus_is(on_the_page); }, 5s)) << focused();
    shot("kbd-29-crash-closed");
    ASSERT_TRUE(tab_to(label_is("Voir le rapport"))) << focused();
    expect_ring("30-crash-again");
    opens_and_gives_back("31-crash-report", dialog);
}

// A game that crashes without leaving any report: the dialog says so, sends
// the player only to buttons that work, and gives focus back to the page.
struct KeyboardNoReportCrashRoad : KeyboardRoad {
    KeyboardNoReportCrashRoad() { game_mode = "lines:2,crash"; }
};

TEST_F(KeyboardNoReportCrashRoad, TheDialogWithoutAReportNamesOnlyButtonsThatWork) {
    ASSERT_NO_FATAL_FAILURE(play_until_the_crash_dialog("Aucun rapport pour cette tentative"));
    const std::string dialog = kDialog;
    // Every button the dialog's text names in « » is one the player can press.
    const std::string named =
        "(() => { const d = " + dialog +
        "; const names = [...d.querySelectorAll('p')].flatMap((p) => [...p.innerText.matchAll(/«\\s*([^»]+?)\\s*»/g)]"
        ".map((m) => m[1])); const bs = [...d.querySelectorAll('button')]; "
        "return JSON.stringify(names.filter((n) => bs.some((b) => b.innerText.trim() === n)).map((n) => [n, "
        "bs.some((b) => b.innerText.trim() === n && !b.disabled)])); })()";
    EXPECT_EQ(page(named), R"(ok "[[\"Contacter le support\",true]]")") << body();
    EXPECT_EQ(page("[...document.querySelectorAll('[role=dialog] button')].find((b) => b.innerText.trim() === "
                   "'Copier le rapport')?.disabled"),
              "ok true");
    shot("crash-no-report");
    input->key(XK_Escape);
    ASSERT_TRUE(eventually([&] { return page("!" + dialog) == "ok true"; }, 10s)) << body();
    EXPECT_TRUE(eventually([&] { return focus_is(on_the_page); }, 5s)) << focused();
}

// Signing in and out by keyboard: after the sign-in focus is on the page,
// with the terms to accept first and with them already accepted; after
// "Se déconnecter" it is on the sign-in button.
TEST_F(KeyboardRoad, SigningInAndOutLeavesFocusWhereThePlayerIs) {
    const auto sign_in_by_keyboard = [&](bool terms) {
        ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
        ASSERT_TRUE(eventually([&] { return focus_is(label_is("Se connecter avec Tolvan")); }, 1s) ||
                    tab_to(label_is("Se connecter avec Tolvan"), 20))
            << focused();
        input->key(XK_Return);
        if (terms) {
            ASSERT_TRUE(eventually([&] { return text_shown("J'accepte"); }, 45s)) << body();
            ASSERT_TRUE(tab_to(label_is("J'accepte"), 10)) << focused();
            input->key(XK_Return);
        }
        ASSERT_TRUE(eventually([&] { return page("!!button('Installer')") == "ok true"; }, 45s)) << body();
        EXPECT_TRUE(eventually([&] { return focus_is(on_the_page); }, 5s))
            << (terms ? "terms to accept: " : "terms accepted: ") << focused();
    };
    sign_in_by_keyboard(true);
    if (HasFatalFailure()) return;

    // Out through the account menu, then in again with the terms accepted.
    ASSERT_TRUE(tab_to("e.getAttribute('aria-haspopup') === 'menu' && !!e.closest('nav')")) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return focus_is("e.getAttribute('role') === 'menuitem'"); }, 5s)) << focused();
    ASSERT_TRUE(press_until(
        label_is("Se déconnecter"), [&] { input->key(XK_Down); }, 5))
        << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
    EXPECT_TRUE(eventually([&] { return focus_is(label_is("Se connecter avec Tolvan")); }, 5s)) << focused();
    sign_in_by_keyboard(false);
    if (HasFatalFailure()) return;

    // And out from the settings page, with a press of the pointer.
    ASSERT_TRUE(tab_to(label_starts("Paramètres") + " && !" + label_starts("Paramètres Vellmoor"))) << focused();
    input->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return text_shown("Démarrage"); }, 10s)) << body();
    const std::string at = page(
        "(() => { const b = button('Se déconnecter'); if (!b) return ''; const r = b.getBoundingClientRect(); "
        "return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / "
        "2)].join(' '); })()");
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "ok \"%d %d\"", &x, &y), 2) << at;
    input->click(x, y);
    ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
    EXPECT_TRUE(eventually([&] { return focus_is(label_is("Se connecter avec Tolvan")); }, 5s)) << focused();
}

// The window under a player's hands for TOLVAN_STRESS_SECONDS (30 by
// default; `make stress` runs it longer): real clicks and drags on the game's
// memory sliders, theme switches and folder choosers opened and dismissed,
// with the page polled in between. A crash of the launcher or its web process
// fails the test with the backtraces of its core files (end_and_check_crashes).
using WindowStress = MainRoad;

TEST_F(WindowStress, SlidersThemesAndFolderChoosersLeaveTheWindowAnswering) {
    sign_in(false);
    if (HasFatalFailure()) return;
    XInput input;
    ASSERT_TRUE(input.ready());
    const int seconds = std::max(1, std::atoi(env_or("TOLVAN_STRESS_SECONDS", "30").c_str()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::mt19937 random(20261217);

    // The centre (or the point at `fraction` of the width) of the element the
    // expression finds, on the screen: no window manager, so the window's
    // position is its place on the root window.
    const auto place = [&](const std::string& element, double fraction = 0.5) -> std::optional<std::array<int, 3>> {
        const std::string reply =
            page("(() => { const e = " + element +
                 "; if (!e) return ''; const r = e.getBoundingClientRect(); "
                 "if (r.width < 1 || r.height < 1) return ''; return [Math.round(window.screenX + r.left + r.width * " +
                 std::to_string(fraction) +
                 "), Math.round(window.screenY + r.top + r.height / 2), Math.round(r.width)]"
                 ".join(' '); })()");
        std::array<int, 3> at{};
        if (std::sscanf(reply.c_str(), "ok \"%d %d %d\"", &at[0], &at[1], &at[2]) != 3) return std::nullopt;
        return at;
    };
    const auto real_click = [&](const std::string& element) {
        const auto at = place(element);
        if (at) input.click((*at)[0], (*at)[1]);
        return at.has_value();
    };
    // A click placed while the page still moves (a heavily loaded machine
    // draws the page it opens late) can land beside its target: the click is
    // made again while what it opens has not shown, a few times at most.
    const auto click_until = [&](const std::string& element, const std::string& opens) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!eventually([&] { return real_click(element); }, 30s)) return false;
            if (eventually([&] { return place(opens).has_value(); }, 10s)) return true;
        }
        return false;
    };
    const std::string game_tile =
        "document.querySelector('nav[aria-label=\"Jeux\"] button[aria-label=\"VM — Vellmoor\"]')";
    const std::string game_settings = "document.querySelector('button[aria-label=\"Paramètres Vellmoor\"]')";
    const std::string launcher_settings = "document.querySelector('button[aria-label=\"Paramètres\"]')";
    const auto slider = [](const char* label) {
        return std::string("document.querySelector('input[type=range][aria-label=\"") + label + "\"]')";
    };
    const auto by_text = [](const char* selector, const char* text) {
        return std::string("[...document.querySelectorAll('") + selector +
               "')].find(e => e.offsetParent !== null && e.innerText.trim() === '" + text + "')";
    };

    int rounds = 0, drags = 0, themes = 0, choosers = 0;
    while (std::chrono::steady_clock::now() < end) {
        ++rounds;
        // 1. The game's page (the last round ended on the launcher's settings),
        // its Performance settings; drags and clicks on both memory sliders.
        ASSERT_TRUE(click_until(game_tile, game_settings)) << body();
        ASSERT_TRUE(click_until(game_settings, by_text("button", "Performance"))) << body();
        ASSERT_TRUE(click_until(by_text("button", "Performance"), slider("RAM maximum"))) << body();
        for (int k = 0; k < 6; ++k) {
            const char* label = k % 3 == 2 ? "RAM minimum" : "RAM maximum";
            const auto from = place(slider(label), std::uniform_real_distribution<>(0.05, 0.95)(random));
            if (!from) continue;
            const int to = (*from)[0] + std::uniform_int_distribution<>(-(*from)[2] / 2, (*from)[2] / 2)(random);
            if (k % 2) input.click((*from)[0], (*from)[1]);
            else input.drag((*from)[0], (*from)[1], to);
            ++drags;
        }

        // 2. A folder chooser, opened as the games folder's "Déplacer…" opens it, then dismissed with Escape.
        const std::string title = "Dossier " + std::to_string(rounds);
        eval(
            "(window.__picked = 'pending', window.__TOLVAN__.invoke('plugin:dialog|open', {options: {directory: true, "
            "multiple: false, title: " +
            nlohmann::json(title).dump() +
            "}}).then(v => window.__picked = v, "
            "e => window.__picked = 'error ' + e), 1)");
        std::optional<XWindowAttributes> chooser;
        ASSERT_TRUE(eventually([&] { return (chooser = input.window_named(title)).has_value(); }, 30s))
            << "no folder chooser on the screen\n"
            << eval("String(window.__picked)");
        ++choosers;
        // While it is open the page keeps its timers and the player keeps clicking the main window.
        if (const auto at = place(slider("RAM maximum"), 0.8)) input.click((*at)[0], (*at)[1]);
        input.move(chooser->x + chooser->width / 2, chooser->y + chooser->height / 2);
        ASSERT_TRUE(eventually(
            [&] {
                if (!input.window_named(title)) return true;
                input.key(XK_Escape);
                return false;
            },
            30s))
            << "the folder chooser stayed open";
        ASSERT_TRUE(eventually([&] { return eval("window.__picked") == "ok null"; }, 20s))
            << eval("String(window.__picked)");

        // 3. The launcher's theme, switched through its menu.
        const char* next = rounds % 2 ? "Clair" : "Sombre";
        const std::string theme = "document.querySelector('button[aria-label=\"Thème\"]')";
        ASSERT_TRUE(click_until(launcher_settings, by_text("button", "Application"))) << body();
        ASSERT_TRUE(click_until(by_text("button", "Application"), theme)) << body();
        ASSERT_TRUE(click_until(theme, by_text("[role=menuitemradio]", next))) << body();
        ASSERT_TRUE(eventually([&] { return real_click(by_text("[role=menuitemradio]", next)); }, 10s)) << body();
        ++themes;

        // The window still answers, and neither the launcher nor its web process died.
        ASSERT_EQ(eval("1"), "ok 1") << "the window stopped answering after " << rounds << " rounds\n" << logs();
        ASSERT_FALSE(wait_exit(launcher_pid, 0ms)) << "the launcher ended after " << rounds << " rounds";
    }
    RecordProperty("rounds", rounds);
    RecordProperty("slider_moves", drags);
    RecordProperty("theme_switches", themes);
    RecordProperty("folder_choosers", choosers);
    std::fprintf(stderr, "stress: %d rounds in %d s: %d slider moves, %d theme switches, %d folder choosers\n", rounds,
                 seconds, drags, themes, choosers);
}

// A first install of a build of many small files from a host that sends
// 12 MB/s in all: each file's start and end is reported beside the byte
// ticks of the others. While the bytes arrive, the progress line reads the
// download with its speed and its time left, sampled every 100 ms; the
// percentage never goes back, though the asset objects join the program's
// total half-way, and the bar's accessible value says the same.
struct ManyFilesRoad : MainRoad {
    void SetUp() override {
        devserver_args = {"--extra-files", "1200", "--extra-file-bytes", "40000", "--file-rate", "12000000"};
        MainRoad::SetUp();
    }
};

TEST_F(ManyFilesRoad, TheProgressLineShowsTheDownloadWithItsSpeed) {
    sign_in(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(click("Installer"));
    const std::string head =
        "(document.querySelector('[data-testid=progress-head]') || {}).textContent + ' | ' + "
        "((document.querySelector('[role=progressbar]') || {getAttribute: () => ''}).getAttribute('aria-valuetext') "
        "|| '')";
    std::vector<std::string> samples;
    const auto until = std::chrono::steady_clock::now() + 120s;
    // A sample every 100 ms while the install runs: the line as the player reads it.
    while (page("!!button('Jouer')") != "ok true" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        const auto answer = page(head);
        if (!answer.starts_with("ok ")) continue;
        const auto text = nlohmann::json::parse(answer.substr(3), nullptr, false);
        if (text.is_string() && text.get<std::string>().find('%') != std::string::npos)
            samples.push_back(text.get<std::string>());
    }
    ASSERT_EQ(page("!!button('Jouer')"), "ok true") << body() << "\n--- logs\n" << logs();
    std::string all;
    // The download's samples: the Java runtime's preparation and extraction
    // before it, and the final write to the disk once the files are in, are
    // other stages however long a slow machine shows them.
    std::size_t in_download = 0, downloading = 0, with_speed = 0;
    int shown = -1;
    for (const auto& sample : samples) {
        all += sample + "\n";
        const auto bar = sample.find(" | ");
        const auto line = sample.substr(0, bar);
        // "<phase> NN%...": the line's percentage, which the bar's value text repeats.
        const auto percent_end = line.find('%');
        const auto percent_start = line.rfind(' ', percent_end) + 1;
        const int percent = std::stoi(line.substr(percent_start, percent_end - percent_start));
        EXPECT_GE(percent, shown) << all;
        shown = percent;
        if (bar != std::string::npos) {
            EXPECT_TRUE(sample.substr(bar + 3).starts_with(line.substr(0, percent_end + 1))) << sample;
        }
        if (line.starts_with("Préparation") || line.starts_with("Extraction") || line.starts_with("Écriture")) continue;
        ++in_download;
        if (!line.starts_with("Téléchargement")) continue;
        ++downloading;
        if (line.find("/s") != std::string::npos) ++with_speed;
    }
    RecordProperty("samples", static_cast<int>(in_download));
    RecordProperty("downloading", static_cast<int>(downloading));
    RecordProperty("with_speed", static_cast<int>(with_speed));
    std::fprintf(stderr, "progress line, every 100 ms:\n%s", all.c_str());
    // 48 MB at 12 MB/s: four seconds of samples, nearly all of them the download.
    ASSERT_GE(in_download, 5u) << all;
    EXPECT_GE(downloading * 10, in_download * 7) << all;
    EXPECT_GE(with_speed * 10, downloading * 7) << all;
}

}  // namespace
}  // namespace tolvan::e2e
