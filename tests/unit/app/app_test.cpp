/*
 * Runs the application on a headless shell and checks what a player or the page would notice:
 * events, window state, log lines, files and exit codes. The Fixture holds a temporary folder, a
 * hand-moved clock and a key store, and start() builds the Application on them, so files and shell
 * faults must be in place before that call. Input enters as deep links, tray clicks, window events
 * or dispatcher commands; results come back through the shell's event observer, the captured log
 * or a command's answer. Tests of a failing start build their own Application, and two plain tests
 * cover sign-in error text and window placement.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "app/deep_link.hpp"
#include "app/placement.hpp"
#include "auth/secret_box.hpp"
#include "core/log.hpp"
#include "fake_keystore/fake_keystore.hpp"
#include "shell/headless_shell.hpp"
#include "support/files/files.hpp"
#include "update_checker/update_checker.hpp"

namespace tolvan::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Keeps each record as one line, the level first ("WARN tray: ..."), so a test can check level and
// text with a single search. The mutex is needed because the application's own threads may log
// while a test reads.
struct CapturedLog final : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(log::level_name(r.level)) + " " + log::message_with_fields(r.message, r.fields));
    }
    // The text must lie within a single line; a match never spans two records.
    bool contains(std::string_view text) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// Order of members matters: dir is read from temp, so temp comes first. The events and their mutex
// are declared after app and would be destroyed before it, which is why TearDown ends app
// explicitly instead of leaving it to the destructors.
struct Fixture : ::testing::Test {
    testing::TempDir temp;
    fs::path dir = temp.path();
    shell::HeadlessShell shell;
    ManualClock clock;
    std::unique_ptr<Application> app;
    std::vector<std::pair<std::string, Json>> events;
    std::mutex events_mutex;
    std::shared_ptr<CapturedLog> logged = std::make_shared<CapturedLog>();
    // The sign-in's boxes keep their keys here, never in the desktop's keyring.
    std::shared_ptr<fake::FakeKeyStore> keystore = std::make_shared<fake::FakeKeyStore>();

    void SetUp() override {
        log::add_sink(logged);
        // The observer locks events_mutex for each event, so a test must not hold that mutex while
        // it triggers one on its own thread.
        shell.set_event_observer([this](std::string_view e, const Json& p) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(e), p);
        });
    }
    void TearDown() override {
        // The application's start-up tasks (the sweep that writes its marker
        // in the data folder among them) end with it, before its folder goes.
        app.reset();
        // Removed after the application has gone, so lines logged during its shutdown are still
        // captured.
        log::remove_sink(logged);
    }
    std::shared_ptr<logs::LogBuffers> buffers = std::make_shared<logs::LogBuffers>();

    // Tests of the update checker, the content root's status and the game logs pass true here; the
    // others run without the game subsystems.
    void start(bool game_subsystems = false) {
        ApplicationOptions options;
        options.log_buffers = buffers;
        options.app_data = dir / "data";
        options.register_scheme = false;
        options.game_subsystems = game_subsystems;
        options.keystore = keystore;
        // A returning player's keyring holds both sign-in boxes' keys: an
        // empty one would have the boxes read it again after a pause, which
        // the test's clock, moved by hand, never ends.
        for (const char* box : {"session", "oauth_pending"})
            keystore->put(auth::kKeyStoreService, auth::box_account(box), std::string(43, 'A') + "=");
        app = std::make_unique<Application>(shell, clock, options);
        // Attached before the shell starts. A failed assertion in this helper leaves only the
        // helper: the test is marked as failed but its body goes on.
        app->attach();
        ASSERT_TRUE(shell.start());
    }
    std::vector<std::string> event_names() {
        // The names are copied under the lock, so callers can compare them without holding it.
        std::lock_guard lock(events_mutex);
        std::vector<std::string> names;
        for (const auto& [n, p] : events) names.push_back(n);
        return names;
    }
};

using DeepLinks = Fixture;

TEST_F(DeepLinks, RoutesLinksAndNeverLogsTheQuery) {
    struct Case {
        const char* name;
        const char* url;
        const char* event;  // expected event, or "" for none
        Json payload;
        const char* log;  // a line that must be logged
    };
    // A join token needs at least 8 characters, and "+" is refused whatever the length:
    // "abcd+efgh" has 9 and is still dropped. The host is matched with its case. For migrate, the
    // last of two equal keys wins (status is "fini") and absent keys are sent as empty strings.
    const Case cases[] = {
        {"join token of 8",
         "tolvan://join?token=abcdefgh",
         "join-deeplink",
         {{"token", "abcdefgh"}},
         "join deeplink received (token relayed to front)"},
        {"join with a path", "tolvan://join/x?token=A.b-c_d1234", "join-deeplink", {{"token", "A.b-c_d1234"}}, ""},
        {"join token of 7", "tolvan://join?token=abcdefg", "", nullptr,
         "forme invalide), rien n'est relay\u00e9 len=7"},
        {"join token with +", "tolvan://join?token=abcd+efgh", "", nullptr, "len=9"},
        {"join empty token", "tolvan://join?token=", "", nullptr, "join deeplink missing token url=tolvan://join"},
        {"migrate with two keys",
         "tolvan://migrate/done?status=ok&tenant=vellmoor&status=fini",
         "migrate-done",
         {{"status", "fini"}, {"tenant", "vellmoor"}, {"profile_id", ""}, {"username", ""}},
         "migrate-done received"},
        {"callback with trailing slash", "tolvan://auth/callback/?code=a&state=b", "", nullptr,
         "unhandled deep link url=tolvan://auth/callback/"},
        {"host in capitals", "tolvan://JOIN?token=abcdefgh", "", nullptr, "unhandled deep link url=tolvan://JOIN"},
        {"cancelled sign-in", "tolvan://auth/callback?error=access_denied", "auth-error", nullptr,
         "auth/callback sans code/state oauth_error=access_denied"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The lock lives in its own block and is released before the link is handled: the
            // observer takes the same mutex, and holding it here would deadlock.
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        app->deep_links().handle_event(nlohmann::json::array({c.url}));
        std::lock_guard lock(events_mutex);
        if (*c.event) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, c.event);
            // A null payload means it is not compared: the cancelled sign-in checks the event's
            // name alone.
            if (!c.payload.is_null()) {
                EXPECT_EQ(events[0].second, c.payload);
            }
        } else {
            EXPECT_TRUE(events.empty());
        }
        if (*c.log) {
            EXPECT_TRUE(logged->contains(c.log)) << c.log;
        }
    }
    // The captured lines are not cleared between cases, so these two checks cover what was logged
    // during the whole table.
    EXPECT_FALSE(logged->contains("abcdefgh")) << "a join token reached the log";
    EXPECT_FALSE(logged->contains("token=")) << "a query reached the log";
}

TEST(AuthErrorText, ChoosesMessageAndTrace) {
    struct Case {
        const char* name;
        std::optional<std::string> error;
        const char* message_start;
        std::optional<std::string> trace;  // "*" = a new six-character support code
    };
    // A code with no message of its own serves as the trace if it holds only lower-case letters
    // and underscores, like "unauthorized_client". "Bad" and "err0r" break that form, so they get
    // a fresh support code, as an absent code does. Known codes such as "access_denied" have their
    // own message and no trace.
    const Case cases[] = {
        {"absent", std::nullopt, "La connexion n'a pas abouti.", "*"},
        {"cancelled", "access_denied", "Tu as annul\u00e9 la connexion sur ", std::nullopt},
        {"server", "temporarily_unavailable", "", std::nullopt},
        {"scope", "invalid_scope", "Ton compte n'a pas acc\u00e8s", std::nullopt},
        {"plain code", "unauthorized_client", "La connexion n'a pas abouti.", "unauthorized_client"},
        {"capital letter", "Bad", "La connexion n'a pas abouti.", "*"},
        {"digit", "err0r", "La connexion n'a pas abouti.", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = auth_error_text(c.error);
        EXPECT_TRUE(text.message.starts_with(c.message_start)) << text.message;
        // A support code differs each time, so only its length can be checked.
        if (c.trace == std::optional<std::string>("*")) {
            ASSERT_TRUE(text.trace);
            EXPECT_EQ(text.trace->size(), 6u);
        } else {
            EXPECT_EQ(text.trace, c.trace);
        }
    }
}

TEST_F(DeepLinks, SecondInstanceRelaysOneUrlAndRaisesTheWindow) {
    start();
    ASSERT_TRUE(shell.hide_window());
    app->deep_links().on_second_instance({"/usr/bin/tolvan-launcher"});
    EXPECT_TRUE(shell.window().visible);
    EXPECT_TRUE(event_names().empty());
    // A link is relayed only when it is the sole argument after the program's path. Events are
    // never cleared in this test, so the single join-deeplink at the end also proves that the
    // first two calls relayed nothing.
    app->deep_links().on_second_instance({"/usr/bin/tolvan-launcher", "tolvan://join?token=abcdefgh", "x"});
    EXPECT_TRUE(event_names().empty()) << "two arguments only raise the window";
    app->deep_links().on_second_instance({"/usr/bin/tolvan-launcher", "tolvan://join?token=abcdefgh"});
    EXPECT_EQ(event_names(), std::vector<std::string>{"join-deeplink"});
}

using Tray = Fixture;

TEST_F(Tray, QuitWithoutAcknowledgementExitsWithZeroAfterThreeSeconds) {
    start();
    ASSERT_TRUE(shell.tray_created());
    EXPECT_EQ(shell.tray().id, "main-tray");
    shell.click_tray_item("tray_quit");
    shell.drain();
    EXPECT_EQ(event_names(), std::vector<std::string>{"tray-quit-requested"});
    // The exit timer must already sleep on the clock before time moves. Advanced too early, the
    // timer would start counting from the later time, and 2999 ms + 1 ms would not reach its
    // deadline.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(2999ms);
    // Real time, not the test's clock: a short wait that gives a premature exit the chance to
    // show.
    EXPECT_FALSE(shell.wait_for_exit(50ms));
    clock.advance(1ms);
    EXPECT_EQ(shell.wait_for_exit(5s), 0);
    EXPECT_TRUE(app->states().prefs->exit_in_progress.load());
    // The long run of spaces belongs to the expected message. The length check of 135 catches a
    // tidied-up copy of this literal before the log is searched.
    const std::string warn =
        "tray: aucun accuse de reception du front en 3 s,                                              sortie forcee "
        "(webview probablement mort)";
    EXPECT_EQ(warn.size(), 135u);
    EXPECT_TRUE(logged->contains("WARN " + warn));
}

TEST_F(Tray, AnAcknowledgementBeforeTheDeadlineKeepsTheLauncherRunning) {
    start();
    shell.click_tray_item("tray_quit");
    shell.drain();
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The clicks fall at 0 s and 2 s, so their deadlines are at 3 s and 5 s. The acknowledgement
    // comes at 2 s and the last advance ends at 5 s, so both deadlines pass and neither may end
    // the launcher.
    clock.advance(2s);
    shell.click_tray_item("tray_quit");  // a second click two seconds later
    shell.drain();
    // Two waiters mean that both clicks have their timer asleep on the clock before the
    // acknowledgement arrives.
    ASSERT_TRUE(clock.wait_for_waiters(2));
    app->dispatcher().handle({"app_quit_ack", ""}, [](ipc::Answer) {});
    clock.advance(3s);
    EXPECT_FALSE(shell.wait_for_exit(100ms));
    EXPECT_FALSE(app->states().prefs->exit_in_progress.load());
}

TEST_F(Tray, CheckUpdatesRaisesTheWindowFirst) {
    start();
    shell.click_tray_item("tray_check_updates");
    shell.drain();
    EXPECT_TRUE(shell.window().visible);
    EXPECT_EQ(event_names(), std::vector<std::string>{"tray-check-updates"});
}

using WindowEvents = Fixture;

TEST_F(WindowEvents, CloseHidesToTrayUnlessTurnedOffOrExiting) {
    start();
    ASSERT_TRUE(shell.show_window());
    // The return value tells whether the close was held back: true when the window is hidden or
    // minimised instead, false when it goes through and the shell ends with code 0.
    EXPECT_TRUE(shell.simulate_window_event(shell::WindowEventKind::CloseRequested));
    EXPECT_FALSE(shell.window().visible);
    EXPECT_FALSE(shell.exit_code());

    // Once an exit is under way, a close must no longer be turned into hiding, or the launcher
    // could not end.
    app->states().prefs->exit_in_progress.store(true);
    EXPECT_FALSE(shell.simulate_window_event(shell::WindowEventKind::CloseRequested));
    EXPECT_EQ(shell.exit_code(), 0);
}

// Hidden with no tray to bring it back, the window would be lost to the
// player: the launcher keeps running with no window and no icon.
void expect_close_minimises(Fixture& f) {
    // Starts the application itself, so callers set their tray fault on the shell beforehand.
    f.start();
    ASSERT_TRUE(f.shell.show_window());
    EXPECT_TRUE(f.shell.simulate_window_event(shell::WindowEventKind::CloseRequested));
    // Minimised still counts as visible, which is what sets it apart from hiding to the tray.
    EXPECT_TRUE(f.shell.window().visible);
    EXPECT_TRUE(f.shell.window().minimized);
    EXPECT_FALSE(f.shell.exit_code());
}

TEST_F(WindowEvents, CloseMinimisesWhenNoTrayHostIsOnTheSession) {
    // Here the session has no host to show a tray icon; the next test makes the creation of the
    // tray fail. Both must lead to the same behaviour.
    shell.set_tray_host(false);
    expect_close_minimises(*this);
}

TEST_F(WindowEvents, CloseMinimisesWhenTheTrayCouldNotBeCreated) {
    shell.set_tray_failure("no indicator library");
    expect_close_minimises(*this);
}

TEST_F(WindowEvents, CloseExitsWhenCloseToTrayIsOff) {
    start();
    // The answer is ignored, but the setting has to be in force when handle() returns, as the
    // close follows at once.
    app->dispatcher().handle({"set_close_to_tray", R"({"enabled":false})"}, [](ipc::Answer) {});
    EXPECT_FALSE(shell.simulate_window_event(shell::WindowEventKind::CloseRequested));
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(WindowEvents, FocusAfterALongBlurWakesTheUpdateChecks) {
    // With the game subsystems: the checker woken is the one that runs passes.
    log::install(*log::Filter::parse("info,tolvan_launcher_lib::update_checker=debug"), {logged});
    start(true);
    // Stops here if the checker is absent, since the next line dereferences it.
    ASSERT_TRUE(app->states().checker);
    app->states().checker->watch("vellmoor", "stable");  // a pass with nothing watched logs nothing
    // Counts passes by their debug line, which is why the log filter was lowered for
    // update_checker above. The lock is needed as the checker logs from another thread.
    auto passes = [&] {
        std::lock_guard lock(logged->mutex);
        return std::count_if(logged->lines.begin(), logged->lines.end(), [](const std::string& l) {
            return l.find("update_checker: running pass source=trigger") != std::string::npos;
        });
    };
    // Watching wakes the checker once (any start-up wake-up folds into it):
    // count only the passes after that one has run.
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         passes() < 1 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    // Exactly one, so the count taken as the baseline below cannot include a start-up pass still
    // to come.
    ASSERT_EQ(passes(), 1);
    const auto before = passes();
    // The passes once every loop of the app sleeps on the clock with no
    // wake-up pending (a zero step that wakes none): a pass the focus asked
    // for has begun by then, and logged.
    auto settled = [&](long expected) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (passes() - before < expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        bool quiet = false;
        // A step of zero leaves the time as it is; up to 100 tries let loops that are still busy
        // fall asleep.
        for (int k = 0; k < 100 && !quiet; ++k) quiet = clock.advance_waking_nothing(0s);
        EXPECT_TRUE(quiet) << "the app's loops never all slept";
        return passes() - before;
    };
    shell.simulate_window_event(shell::WindowEventKind::Focused);
    EXPECT_EQ(settled(0), 0) << "no blur recorded yet";
    shell.simulate_window_event(shell::WindowEventKind::Blurred);
    // One millisecond short of the threshold, so the focus that follows asks for no pass.
    clock.advance(29'999ms);
    shell.simulate_window_event(shell::WindowEventKind::Focused);
    EXPECT_EQ(settled(0), 0);
    // No new blur is sent: 29'999 + 1 = 30'000 ms still count from the first one. A focus that
    // comes too early therefore must not erase the recorded blur.
    clock.advance(1ms);
    shell.simulate_window_event(shell::WindowEventKind::Focused);
    EXPECT_EQ(settled(1), 1);
    EXPECT_TRUE(logged->contains("blur_duration_ms=30000"));
    // Both sign-in boxes took their keys from the store the test gave.
    EXPECT_GE(keystore->count("get"), 2u);
    // The log's filter and sinks are shared by the whole process, so the debug filter is replaced
    // before the next test.
    log::install(log::Filter::info(), {});
}

TEST(Placement, CentresOnThePrimaryMonitor) {
    struct Case {
        const char* name;
        std::optional<shell::Rect> monitor;
        int width;
        bool moved;
        int x, y;
    };
    // Each position is the monitor's origin plus half the free space: (1920 - 1280) / 2 = 320, or
    // -1600 from an origin of -1920. A width of 721 leaves 1199, halved to 599, and 2000 leaves
    // -80, so the window starts at -40. The height is fixed at 800, hence y = (1080 - 800) / 2 =
    // 140.
    const Case cases[] = {
        {"1280 on 1920", shell::Rect{0, 0, 1920, 1080}, 1280, true, 320, 140},
        {"primary left of origin", shell::Rect{-1920, 0, 1920, 1080}, 1280, true, -1600, 140},
        {"odd difference rounds toward zero", shell::Rect{0, 0, 1920, 1080}, 721, true, 599, 140},
        {"wider than the monitor", shell::Rect{0, 0, 1920, 1080}, 2000, true, -40, 140},
        {"no primary monitor", std::nullopt, 1280, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell::HeadlessShell shell;
        shell.set_primary_monitor(c.monitor);
        ASSERT_TRUE(shell.set_window_size(c.width, 800));
        // Without a primary monitor the call returns false, and the position is not checked.
        EXPECT_EQ(center_on_primary_screen(shell), c.moved);
        if (c.moved) {
            EXPECT_EQ(shell.window().rect.x, c.x);
            EXPECT_EQ(shell.window().rect.y, c.y);
        }
    }
}

using StartUp = Fixture;

TEST_F(StartUp, StartMinimizedHidesAndAnUnknownContentRootSchemaFallsBack) {
    fs::create_directories(dir / "data");
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before start() reads it.
    std::ofstream(dir / "data" / "startup.json") << R"({"start_minimized":true})";
    // Schema 2 is not known here, so "/elsewhere" must be ignored and the games and runtimes
    // folders appear under the data folder.
    std::ofstream(dir / "data" / "content-root.json") << R"({"schema":2,"root":"/elsewhere"})";
    // Shown first, so that the hidden window below is the work of the start and not the shell's
    // initial state.
    ASSERT_TRUE(shell.show_window());
    start();
    EXPECT_FALSE(shell.window().visible);
    EXPECT_TRUE(logged->contains("startup: start_minimized=true \u2192 window hidden, tray only"));
    EXPECT_TRUE(logged->contains(
        "content-root: sch\u00e9ma de pr\u00e9f\u00e9rence inconnu \u2014 repli sur app_data schema=2"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "games"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "runtimes"));
    EXPECT_TRUE(shell.tray_created());
}

TEST_F(StartUp, TemporariesOfKilledWritersAreSwept) {
    // Gives a process id that belongs to no running process: the child ends at once and waitpid
    // reaps it. _exit keeps the child from running the test program's exit handlers or flushing
    // its buffers a second time.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const auto dead = std::to_string(child);
    // Each name ends in the dead writer's process id and a number, and one lies in the secrets
    // subfolder, so the sweep has to look there too.
    const std::vector<fs::path> left = {
        dir / "data" / (".tolvan-reclaim-done.tmp-" + dead + "-0"),
        dir / "data" / (".startup.json.tolvan-tmp-" + dead + "-1"),
        dir / "data" / "secrets" / (".session.enc.tolvan-tmp-" + dead + "-0"),
    };
    for (const auto& path : left) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "partial";
    }
    // Looks like a temporary, but "draft" is no process id and counter, so the sweep must leave
    // the file alone.
    std::ofstream(dir / "data" / "notes.tmp-draft") << "the player's";
    start();
    // Checked without waiting: the sweep of these files has to be over when start() returns.
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(dir / "data" / "notes.tmp-draft"));
}

// A FIFO nobody writes to, or a link to an endless device, in a record's
// place reads as no record: the start goes on with the defaults.
TEST_F(StartUp, RecordsThatAreNoFilesDoNotHoldTheStart) {
    fs::create_directories(dir / "data");
    // Opening a FIFO to read normally blocks until a writer opens it, and reading /dev/zero never
    // reaches an end. Either would hold a start that opened records without looking at their type.
    ASSERT_EQ(::mkfifo((dir / "data" / "startup.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "data" / "licence_acceptee.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "data" / "content-root.json");
    std::promise<void> started;
    // A held start blocks this thread for good, so the check runs on a second one. After 30 s it
    // ends the whole process with _Exit, since a blocked thread cannot be unwound to fail the test
    // normally.
    std::thread watchdog([done = started.get_future()] {
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
            std::cerr << "the start is held by a stored record\n";
            std::_Exit(1);
        }
    });
    start();
    // Set before the join, so the watchdog wakes at once instead of running out its 30 s.
    started.set_value();
    watchdog.join();
    EXPECT_TRUE(shell.tray_created());
    EXPECT_TRUE(fs::is_directory(dir / "data" / "games"));
}

TEST_F(StartUp, AGamesFolderThatCannotBeCreatedStopsTheStart) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "games") << "a file where the folder goes";
    // Built by hand because the fixture's start() asserts success, while here the shell has to
    // refuse to start.
    ApplicationOptions options;
    options.app_data = dir / "data";
    options.register_scheme = false;
    options.game_subsystems = false;
    Application application(shell, clock, options);
    application.attach();
    EXPECT_FALSE(shell.start());
}

TEST_F(StartUp, WithoutATrayTheLauncherStillStarts) {
    // A missing tray costs only a warning: unlike the games folder, it does not stop the start.
    shell.set_tray_failure("Permission denied");
    start();
    EXPECT_FALSE(shell.tray_created());
    EXPECT_TRUE(logged->contains("WARN tray: icône de la zone de notification indisponible"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "games"));
}

// An unusable data folder ends the start with code 101 and says why on the
// console (the headless shell has no window to show it in).
TEST_F(StartUp, AnUnusableDataFolderEndsTheStartWithItsReason) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> spoil;  // false: cannot be built here
    };
    const Case cases[] = {
        {"a file where the folder goes",
         [](const fs::path& data) {
             std::ofstream(data) << "not a folder";
             return true;
         }},
        {"an immutable folder",
         [](const fs::path& data) {
             fs::create_directories(data);
             // chattr fails without the needed privilege or on a file system that lacks the flag.
             // The non-zero status becomes false, and the case is skipped.
             return std::system(("chattr +i '" + data.string() + "' 2>/dev/null").c_str()) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name becomes the folder's name, spaces included, which is why the shell
        // commands put the path in quotes.
        const fs::path data = dir / c.name;
        if (!c.spoil(data)) {
            std::cout << "skipped '" << c.name << "': chattr +i is not available on this file system\n";
            continue;
        }
        // A shell for each case, as run() ends it with an exit code that must not carry over to
        // the next.
        shell::HeadlessShell failing;
        ApplicationOptions options;
        options.app_data = data;
        options.register_scheme = false;
        options.game_subsystems = false;
        Application application(failing, clock, options);
        application.attach();
        ::testing::internal::CaptureStderr();
        // run() is used instead of start() because it returns the exit code. The capture surrounds
        // this call alone, so the text found comes from it.
        const int code = failing.run();
        // The text is taken and the immutable flag lifted before any check, as the temporary
        // folder could not be deleted with the flag still on. For the plain file the command has
        // nothing to undo, and its result is ignored.
        const std::string console = ::testing::internal::GetCapturedStderr();
        (void)std::system(("chattr -i '" + data.string() + "' 2>/dev/null").c_str());
        EXPECT_EQ(code, 101);
        EXPECT_NE(console.find("Tolvan Launcher ne peut pas d\u00e9marrer"), std::string::npos) << console;
        EXPECT_NE(console.find(data.string()), std::string::npos) << console;
    }
}

TEST_F(StartUp, AValidPersistedRootBecomesTheContentRoot) {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "elsewhere");
    // Schema 1 is accepted and the extra key "other" does no harm. The games folder is then
    // created under the recorded root alone, not under the data folder as well.
    std::ofstream(dir / "data" / "content-root.json")
        << R"({"schema":1,"root":")" + (dir / "elsewhere").string() + R"(","other":1})";
    start();
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "games"));
    EXPECT_FALSE(fs::exists(dir / "data" / "games"));
}

// Starts with `recorded` as the recorded games folder and answers content_root_status.
Json status_with_recorded_root(Fixture& f, const fs::path& recorded) {
    // The record has to be on disk before the start, which is when the content root is chosen.
    fs::create_directories(f.dir / "data");
    std::ofstream(f.dir / "data" / "content-root.json")
        << nlohmann::json{{"schema", 1}, {"root", recorded.string()}}.dump();
    f.start(true);
    std::optional<ipc::Answer> answer;
    // The callback writes to a local variable by reference, so the command has to answer before
    // handle() returns.
    f.app->dispatcher().handle({"content_root_status", "{}"}, [&](ipc::Answer a) { answer = std::move(a); });
    if (!answer || answer->kind != ipc::Answer::Kind::Ok) return Json("no answer");
    return answer->value;
}

void expect_unavailable(const Json& status, const fs::path& games_dir, const fs::path& recorded,
                        std::string_view reason) {
    EXPECT_EQ(status["is_default"], true) << "the data folder stands in: " << status.dump();
    EXPECT_EQ(status["games_dir"], games_dir.string());
    // An assertion that leaves the function, because the lines below index this key and indexing a
    // const object requires the key to exist.
    ASSERT_TRUE(status.contains("recorded_root_unavailable")) << status.dump();
    EXPECT_EQ(status["recorded_root_unavailable"]["root"], recorded.string());
    // Only the start of the reason is compared, so further detail after it is allowed.
    EXPECT_TRUE(status["recorded_root_unavailable"]["reason"].get<std::string>().starts_with(reason)) << status.dump();
}

TEST_F(StartUp, AnUnpluggedRecordedGamesFolderIsToldByTheStatus) {
    // Neither "unplugged" nor the folder inside it is created, as when a drive is missing at the
    // start.
    const auto status = status_with_recorded_root(*this, dir / "unplugged" / "Tolvan");
    expect_unavailable(status, dir / "data" / "games", dir / "unplugged" / "Tolvan", "le dossier n'existe pas");
}

TEST_F(StartUp, AReadOnlyRecordedGamesFolderIsToldByTheStatus) {
    // A folder no one may write, root included: the program's process table.
    const auto status = status_with_recorded_root(*this, "/proc/1");
    expect_unavailable(status, dir / "data" / "games", "/proc/1", "dossier non inscriptible");
}

TEST_F(StartUp, AUsableRecordedGamesFolderAddsNothingToTheStatus) {
    fs::create_directories(dir / "elsewhere");
    const auto status = status_with_recorded_root(*this, dir / "elsewhere");
    EXPECT_EQ(status["is_default"], false) << status.dump();
    // The key must be left out altogether: contains() would also be true for a key holding null.
    EXPECT_FALSE(status.contains("recorded_root_unavailable")) << status.dump();
}

// A command as the page calls it, answered on this thread.
Json invoke(Fixture& f, const std::string& name, const std::string& args) {
    std::optional<ipc::Answer> answer;
    f.app->dispatcher().handle({name, args}, [&](ipc::Answer a) { answer = std::move(a); });
    // A refused command and one that never answered both become the string "no answer", which then
    // shows up in the caller's comparison.
    if (!answer || answer->kind != ipc::Answer::Kind::Ok) return Json("no answer");
    return answer->value;
}

std::vector<std::string> game_lines(const Json& answer) {
    std::vector<std::string> lines;
    // Anything but an array is returned as one line of its own text. An error is then not mistaken
    // for an empty log, and it ends the polling below at once.
    if (!answer.is_array()) return {answer.dump()};
    for (const auto& r : answer) lines.push_back(r.value("stream", "?") + " " + r.value("line", "?"));
    return lines;
}

using GameLogs = Fixture;

// The last session's file is read off the window's thread: the first polls
// answer empty until the read ends, as the viewer's 2 s poll sees it.
std::vector<std::string> polled_game_lines(Fixture& f, const std::string& args) {
    // The limit is in real time, as the file is read on another thread that the hand-moved clock
    // does not drive. After 20 s the empty list is returned and the caller's comparison fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto lines = game_lines(invoke(f, "logs_game", args));
        if (!lines.empty() || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(GameLogs, AfterARestartTheLastSessionIsReadFromTheGamesFolder) {
    // The games folder was moved: the log is read where the content root is now.
    const auto root = dir / "elsewhere";
    for (const char* tenant : {"vellmoor", "quorral"}) {
        fs::create_directories(root / "games" / tenant / "stable");
        // The file marks each line with its stream in brackets; the answer splits them, so
        // "[stdout] x" is compared as "stdout x" below.
        std::ofstream(root / "games" / tenant / "stable" / "jvm-output.log")
            << "[stdout] " << tenant << " a démarré\n[stderr] Exception in thread \"main\"\n";
    }
    fs::create_directories(dir / "data" / "games" / "vellmoor" / "stable");
    // A decoy in the old place: if the data folder were still read, the answer would be "stdout
    // ancien dossier".
    std::ofstream(dir / "data" / "games" / "vellmoor" / "stable" / "jvm-output.log") << "[stdout] ancien dossier\n";
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "content-root.json") << nlohmann::json{{"schema", 1}, {"root", root.string()}}.dump();
    // This run already holds some of quorral's output: memory answers for it.
    buffers->game_push("quorral", {"2026-03-02T10:00:00+00:00", "stdout", "en mémoire"});
    start(true);

    EXPECT_EQ(polled_game_lines(*this, R"({"tenant":"vellmoor"})"),
              (std::vector<std::string>{"stdout vellmoor a démarré", "stderr Exception in thread \"main\""}));
    // Asked once, without polling, as memory answers straight away. The two lines in quorral's
    // file must not be added to the one held in memory.
    EXPECT_EQ(game_lines(invoke(*this, "logs_game", R"({"tenant":"quorral"})")),
              std::vector<std::string>{"stdout en mémoire"});
    EXPECT_EQ(invoke(*this, "logs_game", R"({"tenant":"../elsewhere/games/vellmoor"})"), Json::array());

    // "Vider" empties the tab for good, the file stays for support.
    EXPECT_EQ(invoke(*this, "logs_clear_game", R"({"tenant":"vellmoor"})"), Json(nullptr));
    EXPECT_EQ(invoke(*this, "logs_game", R"({"tenant":"vellmoor"})"), Json::array());
    EXPECT_TRUE(fs::exists(root / "games" / "vellmoor" / "stable" / "jvm-output.log"));
}

}  // namespace
}  // namespace tolvan::app
