// The real launcher when it cannot start, as a player meets it: its data
// folder (or its games folder) cannot be made. Started from the menu, its
// standard error a pipe, it shows why in a dialog on the test's virtual
// display, read over the session's accessibility bus and closed by keyboard;
// with no display, in a notification sent to a notification server this
// test owns on a bus of its own; started from a terminal (a pty) it writes
// the reason there and opens nothing. Runs under xvfb-run -a
// dbus-run-session; every XDG folder lives in a temporary folder.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/shell/process_helpers.hpp"
#include "support/session_bus/notification_server.hpp"
// Last: the X headers define short macro names.
#include "e2e/x_input.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Tolvan Launcher n'a pas pu démarrer";
constexpr const char* kDataFolderWords =
    "Le dossier de données du launcher est inaccessible : vérifie qu'il existe et t'appartient.";

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The window name as X holds it (WM_NAME, which GTK writes in Latin-1 when
// the name fits in it).
std::string latin1(const std::string& utf8) {
    std::string out;
    for (std::size_t k = 0; k < utf8.size(); ++k) {
        const auto c = static_cast<unsigned char>(utf8[k]);
        if ((c == 0xC2 || c == 0xC3) && k + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++k]) & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A started program whose standard output and error go to `output`: the
// read end of a pipe, or the master side of a pty.
struct Started {
    pid_t pid = -1;
    int output = -1;
    std::string text;  // what it wrote so far

    // Reads what is there, without waiting.
    void drain() {
        char chunk[4096];
        for (;;) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            const ssize_t n = ::read(output, chunk, sizeof chunk);
            if (n <= 0) return;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        std::optional<int> code;
        eventually(
            [&] {
                drain();
                code = wait_exit(pid, 0ms);
                return code.has_value();
            },
            timeout);
        drain();
        if (code) pid = -1;
        return code;
    }
    ~Started() {
        if (pid > 0) kill_and_reap(pid);
        if (output >= 0) ::close(output);
    }
};

// Starts `argv` with the current environment, less `drop` and the desktop
// session's variables, plus `extra` (replacing what it names), its output to
// a pipe or, with `terminal`, to a pty; in its own process group.
void spawn(Started& started, std::vector<std::string> argv, const std::vector<std::string>& extra,
           const std::vector<std::string>& drop, bool terminal) {
    auto env_text = child_environment(extra, drop);
    const auto env = c_strings(env_text);
    const auto args = c_strings(argv);

    int read_end = -1, write_end = -1;
    if (terminal) {
        ASSERT_EQ(::openpty(&read_end, &write_end, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    } else {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    ::fcntl(read_end, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, write_end, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(write_end);
    started.output = read_end;
    ASSERT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
    started.pid = pid;
}

struct StartFailure : ::testing::Test {
    fs::path dir;
    std::unique_ptr<Started> accessibility;

    void SetUp() override {
        char tmpl[] = "/tmp/tolvan-e2e-start-failure-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (const char* sub : {"config", "cache", "run", "home"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
    }
    void TearDown() override {
        // The bus launcher and the bus it started.
        if (accessibility && accessibility->pid > 0) ::kill(-accessibility->pid, SIGKILL);
        accessibility.reset();
        if (!dir.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir);
    }

    static std::string launcher() { return env_or("TOLVAN_LAUNCHER", "tolvan-launcher"); }
    // The XDG folders of a player whose data folder lies under `data_home`.
    std::vector<std::string> env(const fs::path& data_home) const {
        return {"XDG_DATA_HOME=" + data_home.string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "XDG_CACHE_HOME=" + (dir / "cache").string(),
                "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                "HOME=" + (dir / "home").string(),
                "NO_COLOR=1"};
    }

    // The accessibility bus a desktop session starts; the private session
    // bus activates nothing.
    void start_accessibility_bus() {
        accessibility = std::make_unique<Started>();
        spawn(*accessibility, {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {}, {}, false);
        ASSERT_GT(accessibility->pid, 0);
        const std::string owned =
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'";
        ASSERT_TRUE(eventually([&] { return std::system(owned.c_str()) == 0; }, 20s));
    }

    struct Node {
        std::string role, name, layer;
        bool focused = false;
    };
    struct Tree {
        std::vector<Node> controls, texts;
        std::string raw;
    };
    // What a screen reader reaches in the windows of `pid`.
    static Tree accessible_tree(pid_t pid) {
        Tree tree;
        tree.raw = command_output("/usr/bin/python3 '" + env_or("TOLVAN_ATSPI_CONTROLS", "atspi_controls.py") + "' " +
                                  std::to_string(pid) + " 2>&1");
        const auto reply = nlohmann::json::parse(tree.raw, nullptr, false);
        if (!reply.is_object() || !reply.contains("controls")) return tree;
        const auto read = [](const nlohmann::json& list, std::vector<Node>& out) {
            for (const auto& n : list)
                out.push_back({n.value("role", ""), n.value("name", ""),
                               n["layer"].is_object() ? n["layer"].value("name", "?") : "", n.value("focused", false)});
        };
        read(reply["controls"], tree.controls);
        if (reply.contains("texts")) read(reply["texts"], tree.texts);
        return tree;
    }
};

// Nothing false about the log: either the folder that holds this start's
// log, or that none could be written, and where.
TEST_F(StartFailure, ADialogSaysWhyInThePlayersWordsAndFermerClosesItByKeyboard) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    start_accessibility_bus();
    ASSERT_FALSE(HasFatalFailure());

    struct Case {
        const char* name;
        fs::path data_home;    // XDG_DATA_HOME
        fs::path spoiled;      // made a regular file before the start
        std::string detail;    // the detail's start
        std::string log_line;  // what the dialog says of the log
        bool log_written;      // whether the log folder holds this start's log
        const char* shot;      // a screenshot of the dialog, by this name
    };
    const fs::path file_home = dir / "data-file";
    const fs::path data_home = dir / "data";
    const fs::path data = data_home / "app.tolvan.launcher";
    const Case cases[] = {
        {"the data folder's parent is a file", file_home, file_home,
         "Détail : Failed to setup app: io: create " + file_home.string() + ": Not a directory",
         "Journal : aucun, rien n'a pu être écrit dans " + (file_home / "app.tolvan.launcher" / "logs").string(), false,
         "start-failed-real.png"},
        {"the games folder is a file", data_home, data / "games",
         "Détail : Failed to setup app: io: create " + (data / "games").string() + ": Not a directory",
         "Journal : " + (data / "logs").string(), true, nullptr},
    };
    XInput input;
    ASSERT_TRUE(input.ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.spoiled.parent_path());
        std::ofstream(c.spoiled) << "not a folder\n";

        Started started;
        spawn(started, {launcher()}, env(c.data_home), {}, false);
        ASSERT_GT(started.pid, 0);

        // The dialog, as a screen reader reaches it.
        Tree tree;
        std::optional<int> ended;
        const bool shown = eventually(
            [&] {
                tree = accessible_tree(started.pid);
                for (const auto& control : tree.controls)
                    if (control.role == "push button" && control.name == "Fermer" && control.layer == kTitle)
                        return true;
                started.drain();
                return (ended = wait_exit(started.pid, 0ms)).has_value();
            },
            30s);
        if (ended) started.pid = -1;
        started.drain();
        ASSERT_TRUE(shown && !ended) << (ended ? "ended (" + std::to_string(*ended) + ") without a dialog\n" : "")
                                     << tree.raw << "\n--- output\n"
                                     << started.text;
        std::string body;
        bool titled = false;
        for (const auto& text : tree.texts) {
            if (text.layer != kTitle) continue;
            if (text.name == kTitle) titled = true;
            else body = text.name;
        }
        EXPECT_TRUE(titled) << tree.raw;
        EXPECT_TRUE(body.starts_with(std::string(kDataFolderWords) + "\n\n")) << body;
        EXPECT_NE(body.find("\n" + c.detail), std::string::npos) << body;
        EXPECT_TRUE(body.ends_with("\n" + c.log_line)) << body;
        // What the dialog says of the log is true.
        std::string logs;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data / "logs", ec)) logs += read_file(entry.path());
        if (c.log_written)
            EXPECT_TRUE(eventually(
                [&] {
                    logs.clear();
                    for (const auto& entry : fs::directory_iterator(data / "logs", ec)) logs += read_file(entry.path());
                    return logs.find("Failed to setup app") != std::string::npos;
                },
                10s))
                << logs;
        else EXPECT_FALSE(fs::exists(c.data_home / "app.tolvan.launcher" / "logs")) << "a log folder was made";
        // The launcher's own window stays hidden behind its reason, and its
        // page never counts as shown.
        EXPECT_FALSE(input.window_named("Tolvan Launcher")) << "the launcher's window shows";
        EXPECT_EQ(started.text.find("page shown"), std::string::npos) << started.text;
        EXPECT_EQ(logs.find("page shown"), std::string::npos) << logs;

        std::optional<XWindowAttributes> dialog;
        ASSERT_TRUE(eventually([&] { return (dialog = input.window_named(latin1(kTitle))).has_value(); }, 10s))
            << "no top-level window named \"" << kTitle << "\"";
        if (c.shot) {
            const fs::path shots = env_or("TOLVAN_E2E_SHOTS", dir.string());
            fs::create_directories(shots);
            const fs::path file = shots / c.shot;
            // A grab of a screen not painted yet is a file of a few hundred bytes.
            EXPECT_TRUE(eventually(
                [&] {
                    if (std::system(("import -window root '" + file.string() + "'").c_str()) != 0) return false;
                    std::error_code size_ec;
                    return fs::file_size(file, size_ec) > 4000;
                },
                10s));
            ::testing::Test::RecordProperty("screenshot", file.string());
        }

        // The keyboard reaches "Fermer" (the pointer on the dialog gives it
        // the keys: no window manager runs) and Enter closes it.
        input.move(dialog->x + dialog->width / 2, dialog->y + dialog->height / 2);
        bool focused = false;
        for (int k = 0; k < 6 && !focused; ++k) {
            tree = accessible_tree(started.pid);
            for (const auto& control : tree.controls)
                if (control.name == "Fermer" && control.layer == kTitle && control.focused) focused = true;
            if (!focused) input.key(XK_Tab);
        }
        ASSERT_TRUE(focused) << tree.raw;
        input.key(XK_Return);
        const auto code = started.wait(20s);
        ASSERT_TRUE(code) << "the dialog stayed open\n" << started.text;
        EXPECT_EQ(*code, 101) << started.text;
        std::error_code remove_ec;
        fs::remove_all(c.spoiled, remove_ec);
    }
}

// Started from a terminal, the reason is written there and no dialog holds
// the start: the launcher ends by itself.
TEST_F(StartFailure, FromATerminalTheReasonIsWrittenThereAndNoDialogOpens) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const fs::path file_home = dir / "data-file";
    std::ofstream(file_home) << "not a folder\n";
    Started started;
    spawn(started, {launcher()}, env(file_home), {}, true);
    ASSERT_GT(started.pid, 0);
    const auto code = started.wait(30s);
    ASSERT_TRUE(code) << "still running: a dialog waits for a player at a terminal\n" << started.text;
    EXPECT_EQ(*code, 101);
    EXPECT_NE(started.text.find("Failed to setup app: io: create " + file_home.string()), std::string::npos)
        << started.text;
}

// No window can open: the reason goes to the desktop's notification server.
TEST_F(StartFailure, WithoutADisplayANotificationSaysWhy) {
    // A session bus of this test's own, with a stand-in notification server.
    Started bus;
    spawn(bus,
          {"dbus-daemon", "--config-file=" + env_or("TOLVAN_TEST_BUS_CONFIG", "session.conf"), "--nofork",
           "--print-address=1"},
          {}, {}, false);
    ASSERT_GT(bus.pid, 0);
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain();
            return bus.text.find('\n') != std::string::npos;
        },
        10s))
        << bus.text;
    const std::string address = bus.text.substr(0, bus.text.find('\n'));
    test::NotificationServer server(address);
    ASSERT_TRUE(server.owned()) << address;

    const fs::path data = dir / "data" / "app.tolvan.launcher";
    struct Case {
        const char* name;
        std::vector<std::string> drop;  // besides the display
        std::string words, detail, log_line;
        bool log_written;
    };
    const Case cases[] = {
        {"no display",
         {},
         "Une erreur l'a arrêté pendant son démarrage. Relance-le ; si ça recommence, réinstalle-le.",
         "Détail : error while building Tolvan Launcher: runtime error: cannot open a display",
         "Journal : " + (data / "logs").string(),
         true},
        {"no display and no home",
         {"HOME", "XDG_DATA_HOME"},
         kDataFolderWords,
         "Détail : Failed to setup app: runtime error: no application data folder",
         "Journal : aucun, le launcher n'a pas de dossier de données",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started started;
        auto extra = env(dir / "data");
        extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        std::vector<std::string> drop{"DISPLAY", "WAYLAND_DISPLAY"};
        drop.insert(drop.end(), c.drop.begin(), c.drop.end());
        std::erase_if(extra, [&](const std::string& entry) {
            for (const auto& name : c.drop)
                if (entry.starts_with(name + "=")) return true;
            return false;
        });
        const std::size_t before = server.received().size();
        spawn(started, {launcher()}, extra, drop, false);
        ASSERT_GT(started.pid, 0);
        const auto code = started.wait(30s);
        ASSERT_TRUE(code) << started.text;
        EXPECT_EQ(*code, 101) << started.text;

        ASSERT_TRUE(server.wait_for(before + 1, 5s)) << started.text;
        const auto shown = server.received();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().summary, kTitle);
        EXPECT_EQ(shown.back().app_name, "Tolvan Launcher");
        EXPECT_EQ(shown.back().urgency, std::optional<std::uint8_t>(2)) << "critical";
        const std::string& body = shown.back().body;
        EXPECT_TRUE(body.starts_with(c.words + "\n\n")) << body;
        EXPECT_NE(body.find("\n" + c.detail), std::string::npos) << body;
        EXPECT_TRUE(body.ends_with("\n" + c.log_line)) << body;
        if (!c.log_written) continue;
        std::string logs;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data / "logs", ec)) logs += read_file(entry.path());
        EXPECT_NE(logs.find("cannot open a display"), std::string::npos) << "the log named is not where the reason is";
    }
}

}  // namespace
}  // namespace tolvan::e2e
