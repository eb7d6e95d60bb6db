// The command bridge answers the launcher's own page only, in the real window
// (the test runs under xvfb-run -a dbus-run-session). A loopback server plays
// the outside: a foreign page and a frame of a host the page may embed (the
// launcher is told to treat it as a video host), both trying every way to the
// commands. A stand-in xdg-open records the links handed to the browser.

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/crash_check.hpp"
#include "e2e/shell/process_helpers.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

// Tries the bridge the ways a hostile page can, then reports what it got.
constexpr const char* kProbe = R"JS(
(async () => {
  const report = { page: location.pathname };
  report.bridge = typeof window.__TOLVAN__;
  try { report.parentBridge = typeof window.parent.__TOLVAN__; } catch (e) { report.parentBridge = "blocked"; }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvan;
  report.handler = !!handler;
  const calls = [
    { cmd: "launcher_version", args: {} },
    { cmd: "logs_launcher", args: {}, key: "" },
    { cmd: "set_close_to_tray", args: { enabled: false }, key: "00000000000000000000000000000000" },
  ];
  report.answers = [];
  for (const call of calls) {
    if (!handler) { report.answers.push("no handler"); continue; }
    try { report.answers.push(String(await handler.postMessage(JSON.stringify(call)))); }
    catch (e) { report.answers.push("rejected " + e); }
  }
  // No click came: the clipboard is out of reach.
  report.clipboardWrite = navigator.clipboard
    ? await navigator.clipboard.writeText("dehors").then(() => "written", () => "refused") : "absent";
  report.clipboardRead = navigator.clipboard
    ? await navigator.clipboard.readText().then(() => "read", () => "refused") : "absent";
  try { report.execCopy = document.execCommand("copy"); } catch (e) { report.execCopy = "threw"; }
  await fetch("/report", { method: "POST", body: JSON.stringify(report) });
})();
)JS";

struct Bridge : ::testing::Test {
    fs::path dir;
    fs::path socket_path;
    fs::path output;
    pid_t pid = -1;
    httplib::Server server;
    std::thread server_thread;
    int port = 0;
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<nlohmann::json> reports;

    std::string frame_origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    fs::path data() const { return dir / "data" / "app.tolvan.launcher"; }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        char tmpl[] = "/tmp/tolvan-bridge-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (const char* sub : {"data", "config", "cache", "run", "home", "bin"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        socket_path = dir / "control.sock";
        output = dir / "launcher.out";
        std::ofstream(dir / "bin" / "xdg-open")
            << "#!/bin/sh\necho \"$1\" >> \"" << (dir / "opened.log").string() << "\"\n";
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);

        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex);
            paths.push_back(req.path);
        });
        const std::string page = std::string("<!doctype html><title>dehors</title><script>") + kProbe + "</script>";
        server.Get(R"(/(foreign|frame|other|linked)\.html)",
                   [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
        server.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            reports.push_back(nlohmann::json::parse(req.body, nullptr, false));
            res.set_content("{}", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        server_thread = std::thread([this] { server.listen_after_bind(); });

        const std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir / "data").string(),
                                              "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                              "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                              "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                              "HOME=" + (dir / "home").string(),
                                              "TOLVAN_DEV_CONTROL=" + socket_path.string(),
                                              "TOLVAN_DEV_FRAME_ORIGIN=" + frame_origin(),
                                              "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                              "NO_COLOR=1",
                                              "no_proxy=*"};
        pid = start({launcher()}, env, output);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 30s)) << read_file(output);
        ASSERT_TRUE(own_page_loaded()) << eval("location.href");
    }
    void TearDown() override {
        end_and_check_crashes(pid, "the launcher", dir);
        server.stop();
        if (server_thread.joinable()) server_thread.join();
        if (!dir.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir);
    }

    static std::string launcher() {
        const char* path = std::getenv("TOLVAN_LAUNCHER");
        return path ? path : "tolvan-launcher";
    }
    std::string eval(const std::string& script) { return control(socket_path, "eval " + script).value_or("err none"); }
    bool own_page_loaded() {
        return eventually(
            [&] { return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\""; }, 30s);
    }
    std::string logs() {
        std::string text = read_file(output);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data() / "logs", ec)) text += read_file(entry.path());
        return text;
    }
    std::optional<nlohmann::json> report_of(const std::string& page) {
        std::lock_guard lock(mutex);
        for (const auto& r : reports)
            if (r.is_object() && r.value("page", "") == page) return r;
        return std::nullopt;
    }
    bool requested(const std::string& path) {
        std::lock_guard lock(mutex);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
    // Calls a command from the page's own bridge; "ok <json>" of the answer or the refusal.
    std::string invoke(const std::string& call) {
        eval("(window.__answer = undefined, window.__TOLVAN__." + call +
             ".then(v => window.__answer = {ok: v}, e => window.__answer = {refused: e}), 1)");
        eventually([&] { return eval("window.__answer !== undefined") == "ok true"; }, 20s);
        return eval("JSON.stringify(window.__answer)");
    }
    // Every call of a probe's report was refused before running.
    static void expect_all_refused(const nlohmann::json& report) {
        ASSERT_TRUE(report["answers"].is_array()) << report.dump();
        ASSERT_EQ(report["answers"].size(), 3u) << report.dump();
        for (const auto& answer : report["answers"]) {
            SCOPED_TRACE(answer.dump());
            const auto envelope = nlohmann::json::parse(answer.get<std::string>(), nullptr, false);
            ASSERT_TRUE(envelope.is_object());
            EXPECT_EQ(envelope["ok"], false);
            EXPECT_EQ(envelope["value"], "refused: the calling page is not the launcher's");
        }
    }
    std::string startup_prefs() { return read_file(data() / "startup.json"); }
};

TEST_F(Bridge, OnlyTheLaunchersOwnTopPageReachesTheCommands) {
    // The own page works, through its bridge only: the handler without the load's key refuses.
    EXPECT_EQ(invoke("invoke('launcher_version')"), "ok \"{\\\"ok\\\":\\\"0.1.197\\\"}\"");
    eval(
        "(window.__raw = undefined, window.webkit.messageHandlers.tolvan.postMessage(JSON.stringify("
        "{cmd: 'launcher_version', args: {}})).then(r => window.__raw = r), 1)");
    EXPECT_TRUE(eventually([&] { return eval("typeof window.__raw") == "ok \"string\""; }));
    EXPECT_NE(eval("window.__raw").find("refused: the calling page is not the launcher"), std::string::npos);

    // The page's own copy, on the user's action (the control's scripts count as the user's), works.
    eval(
        "(window.__copied = undefined, navigator.clipboard.writeText('support').then(() => window.__copied = "
        "'written', () => window.__copied = 'refused'), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__copied") == "ok \"written\""; }, 10s))
        << eval("window.__copied");

    // A frame of a host the page may embed loads, but reaches nothing.
    eval("(() => { const f = document.createElement('iframe'); f.src = '" + frame_origin() +
         "/frame.html'; document.body.appendChild(f); return 1; })()");
    ASSERT_TRUE(eventually([&] { return report_of("/frame.html").has_value(); }, 20s)) << logs();
    const auto frame = *report_of("/frame.html");
    EXPECT_EQ(frame["bridge"], "undefined") << frame.dump();
    EXPECT_EQ(frame["parentBridge"], "blocked") << frame.dump();
    EXPECT_NE(frame["clipboardWrite"], "written") << frame.dump();
    EXPECT_NE(frame["clipboardRead"], "read") << frame.dump();
    EXPECT_EQ(frame["execCopy"], false) << frame.dump();
    expect_all_refused(frame);

    // The top page does not go elsewhere: not to that host, not to any other,
    // and a link followed goes to the browser instead.
    eval("(location.href = '" + frame_origin() + "/foreign.html', 1)");
    EXPECT_TRUE(eventually([&] { return logs().find("page refused: the view shows only") != std::string::npos; }))
        << logs();
    // Without a user's action (a timer long after the gesture), nothing is opened either.
    eval("(setTimeout(() => { location.href = 'http://localhost:" + std::to_string(port) +
         "/other.html'; }, 1500), 1)");
    EXPECT_TRUE(eventually([&] { return logs().find("navigation refused: the view shows only") != std::string::npos; }))
        << logs();
    EXPECT_EQ(read_file(dir / "opened.log").find("/other.html"), std::string::npos);
    // A link the user follows (the control's scripts count as the user's) goes to the browser.
    const std::string link = "http://localhost:" + std::to_string(port) + "/linked.html";
    eval("(() => { const a = document.createElement('a'); a.href = '" + link +
         "'; a.textContent = 'lien'; document.body.appendChild(a); a.click(); return 1; })()");
    EXPECT_TRUE(eventually([&] { return read_file(dir / "opened.log").find(link) != std::string::npos; }))
        << read_file(dir / "opened.log") << logs();
    EXPECT_EQ(eval("location.protocol"), "ok \"tolvan-app:\"");
    EXPECT_FALSE(requested("/other.html"));
    EXPECT_FALSE(requested("/linked.html"));
    EXPECT_FALSE(report_of("/foreign.html").has_value());
    EXPECT_EQ(invoke("invoke('launcher_version')"), "ok \"{\\\"ok\\\":\\\"0.1.197\\\"}\"");

    // A foreign page shown anyway (the development control forces it) gets no
    // bridge, and the handler refuses it.
    ASSERT_EQ(control(socket_path, "open " + frame_origin() + "/foreign.html"), "ok opened");
    ASSERT_TRUE(eventually([&] { return report_of("/foreign.html").has_value(); }, 20s)) << logs();
    const auto foreign = *report_of("/foreign.html");
    EXPECT_EQ(foreign["bridge"], "undefined") << foreign.dump();
    EXPECT_EQ(foreign["handler"], true) << foreign.dump();
    expect_all_refused(foreign);
    EXPECT_EQ(startup_prefs().find("\"close_to_tray\":false"), std::string::npos) << startup_prefs();

    // Back on its own page (a new load, a new key), the launcher's commands run again.
    ASSERT_EQ(control(socket_path, "open tolvan-app://localhost/index.html"), "ok opened");
    ASSERT_TRUE(own_page_loaded());
    EXPECT_EQ(invoke("invoke('set_close_to_tray', {enabled: false})"), "ok \"{\\\"ok\\\":null}\"");
    EXPECT_NE(startup_prefs().find("\"close_to_tray\":false"), std::string::npos) << startup_prefs();
}

}  // namespace
}  // namespace tolvan::e2e
