// The launcher against a real gnome-keyring started by the test on its private
// session bus, in the test's virtual display, signed in on the demo backend
// through the stand-in browser: the session survives restarts with its key in
// the keyring (no key file); with the keyring locked the window still shows,
// says so, and keeps the sealed session until the keyring is unlocked, when
// the player is signed in again without a second sign-in; a keyring prompt
// nobody answers does not hold the window.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop/exact_env.hpp"
#include "e2e/road/demo_road.hpp"
#include "e2e/road/window_driver.hpp"
#include "e2e/x_display.hpp"
#include "support/session_bus/bus_calls.hpp"
// Last: the X headers define short macro names.
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "mot-de-passe-du-trousseau";
constexpr const char* kLockedNotice = "Le trousseau de clés de ta session est verrouillé.";
constexpr const char* kUnansweredNotice = "Le trousseau de clés de ta session ne répond pas.";

struct KeyringRoad : ::testing::Test, WindowDriver {
    fs::path dir;
    std::string api_port, browser_url;
    pid_t devserver = -1, launcher_pid = -1, keyring = -1, prompter = -1;
    int starts = 0;
    test::SecretServiceBus bus;

    static std::string launcher() { return env_or("TOLVAN_LAUNCHER", "tolvan-launcher"); }
    fs::path data() const { return dir / "data" / "app.tolvan.launcher"; }
    fs::path secrets() const { return data() / "secrets"; }

    Env session() const {
        Env env = session_of_the_test();
        env["PATH"] = (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
        env["HOME"] = (dir / "home").string();
        env["XDG_DATA_HOME"] = (dir / "data").string();
        env["XDG_CONFIG_HOME"] = (dir / "config").string();
        env["XDG_CACHE_HOME"] = (dir / "cache").string();
        env["XDG_RUNTIME_DIR"] = (dir / "run").string();
        env["LANG"] = "C.UTF-8";
        env["NO_COLOR"] = "1";
        return env;
    }
    Env launcher_env() const {
        Env env = session();
        env["TOLVAN_DEV_CONTROL"] = socket_path.string();
        env["TOLVAN_DEV_BACKEND"] = "127.0.0.1:" + api_port;
        env["TOLVAN_DEV_BROWSER"] = browser_url;
        env["E2E_DIR"] = dir.string();
        env["E2E_LAUNCHER"] = launcher();
        env["no_proxy"] = env["NO_PROXY"] = "*";
        return env;
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        dir = make_road_folder("tolvan-keyring-road");
        socket_path = dir / "control.sock";
        shots = env_or("TOLVAN_E2E_SHOTS", (dir / "shots").c_str());
        fs::create_directories(shots);
        const auto demo = start_demo_backend(env_or("TOLVAN_DEVSERVER", "tolvan-devserver"), dir / "demo");
        devserver = demo.pid;
        ASSERT_TRUE(demo.error.empty()) << demo.error;
        api_port = demo.api_port;
        browser_url = demo.browser_url;
    }
    void TearDown() override {
        kill_and_reap(launcher_pid);
        if (!dir.empty())
            for (const pid_t pid : processes_with_env("E2E_DIR=" + dir.string())) ::kill(pid, SIGKILL);
        kill_and_reap(prompter);
        if (keyring > 0) ::kill(keyring, SIGCONT);
        kill_and_reap(keyring);
        if (devserver > 0) kill_and_reap(devserver);
        remove_unless_kept(dir);
    }

    // gnome-keyring as a desktop session starts it: with `unlock`, the login
    // keyring made (or opened) and unlocked with the password, as a login
    // does; without, a keyring with no collection yet.
    void start_keyring(bool unlock) {
        std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlock) argv.push_back("--unlock");
        ASSERT_FALSE(bus.has_owner("org.freedesktop.secrets")) << "a keyring left by another test";
        keyring = start_exact(argv, session(), dir / "keyring.log", unlock ? kPassword : "");
        ASSERT_TRUE(eventually([&] { return bus.has_owner("org.freedesktop.secrets"); }, 10s))
            << read_file(dir / "keyring.log");
    }
    // The desktop's prompter, which shows the keyring's prompts on the
    // virtual display; nobody answers them.
    void start_prompter() {
        prompter = start_exact({"/usr/libexec/gcr-prompter"}, session(), dir / "prompter.log");
        ASSERT_TRUE(eventually([&] { return bus.has_owner("org.gnome.keyring.SystemPrompter"); }, 10s))
            << read_file(dir / "prompter.log");
    }
    // Starts the launcher and waits for its page to load and its window to show.
    void start_launcher() {
        const fs::path output = dir / ("launcher-" + std::to_string(++starts) + ".out");
        launcher_pid = start_exact({launcher()}, launcher_env(), output);
        ASSERT_GT(launcher_pid, 0);
        ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 30s)) << read_file(output);
        ASSERT_TRUE(eventually(
            [&] { return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\""; }, 30s))
            << eval("location.href") << read_file(output);
        ASSERT_TRUE(eventually([&] { return eval("document.visibilityState") == "ok \"visible\""; }, 30s))
            << body() << read_file(output);
    }
    void restart_launcher() {
        kill_and_reap(launcher_pid);
        launcher_pid = -1;
        start_launcher();
    }
    // A program command's answer, as JSON text ("error ..." when it failed).
    std::string invoke(const std::string& command) {
        eval("(window.__answer = undefined, window.__TOLVAN__.invoke('" + command +
             "', {}).then(v => window.__answer = JSON.stringify(v), e => window.__answer = 'error ' + "
             "JSON.stringify(e)), 1)");
        std::string answer;
        eventually(
            [&] {
                answer = eval("window.__answer === undefined ? '' : window.__answer");
                return answer != "ok \"\"";
            },
            10s);
        if (!answer.starts_with("ok ")) return answer;
        return nlohmann::json::parse(answer.substr(3)).get<std::string>();
    }
    bool signed_in_page() { return page("!!button('Installer')") == "ok true"; }
    std::string logs() {
        std::string text;
        for (int i = 1; i <= starts; ++i) text += read_file(dir / ("launcher-" + std::to_string(i) + ".out"));
        return text;
    }
    // How many times the stand-in browser was sent to the authorization page.
    int sign_ins() {
        const std::string opened = read_file(dir / "xdg-open.log");
        int count = 0;
        for (auto at = opened.find("/oauth/authorize?"); at != std::string::npos;
             at = opened.find("/oauth/authorize?", at + 1))
            ++count;
        return count;
    }
    // Signs the demo player in through the stand-in browser and accepts the terms.
    void sign_in() {
        ASSERT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
        ASSERT_TRUE(click("Se connecter avec Tolvan"));
        eventually([&] { return text_shown("J'accepte") || text_shown("Code pour le support"); }, 45s);
        ASSERT_TRUE(text_shown("J'accepte")) << body() << "\n--- xdg-open\n"
                                             << read_file(dir / "xdg-open.log") << logs();
        ASSERT_TRUE(click("J'accepte"));
        ASSERT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body();
        ASSERT_EQ(sign_ins(), 1);
    }
    // Signed in with the keyring unlocked, then the keyring locked (the
    // desktop locked the session) with the prompter showing its prompts:
    // the sealed session as it was then.
    std::string sign_in_then_lock() {
        start_keyring(true);
        start_launcher();
        if (HasFatalFailure()) return {};
        sign_in();
        if (HasFatalFailure()) return {};
        std::string sealed = read_file(secrets() / "session.enc");
        start_prompter();
        EXPECT_TRUE(bus.lock(test::kLoginCollection));
        return sealed;
    }
    std::vector<std::string> key_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(secrets(), ec))
            if (entry.path().string().ends_with(".dpapikey")) out.push_back(entry.path().filename().string());
        return out;
    }
};

TEST_F(KeyringRoad, TheSessionWaitsForALockedKeyringAndComesBackWhenItIsUnlocked) {
    start_keyring(true);
    start_launcher();
    if (HasFatalFailure()) return;

    // Sign in once, through the stand-in browser.
    sign_in();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(key_files().empty()) << "the keyring holds the keys: " << key_files().front();
    const auto labels = bus.item_labels(test::kLoginCollection);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Tolvan Launcher (secret_box_session_v1)"), labels.end())
        << nlohmann::json(labels).dump();

    // Restart: still signed in, from the keyring's key.
    restart_launcher();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body() << logs();
    EXPECT_TRUE(invoke("auth_get_session").starts_with("{")) << invoke("auth_get_session");
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":false,"unanswered":false,"unsaved":false,"new_key":false,"key_file":false})");
    const std::string sealed = read_file(secrets() / "session.enc");
    ASSERT_FALSE(sealed.empty());

    // The keyring is locked (the desktop locked the session); the desktop's
    // prompter shows the launcher's unlock prompt and nobody answers it.
    start_prompter();
    ASSERT_TRUE(bus.lock(test::kLoginCollection));
    restart_launcher();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return text_shown(kLockedNotice); }, 20s)) << body() << logs();
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":true,"unanswered":false,"unsaved":false,"new_key":false,"key_file":false})");
    EXPECT_EQ(invoke("auth_get_session"), "null");
    EXPECT_TRUE(text_shown("Se connecter avec Tolvan")) << body();
    shot("keyring-locked");
    EXPECT_EQ(read_file(secrets() / "session.enc"), sealed) << "the sealed session is kept";
    EXPECT_TRUE(key_files().empty()) << "no key beside the keyring's: " << key_files().front();
    EXPECT_NE(logs().find("trousseau verrouillé"), std::string::npos) << logs();

    // Unlocked (by the login's password): signed in again, no second sign-in.
    listen("auth-keyring-locked");
    ASSERT_TRUE(bus.unlock(test::kLoginCollection, kPassword));
    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body() << logs();
    EXPECT_EQ(events("auth-keyring-locked"),
              nlohmann::json::parse(
                  R"([{"locked":false,"unanswered":false,"unsaved":false,"new_key":false,"key_file":false}])"));
    EXPECT_FALSE(text_shown(kLockedNotice)) << body();
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":false,"unanswered":false,"unsaved":false,"new_key":false,"key_file":false})");
    EXPECT_TRUE(invoke("auth_get_session").starts_with("{")) << invoke("auth_get_session");
    EXPECT_EQ(sign_ins(), 1) << read_file(dir / "xdg-open.log");
    EXPECT_TRUE(key_files().empty()) << key_files().front();
    shot("keyring-unlocked");
}

// The window of a program on the virtual display: its mapped top-level
// window that names the program's pid (no window manager runs there).
std::optional<XWindowAttributes> window_of(Display* display, pid_t pid) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    if (wm_pid == None) return std::nullopt;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<XWindowAttributes> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned k = 0; k < count && !found; ++k) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[k], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                               &value) == Success &&
            value && items == 1 && format == 32 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(display, children[k], &a) && a.map_state == IsViewable) found = a;
        }
        if (value) XFree(value);
    }
    if (children) XFree(children);
    return found;
}

// Presses `keys` as a person at the keyboard would, the pointer on the
// window (with no window manager the keyboard follows the pointer).
void press_keys(Display* display, const XWindowAttributes& window, const std::vector<KeySym>& keys) {
    XTestFakeMotionEvent(display, -1, window.x + window.width / 2, window.y + window.height / 2, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(200ms);
    for (const KeySym symbol : keys) {
        const KeyCode code = XKeysymToKeycode(display, symbol);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    XSync(display, False);
}

// Types `text` and Return.
void type_into(Display* display, const XWindowAttributes& window, const std::string& text) {
    std::vector<KeySym> keys;
    for (const char c : text) keys.push_back(c == '-' ? XK_minus : static_cast<KeySym>(c));
    keys.push_back(XK_Return);
    press_keys(display, window, keys);
}

// The player answers the keyring's unlock prompt, which the launcher asked
// for on a start with the keyring locked: the launcher hears the answer and
// takes its keys then (not at its next look), signed in again with no second
// sign-in and no key file.
TEST_F(KeyringRoad, ThePlayerAnswersTheUnlockPromptAndIsSignedInAgain) {
    sign_in_then_lock();
    if (HasFailure()) return;
    restart_launcher();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return text_shown(kLockedNotice); }, 20s)) << body() << logs();

    Display* display = open_test_display();
    ASSERT_NE(display, nullptr);
    std::optional<XWindowAttributes> prompt;
    EXPECT_TRUE(eventually([&] { return (prompt = window_of(display, prompter)).has_value(); }, 20s))
        << "no unlock prompt on the screen\n"
        << read_file(dir / "prompter.log") << logs();
    if (prompt) {
        shot("keyring-unlock-prompt");
        type_into(display, *prompt, kPassword);
    }
    XCloseDisplay(display);
    if (!prompt) return;

    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body() << logs();
    EXPECT_FALSE(text_shown(kLockedNotice)) << body();
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":false,"unanswered":false,"unsaved":false,"new_key":false,"key_file":false})");
    EXPECT_EQ(sign_ins(), 1) << read_file(dir / "xdg-open.log");
    EXPECT_TRUE(key_files().empty()) << key_files().front();
    const std::string logged = logs();
    EXPECT_NE(logged.find("trousseau déverrouillé depuis l'invite du bureau"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("déverrouillage du trousseau non obtenu"), std::string::npos) << logged;
}

// The player dismisses the unlock prompt of a start with the keyring locked
// and signs in: signed in, told why the connection is not kept yet, the kept
// box untouched and no key file; the keyring is asked once more. Unlocked
// later, the new session is written and the next start needs no sign-in.
TEST_F(KeyringRoad, ASignInWhileTheKeyringIsLockedIsKeptOnceItIsUnlocked) {
    const std::string sealed = sign_in_then_lock();
    if (HasFailure()) return;
    restart_launcher();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return text_shown(kLockedNotice); }, 20s)) << body() << logs();
    Display* display = open_test_display();
    ASSERT_NE(display, nullptr);
    const auto dismiss_prompt = [&](const char* what) {
        std::optional<XWindowAttributes> prompt;
        EXPECT_TRUE(eventually([&] { return (prompt = window_of(display, prompter)).has_value(); }, 20s))
            << what << "\n"
            << read_file(dir / "prompter.log") << logs();
        if (!prompt) return;
        press_keys(display, *prompt, {XK_Escape});
        EXPECT_TRUE(eventually([&] { return !window_of(display, prompter).has_value(); }, 20s)) << what;
    };
    dismiss_prompt("no unlock prompt at the start");
    EXPECT_TRUE(
        eventually([&] { return logs().find("déverrouillage du trousseau non obtenu") != std::string::npos; }, 20s))
        << logs();

    listen("auth-keyring-locked");
    ASSERT_TRUE(click("Se connecter avec Tolvan"));
    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 45s)) << body() << logs();
    EXPECT_EQ(sign_ins(), 2);
    EXPECT_TRUE(eventually([&] { return text_shown("Tu es connecté, mais le trousseau de clés"); }, 20s)) << body();
    EXPECT_FALSE(text_shown("secret_box")) << body();
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":true,"unanswered":false,"unsaved":true,"new_key":false,"key_file":false})");
    EXPECT_TRUE(invoke("auth_get_session").starts_with("{")) << invoke("auth_get_session");
    EXPECT_EQ(read_file(secrets() / "session.enc"), sealed) << "the kept box is not touched";
    EXPECT_TRUE(key_files().empty()) << "no key beside the keyring's: " << key_files().front();
    shot("keyring-locked-signed-in");
    dismiss_prompt("the keyring was not asked again after the sign-in");
    XCloseDisplay(display);
    // Back from the desktop's prompt, focus is on the page that replaced the
    // sign-in screen, not on the window's buttons (where Return minimises).
    EXPECT_TRUE(eventually(
        [&] {
            return page("(() => { const e = document.activeElement; return !!e && !!e.closest('main'); })()") ==
                   "ok true";
        },
        5s))
        << page(
               "(() => { const e = document.activeElement; return e && (e.getAttribute('aria-label') || e.tagName); "
               "})()");

    // Unlocked: the new session is written under the keyring's key.
    ASSERT_TRUE(bus.unlock(test::kLoginCollection, kPassword));
    EXPECT_TRUE(eventually(
        [&] {
            return invoke("auth_keyring_state") ==
                   R"({"locked":false,"unanswered":false,"unsaved":false,"new_key":false,"key_file":false})";
        },
        30s))
        << logs();
    EXPECT_FALSE(text_shown("Tu es connecté, mais le trousseau de clés")) << body();
    EXPECT_TRUE(read_file(secrets() / "session.enc") != sealed) << "the new session is written";
    EXPECT_TRUE(key_files().empty()) << key_files().front();
    EXPECT_TRUE(eventually(
        [&] { return logs().find("la session ouverte entre-temps est enregistrée") != std::string::npos; }, 10s))
        << logs();

    restart_launcher();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body() << logs();
    EXPECT_EQ(sign_ins(), 2) << read_file(dir / "xdg-open.log");
}

// The launcher quits while its unlock prompt is still open (the prompt is
// dismissed) and starts again, asking again: the keyring and the sealed
// session both outlive it.
TEST_F(KeyringRoad, ARestartWithTheUnlockPromptOpenKeepsTheSession) {
    const std::string sealed = sign_in_then_lock();
    if (HasFailure()) return;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start locked" : "second start locked");
        restart_launcher();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(eventually([&] { return text_shown(kLockedNotice); }, 20s)) << body() << logs();
        Display* display = open_test_display();
        ASSERT_NE(display, nullptr);
        EXPECT_TRUE(eventually([&] { return window_of(display, prompter).has_value(); }, 20s)) << logs();
        XCloseDisplay(display);
        EXPECT_TRUE(bus.has_owner("org.freedesktop.secrets")) << read_file(dir / "keyring.log");
        EXPECT_EQ(read_file(secrets() / "session.enc"), sealed);
        EXPECT_TRUE(key_files().empty()) << key_files().front();
    }
    ASSERT_TRUE(bus.unlock(test::kLoginCollection, kPassword));
    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body() << logs();
    EXPECT_EQ(sign_ins(), 1);
    EXPECT_TRUE(key_files().empty()) << key_files().front();
}

// The keyring does not answer at a start (a daemon that hangs): the
// launcher does not take that for a keyring without the key. The window
// shows, the sealed session waits with no second key, and comes back once
// the keyring answers again.
TEST_F(KeyringRoad, AKeyringThatDoesNotAnswerAtAStartKeepsTheSession) {
    start_keyring(true);
    start_launcher();
    if (HasFatalFailure()) return;
    sign_in();
    if (HasFatalFailure()) return;
    const std::string sealed = read_file(secrets() / "session.enc");

    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    restart_launcher();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return text_shown(kUnansweredNotice); }, 20s)) << body() << logs();
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":true,"unanswered":true,"unsaved":false,"new_key":false,"key_file":false})");
    EXPECT_EQ(read_file(secrets() / "session.enc"), sealed) << "the sealed session is kept";
    EXPECT_TRUE(key_files().empty()) << "no key beside the keyring's: " << key_files().front();

    ASSERT_EQ(::kill(keyring, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return signed_in_page(); }, 30s)) << body() << logs();
    EXPECT_EQ(sign_ins(), 1) << read_file(dir / "xdg-open.log");
    EXPECT_TRUE(key_files().empty()) << key_files().front();
}

// A keyring with no collection yet: storing the first key makes gnome-keyring
// ask, through the prompter, for the new keyring's password; nobody answers.
// The window shows, the keys wait for the keyring (no key file) and the page
// says the connection will be kept there once it answers.
TEST_F(KeyringRoad, AKeyringPromptNobodyAnswersDoesNotHoldTheWindow) {
    start_keyring(false);
    start_prompter();
    const auto started = std::chrono::steady_clock::now();
    start_launcher();
    if (HasFatalFailure()) return;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(eventually([&] { return text_shown("Se connecter avec Tolvan"); }, 30s)) << body();
    EXPECT_NE(logs().find("did not answer within"), std::string::npos) << "no keyring prompt waited:\n" << logs();
    EXPECT_EQ(invoke("auth_keyring_state"),
              R"({"locked":true,"unanswered":true,"unsaved":false,"new_key":true,"key_file":false})");
    EXPECT_TRUE(text_shown("Le trousseau de clés de ton bureau n'a pas encore répondu")) << body();
    EXPECT_TRUE(key_files().empty()) << key_files().front();
    shot("keyring-unanswered-prompt");
}

}  // namespace
}  // namespace tolvan::e2e
