// The launcher binary in a virtual X display (the test runs under
// xvfb-run -a dbus-run-session), with every XDG folder in a temporary folder.

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/crash_check.hpp"
#include "e2e/shell/process_helpers.hpp"
// Last: the X headers define short macro names.
#include <X11/Xatom.h>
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
        return {"XDG_DATA_HOME=" + (dir / "data").string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "XDG_CACHE_HOME=" + (dir / "cache").string(),
                "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                "HOME=" + (dir / "home").string(),
                "TOLVAN_DEV_CONTROL=" + socket_path.string(),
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
        start_desktop();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
        pid = start({launcher()}, env(), output);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 30s)) << read_file(output);
        // Scripts of a test must run in the loaded page, not in the blank one before it.
        ASSERT_TRUE(eventually([&] {
            return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\"";
        })) << eval("location.href");
    }
    // Desktop programs a test runs beside the launcher, started before it
    // and stopped after it.
    virtual void start_desktop() {}
    virtual void stop_desktop() {}

    void TearDown() override {
        end_and_check_crashes(pid, "the launcher", dir);
        // The desktop programs write into the folder until they are stopped.
        stop_desktop();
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
    EXPECT_EQ(
        eval("(() => { window.__violations = 0; document.addEventListener('securitypolicyviolation', "
             "() => window.__violations++); window.__inline = false; const s = document.createElement('script'); "
             "s.textContent = 'window.__inline = true'; document.head.appendChild(s); return window.__inline; })()"),
        "ok false");
    EXPECT_TRUE(eventually([&] { return eval("window.__violations > 0") == "ok true"; }));

    // A plug-in command outside the grant is refused with a plain text.
    eval(
        "(window.__plugin = 'pending', window.__TOLVAN__.invoke('plugin:window|unminimize', {}).then("
        "() => window.__plugin = 'resolved', e => window.__plugin = typeof e + ':' + e), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__plugin") != "ok \"pending\""; }));
    EXPECT_EQ(eval("window.__plugin"), "ok \"string:plugin:window|unminimize not allowed. Command not found\"");

    // A failed program command rejects with the error payload object (a refused link scheme).
    eval(
        "(window.__failed = null, window.__TOLVAN__.invoke('open_external_url', {url: 'javascript:alert(1)'})"
        ".catch(e => window.__failed = e.kind), 1)");
    EXPECT_TRUE(eventually([&] { return eval("window.__failed") == "ok \"internal\""; }));
}

// The desktop entry is written during set-up and made the default handler
// of tolvan:// links afterwards, off the window's loop.
TEST_F(Launcher, RegistersItselfAsTheHandlerOfItsLinks) {
    const std::string entry = read_file(dir / "data" / "applications" / "app.tolvan.launcher.desktop");
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tolvan;\n"), std::string::npos) << entry;
    EXPECT_TRUE(eventually([&] {
        return read_file(dir / "config" / "mimeapps.list")
                   .find("x-scheme-handler/tolvan=app.tolvan.launcher.desktop") != std::string::npos;
    })) << read_file(dir / "config" / "mimeapps.list");
}

#ifndef TOLVAN_E2E_PLACEHOLDER_PAGE
TEST_F(Launcher, LoadsTheSkinViewersScriptOnDemandUnderItsPolicy) {
    // The 3D engine is not in the first page's scripts...
    EXPECT_EQ(eval("performance.getEntriesByType('resource').some(e => e.name.includes('viewerEngine'))"), "ok false");
    // ...and its own script loads from the embedded assets when a viewer asks for it (its name is
    // in the script of the pages that show a viewer, which the main script loads on demand). A skin is
    // drawn into a PNG in the page; the viewer then draws it in 3D, or names the missing WebGL.
    // The control socket reads one line: the script is written on several and sent on one.
    std::string script = R"((window.__viewer = 'pending', (async () => {
        const main = [...document.querySelectorAll('script[src]')].map(s => s.src).find(s => s.includes('/assets/index-'));
        const queue = [main], seen = new Set(queue);
        let name = null;
        while (!name && queue.length) {
            const text = await (await fetch(queue.shift())).text();
            name = (text.match(/viewerEngine-[\w-]+\.js/) ?? [null])[0];
            for (const [, chunk] of text.matchAll(/["'\/]([\w-]+-[\w-]{8}\.js)["']/g)) {
                const url = new URL('/assets/' + chunk, location.href).href;
                if (!seen.has(url)) { seen.add(url); queue.push(url); }
            }
        }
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
    eval(
        "(window.__joins = [], window.__TOLVAN__.listen('join-deeplink', e => window.__joins.push(e.payload.token)), "
        "1)");
    const pid_t second = start({launcher(), "tolvan://join?token=abcdefgh"}, env(), dir / "second.out");
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 30s), 0) << read_file(dir / "second.out");
    EXPECT_TRUE(eventually([&] { return eval("JSON.stringify(window.__joins)") == "ok \"[\\\"abcdefgh\\\"]\""; }))
        << eval("JSON.stringify(window.__joins)");
    // The log's worker writes a moment after the line: the log is waited for.
    std::string logs;
    EXPECT_TRUE(eventually([&] {
        logs = all_logs() + read_file(dir / "second.out");
        return logs.find("join deeplink received (token relayed to front)") != std::string::npos;
    }));
    EXPECT_EQ(logs.find("abcdefgh"), std::string::npos) << "the join token reached a log";
}

// Any web page can open a link of any length: one longer than the running
// launcher reads must not leave a second launcher on the same data.
TEST_F(Launcher, ASecondInstanceWithAnOverLongLinkExitsAndTheFirstRunsAlone) {
    eval(
        "(window.__joins = [], window.__TOLVAN__.listen('join-deeplink', e => window.__joins.push(e.payload.token)), "
        "1)");
    const std::string prefix = "tolvan://join?token=";
    const std::string link = prefix + std::string(70000 - prefix.size(), 'a');
    const pid_t second = start({launcher(), link}, env(), dir / "second.out");
    ASSERT_GT(second, 0);
    const auto code = wait_exit(second, 30s);
    if (!code) kill_and_reap(second);
    ASSERT_TRUE(code) << "the second process went on as a launcher\n" << read_file(dir / "second.out");
    EXPECT_NE(*code, 0);
    const std::string logs = all_logs() + read_file(dir / "second.out");
    EXPECT_NE(
        logs.find("second instance: command line too long for the running launcher, dropped before the hand-over"),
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

TEST_F(Launcher, ThePagesWarningsAndErrorsReachTheLauncherLogWithoutTheirValues) {
    EXPECT_EQ(eval("(console.warn('[e2e] avertissement de la page', {kind: 'not_found', message: 'Bob Dupont'}), "
                   "console.error('[e2e] erreur de la page', new TypeError('texte privé')), "
                   "console.info('[e2e] simple information'), 1)"),
              "ok 1");
    std::string logs;
    EXPECT_TRUE(eventually(
        [&] {
            logs = all_logs();
            return logs.find("[e2e] avertissement de la page kinds=not_found") != std::string::npos &&
                   logs.find("[e2e] erreur de la page kinds=TypeError") != std::string::npos;
        },
        10s))
        << logs;
    EXPECT_EQ(logs.find("Bob Dupont"), std::string::npos) << "a value of the warning reached the log";
    EXPECT_EQ(logs.find("texte privé"), std::string::npos) << "an error's message reached the log";
    EXPECT_EQ(logs.find("[e2e] simple information"), std::string::npos) << "an info line was forwarded";
}

// The launcher on a desktop of the test's display and bus: xfconfd (the
// settings store of the two others), the xfwm4 window manager and, for the
// tray cases, an xfce4-panel whose only item is its notification area.
struct LauncherOnDesktop : Launcher {
    bool with_tray = false;
    std::vector<pid_t> desktop;

    static constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
    static constexpr const char* kPanelConfig = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)xml";

    void start_desktop() override {
        for (const char* program : {kXfconfd, "/usr/bin/xfwm4", "/usr/bin/xfce4-panel"})
            if (!fs::exists(program)) GTEST_SKIP() << program << " missing (scripts/install-deps.sh installs it)";
        const fs::path channel = dir / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
        fs::create_directories(channel);
        std::ofstream(channel / "xfce4-panel.xml") << kPanelConfig;
        desktop.push_back(start({kXfconfd}, env(), dir / "xfconfd.out"));
        desktop.push_back(start({"xfwm4", "--compositor=off"}, env(), dir / "xfwm4.out"));
        ASSERT_TRUE(eventually([&] { return root_property("_NET_SUPPORTING_WM_CHECK").has_value(); }, 20s))
            << read_file(dir / "xfwm4.out");
        if (!with_tray) return;
        desktop.push_back(start({"xfce4-panel", "--disable-wm-check"}, env(), dir / "panel.out"));
        ASSERT_TRUE(eventually([&] { return tray_selection_owned(); }, 30s)) << read_file(dir / "panel.out");
    }
    void stop_desktop() override {
        for (auto it = desktop.rbegin(); it != desktop.rend(); ++it) kill_and_reap(*it);
        desktop.clear();
    }

    std::optional<long> root_property(const char* name) {
        Display* x = open_test_display();
        if (!x) return std::nullopt;
        std::optional<long> value;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, name, False), 0, 1, False, AnyPropertyType,
                               &type, &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32)
            value = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        XCloseDisplay(x);
        return value;
    }
    bool tray_selection_owned() {
        Display* x = open_test_display();
        if (!x) return false;
        const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != 0;
        XCloseDisplay(x);
        return owned;
    }

    // What the window manager says of the launcher's window: managed (in its
    // client list), its WM_STATE (1 normal, 3 iconic) and whether it shows.
    struct ManagedWindow {
        Window window = 0;
        bool managed = false;
        long state = 0;
        bool viewable = false;
    };
    ManagedWindow launcher_window() {
        ManagedWindow out;
        Display* x = open_test_display();
        if (!x) return out;
        const Window root = DefaultRootWindow(x);
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // Frames are the root's children; each holds one client window.
        const auto pid_of = [&](Window w) -> long {
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            long value = -1;
            if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                                   &n, &after, &data) == Success &&
                data && n == 1)
                value = *reinterpret_cast<long*>(data);
            if (data) XFree(data);
            return value;
        };
        std::vector<Window> candidates;
        if (XQueryTree(x, root, &root_back, &parent, &children, &count)) {
            for (unsigned k = 0; k < count; ++k) {
                candidates.push_back(children[k]);
                Window r2 = 0, p2 = 0;
                Window* inner = nullptr;
                unsigned inner_count = 0;
                if (XQueryTree(x, children[k], &r2, &p2, &inner, &inner_count)) {
                    for (unsigned j = 0; j < inner_count; ++j) candidates.push_back(inner[j]);
                    if (inner) XFree(inner);
                }
            }
            if (children) XFree(children);
        }
        for (const Window w : candidates) {
            XWindowAttributes a{};
            if (pid_of(w) != pid || !XGetWindowAttributes(x, w, &a) || a.width < 300 || a.c_class != InputOutput)
                continue;
            out.window = w;
            out.viewable = a.map_state == IsViewable;
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            const Atom wm_state = XInternAtom(x, "WM_STATE", False);
            if (XGetWindowProperty(x, w, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data) ==
                    Success &&
                data && n >= 1)
                out.state = *reinterpret_cast<long*>(data);
            if (data) XFree(data);
            unsigned char* list = nullptr;
            if (XGetWindowProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW, &type,
                                   &format, &n, &after, &list) == Success &&
                list) {
                const auto* ids = reinterpret_cast<Window*>(list);
                for (unsigned long k = 0; k < n; ++k) out.managed = out.managed || ids[k] == w;
                XFree(list);
            }
            break;
        }
        XCloseDisplay(x);
        return out;
    }
    // What a task bar does when the player clicks the launcher's entry.
    void activate(Window w) {
        Display* x = open_test_display();
        ASSERT_NE(x, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager or task bar
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(x);
        XCloseDisplay(x);
    }
    // The window's × (the page's close button asks the shell to close it).
    void close_with_cross() {
        EXPECT_EQ(eval("(window.__TOLVAN__.invoke('plugin:window|close', {label: 'main'}), 1)"), "ok 1");
    }
    std::string describe(const ManagedWindow& w) {
        return "window " + std::to_string(w.window) + " managed " + std::to_string(w.managed) + " state " +
               std::to_string(w.state) + " viewable " + std::to_string(w.viewable);
    }
};

struct LauncherWithTray : LauncherOnDesktop {
    LauncherWithTray() { with_tray = true; }
};

TEST_F(LauncherOnDesktop, CloseWithoutATrayHostMinimisesAndTheTaskBarBringsItBack) {
    ManagedWindow w;
    ASSERT_TRUE(eventually([&] { return (w = launcher_window()).viewable && w.state == 1; }, 30s)) << describe(w);
    close_with_cross();
    EXPECT_TRUE(eventually([&] { return (w = launcher_window()).state == 3; }, 10s)) << describe(w);
    EXPECT_TRUE(w.managed) << "a minimised window stays in the task bar's list: " << describe(w);
    EXPECT_FALSE(wait_exit(pid, 0ms)) << "the launcher ended";
    EXPECT_TRUE(eventually(
        [&] { return all_logs().find("aucune zone de notification pour rouvrir le launcher") != std::string::npos; }));

    activate(w.window);
    EXPECT_TRUE(eventually([&] { return (w = launcher_window()).viewable && w.state == 1; }, 10s)) << describe(w);
    EXPECT_TRUE(eventually([&] { return eval("document.visibilityState") == "ok \"visible\""; }, 10s));
}

TEST_F(LauncherWithTray, CloseHidesToTheTrayWhoseMenuBringsItBack) {
    ManagedWindow w;
    ASSERT_TRUE(eventually([&] { return (w = launcher_window()).viewable && w.state == 1; }, 30s)) << describe(w);
    close_with_cross();
    EXPECT_TRUE(eventually(
        [&] {
            w = launcher_window();
            return !w.viewable && !w.managed && w.state != 3;
        },
        10s))
        << describe(w);
    EXPECT_FALSE(wait_exit(pid, 0ms)) << "the launcher ended";
    EXPECT_EQ(all_logs().find("aucune zone de notification pour rouvrir le launcher"), std::string::npos);

    ASSERT_EQ(control(socket_path, "tray tray_open"), "ok clicked");
    EXPECT_TRUE(eventually([&] { return (w = launcher_window()).viewable && w.state == 1; }, 10s)) << describe(w);
}

}  // namespace
}  // namespace tolvan::e2e
