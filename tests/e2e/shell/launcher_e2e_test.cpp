// The launcher binary in a virtual X display (the test runs under
// xvfb-run -a dbus-run-session), with every XDG folder in a temporary folder.

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "e2e/crash_check.hpp"
#include "e2e/shell/process_helpers.hpp"
// Last: the X headers define short macro names.
#include "e2e/window_pixels.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

struct Launcher : ::testing::Test {
    fs::path dir;
    fs::path socket_path;
    fs::path output;
    pid_t pid = -1;

    std::vector<std::string> env() const {
        return {"XDG_DATA_HOME=" + (dir / "data").string(),   "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                "HOME=" + (dir / "home").string(),            "TOLVAN_DEV_CONTROL=" + socket_path.string(),
                "NO_COLOR=1"};
    }
    fs::path data() const { return dir / "data" / "app.tolvan.launcher"; }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        char tmpl[] = "/tmp/tolvan-e2e-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (const char* sub : {"data", "config", "cache", "run", "home"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        socket_path = dir / "control.sock";
        output = dir / "launcher.out";
        pid = start({launcher()}, env(), output);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 30s))
            << read_file(output);
        // Scripts of a test must run in the loaded page, not in the blank one before it.
        ASSERT_TRUE(eventually([&] {
            return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\"";
        })) << eval("location.href");
    }
    void TearDown() override {
        end_and_check_crashes(pid, "the launcher", dir);
        if (!dir.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir);
    }

    static std::string launcher() {
        const char* path = std::getenv("TOLVAN_LAUNCHER");
        return path ? path : "tolvan-launcher";
    }
    std::string eval(const std::string& script) { return control(socket_path, "eval " + script).value_or("err none"); }
    std::string all_logs() {
        std::string text = read_file(output);
        for (const auto& entry : fs::directory_iterator(data() / "logs")) text += read_file(entry.path());
        return text;
    }
};

TEST_F(Launcher, ShowsTheVersionUnderItsContentSecurityPolicy) {
    EXPECT_NE(read_file(output).find("Tolvan Launcher starting (version 0.1.197)"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return eval("window.__TOLVAN__.platform") == "ok \"linux\""; }));

#ifdef TOLVAN_E2E_PLACEHOLDER_PAGE
    // The stand-in page asks the program for its version through the bridge and shows it.
    EXPECT_TRUE(eventually([&] { return eval("document.body.innerText").find("0.1.197") != std::string::npos; }))
        << eval("document.body.innerText");
#endif
    eval("(window.__version = null, window.__TOLVAN__.invoke('launcher_version').then(v => window.__version = v), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__version") == "ok \"0.1.197\""; }));

    // The page shows the window itself once it is ready.
    EXPECT_TRUE(eventually([&] { return eval("document.visibilityState") == "ok \"visible\""; }));
    // The window fits its page once shown: grab it once the X screen shows the
    // page there (the page's own frame callbacks run before the frame is on screen).
    const ScreenReader screen;
    EXPECT_TRUE(eventually([&] { return screen.window_shows_content(); }));
    const fs::path shot = dir / "window.png";
    const std::string grab = "import -window root " + shot.string();
    ASSERT_EQ(std::system(grab.c_str()), 0);
    EXPECT_GT(fs::file_size(shot), 1000u);
    ::testing::Test::RecordProperty("screenshot", shot.string());

    // An inline script is not in the policy: it must not run, and the page hears of the violation.
    EXPECT_EQ(eval("(() => { window.__violations = 0; document.addEventListener('securitypolicyviolation', "
                   "() => window.__violations++); window.__inline = false; const s = document.createElement('script'); "
                   "s.textContent = 'window.__inline = true'; document.head.appendChild(s); return window.__inline; })()"),
              "ok false");
    EXPECT_TRUE(eventually([&] { return eval("window.__violations > 0") == "ok true"; }));

    // A plug-in command outside the grant is refused with a plain text.
    eval("(window.__plugin = 'pending', window.__TOLVAN__.invoke('plugin:window|unminimize', {}).then("
         "() => window.__plugin = 'resolved', e => window.__plugin = typeof e + ':' + e), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__plugin") != "ok \"pending\""; }));
    EXPECT_EQ(eval("window.__plugin"), "ok \"string:plugin:window|unminimize not allowed. Command not found\"");

    // A failed program command rejects with the error payload object (a refused link scheme).
    eval("(window.__failed = null, window.__TOLVAN__.invoke('open_external_url', {url: 'javascript:alert(1)'})"
         ".catch(e => window.__failed = e.kind), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__failed") == "ok \"internal\""; }));
}

#ifndef TOLVAN_E2E_PLACEHOLDER_PAGE
TEST_F(Launcher, LoadsTheSkinViewersScriptOnDemandUnderItsPolicy) {
    // The 3D engine is not in the first page's scripts...
    EXPECT_EQ(eval("performance.getEntriesByType('resource').some(e => e.name.includes('viewerEngine'))"), "ok false");
    // ...and its own script loads from the embedded assets when a viewer asks for it. A skin is
    // drawn into a PNG in the page; the viewer then draws it in 3D, or names the missing WebGL.
    // The control socket reads one line: the script is written on several and sent on one.
    std::string script = R"((window.__viewer = 'pending', (async () => {
        const main = [...document.querySelectorAll('script[src]')].map(s => s.src).find(s => s.includes('/assets/index-'));
        const name = (await (await fetch(main)).text()).match(/viewerEngine-[\w-]+\.js/)[0];
        const engine = await import(new URL('/assets/' + name, location.href).href);
        const texture = document.createElement('canvas');
        texture.width = texture.height = 64;
        texture.getContext('2d').fillStyle = '#c03030';
        texture.getContext('2d').fillRect(0, 0, 64, 64);
        const canvas = document.createElement('canvas');
        document.body.appendChild(canvas);
        try {
            const viewer = await engine.createSkinViewer(canvas, {url: texture.toDataURL('image/png'), width: 64, height: 88, thumbnail: true});
            viewer.dispose();
            return 'ready';
        } catch (e) {
            return 'failed:' + e.kind;
        } finally {
            canvas.remove();
        }
    })().then(v => window.__viewer = v, e => window.__viewer = 'error:' + e), 1))";
    std::replace(script.begin(), script.end(), '\n', ' ');
    eval(script);
    EXPECT_TRUE(eventually([&] { return eval("window.__viewer") != "ok \"pending\""; }, 30s));
    const std::string outcome = eval("window.__viewer");
    EXPECT_TRUE(outcome == "ok \"ready\"" || outcome == "ok \"failed:webgl\"") << outcome;
    ::testing::Test::RecordProperty("skin_viewer", outcome);
}
#endif

TEST_F(Launcher, ASecondInstanceHandsItsJoinLinkOverAndExits) {
    eval("(window.__joins = [], window.__TOLVAN__.listen('join-deeplink', e => window.__joins.push(e.payload.token)), 1)");
    const pid_t second = start({launcher(), "tolvan://join?token=abcdefgh"}, env(), dir / "second.out");
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 30s), 0) << read_file(dir / "second.out");
    EXPECT_TRUE(eventually([&] { return eval("JSON.stringify(window.__joins)") == "ok \"[\\\"abcdefgh\\\"]\""; }))
        << eval("JSON.stringify(window.__joins)");
    const std::string logs = all_logs() + read_file(dir / "second.out");
    EXPECT_NE(logs.find("join deeplink received (token relayed to front)"), std::string::npos);
    EXPECT_EQ(logs.find("abcdefgh"), std::string::npos) << "the join token reached a log";
}

// Any web page can open a link of any length: one longer than the running
// launcher reads must not leave a second launcher on the same data.
TEST_F(Launcher, ASecondInstanceWithAnOverLongLinkExitsAndTheFirstRunsAlone) {
    eval("(window.__joins = [], window.__TOLVAN__.listen('join-deeplink', e => window.__joins.push(e.payload.token)), 1)");
    const std::string prefix = "tolvan://join?token=";
    const std::string link = prefix + std::string(70000 - prefix.size(), 'a');
    const pid_t second = start({launcher(), link}, env(), dir / "second.out");
    ASSERT_GT(second, 0);
    const auto code = wait_exit(second, 30s);
    if (!code) kill_and_reap(second);
    ASSERT_TRUE(code) << "the second process went on as a launcher\n" << read_file(dir / "second.out");
    EXPECT_NE(*code, 0);
    const std::string logs = all_logs() + read_file(dir / "second.out");
    EXPECT_NE(logs.find("second instance: command line too long for the running launcher, dropped before the hand-over"),
              std::string::npos)
        << read_file(dir / "second.out");
    EXPECT_EQ(logs.find(std::string(200, 'a')), std::string::npos) << "the link reached a log";
    // The first took the hand-over without the link and goes on alone.
    EXPECT_EQ(eval("JSON.stringify(window.__joins)"), "ok \"[]\"");
    EXPECT_EQ(eval("1 + 1"), "ok 2");
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the first launcher ended";
}

TEST_F(Launcher, TrayQuitWithoutAnAcknowledgementExitsAfterThreeSeconds) {
    // A blank page answers nothing, like a dead web view.
    eval("(location.href = 'about:blank', 1)");
    ASSERT_TRUE(eventually([&] { return eval("location.href") == "ok \"about:blank\""; }));
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_EQ(control(socket_path, "tray tray_quit"), "ok clicked");
    const auto code = wait_exit(pid, 20s);
    pid = -1;
    ASSERT_TRUE(code) << "the launcher did not exit";
    EXPECT_EQ(*code, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, 2900ms);
    EXPECT_NE(all_logs().find("sortie forcee (webview probablement mort)"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::e2e
