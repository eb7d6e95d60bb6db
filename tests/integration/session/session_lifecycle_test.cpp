/*
 * Runs real /bin/sh children through the session monitor, the startup reattach and the kill-all
 * command, and checks what reaches the event sink, the backend and the active-game registry. Each
 * test builds a Fixture, which wires in-memory recorders, a manual clock and a task group into one
 * SessionServices. Background tasks append to the recorders under a mutex and signal a condition
 * variable the test body waits on. Seeing game-exited does not mean the backend calls are done, so
 * a test waits for those separately or joins the tasks first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "game_commands/running_games.hpp"
#include "runtime/session/reattach.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Recorder final : EventSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
        cv.notify_all();
    }
    // An event emitted before the call is found too, because the predicate scans the whole list
    // before the first sleep. If a name occurs twice, the later payload overwrites the earlier
    // one. On timeout the result is empty and nothing fails here, so the caller has to assert it.
    std::optional<nlohmann::ordered_json> wait_for(const std::string& name) {
        std::unique_lock lock(mutex);
        std::optional<nlohmann::ordered_json> found;
        cv.wait_for(lock, 20s, [&] {
            for (auto& [n, p] : events)
                if (n == name) found = p;
            return found.has_value();
        });
        return found;
    }
};

struct Backend {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> paths;
    std::vector<nlohmann::json> crash_reports;
    BackendCall call() {
        // Every call succeeds with an empty object, and of its arguments the path alone is kept.
        return
            [this](std::string_view, const std::string& path, const nlohmann::ordered_json&) -> Result<nlohmann::json> {
                std::lock_guard lock(mutex);
                paths.push_back(path);
                cv.notify_all();
                return nlohmann::json::object();
            };
    }
    crash::RawPoster poster() {
        return [this](const std::string&, const nlohmann::json& body) -> Result<crash::RawAnswer> {
            std::lock_guard lock(mutex);
            crash_reports.push_back(body);
            cv.notify_all();
            return crash::RawAnswer{201, ""};
        };
    }
    // The predicate runs with the mutex held, so it may read the vectors directly but must not
    // lock the mutex itself.
    bool wait_until(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, ready);
    }
};

struct Fixture {
    testing::TempDir temp;
    fs::path dir = temp.path();
    Recorder events;
    Backend backend;
    ManualClock clock;
    std::shared_ptr<SessionServices> services = std::make_shared<SessionServices>();
    // Last: its tasks use everything above and are joined first.
    rt::TaskGroup tasks;
    Fixture() {
        services->events = &events;
        services->api = backend.call();
        services->crash_post = backend.poster();
        services->active = ActiveGames::create();
        services->app_data = dir;
        services->content_root = std::make_shared<ContentRoot>(dir);
        services->processes = platform::make_process_table();
        services->clock = &clock;
        services->current_tokens = [] { return std::vector<std::string>{"access-token-abcdef"}; };
        services->tasks = &tasks;
    }
    // Joins while every member is still alive. A test may have called stop_and_join already, so a
    // second call has to be harmless.
    ~Fixture() { tasks.stop_and_join(); }
    std::unique_ptr<platform::ChildProcess> spawn(const std::string& script) {
        auto child = platform::make_process_spawner()->spawn({"/bin/sh", {"-c", script}, dir, {}});
        EXPECT_TRUE(child);
        return std::move(*child);
    }
};

TEST(SessionMonitor, CrashExitIsFinalisedAndReported) {
    Fixture f;
    auto child = f.spawn("echo 'Exception in thread \"main\" boom' >&2; exit 3");
    const auto pid = child->pid();
    f.services->active->register_game("vellmoor", pid, f.services->processes->start_time(pid).value_or(0));
    SessionData data;
    data.session_id = "s-1/x";  // ids from the backend are one path segment
    data.game_slug = "vellmoor";
    data.channel = "stable";
    data.runtime_kind = "jvm-classic";
    data.pid = pid;
    data.session_token = "game-session-token-123";
    // The first line carries the session token, so the final search of the report can show that it
    // was masked or left out.
    data.retained = [] {
        return std::make_pair(
            std::vector<std::string>{"--session game-session-token-123", "Exception in thread \"main\" boom"},
            std::vector<std::string>{});
    };
    start_monitor(f.services, data, MonitoredGame{std::move(child), {}});
    auto exited = f.events.wait_for("game-exited");
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["exit_code"], 3);
    EXPECT_EQ((*exited)["reason"], "crash");
    EXPECT_EQ((*exited)["version"], nullptr);
    EXPECT_FALSE(f.services->active->is_active("vellmoor"));
    ASSERT_TRUE(f.backend.wait_until([&] { return !f.backend.crash_reports.empty(); }));
    // Read once the crash report has arrived, so this holds as long as the invalidate call is sent
    // before the report.
    EXPECT_EQ(f.backend.paths.back(), "/api/v1/sessions/s-1%2Fx/invalidate");
    const auto report = f.backend.crash_reports[0].dump();
    EXPECT_EQ(f.backend.crash_reports[0]["crash_reason"], "java_exception");
    EXPECT_EQ(report.find("game-session-token-123"), std::string::npos);
}

TEST(SessionMonitor, CleanExitWithEmptySessionSendsNothing) {
    Fixture f;
    auto child = f.spawn("exit 0");
    // No session id or token is set, so there is nothing to invalidate, and exit code 0 gives
    // nothing to report.
    SessionData data;
    data.game_slug = "quorral";
    data.channel = "stable";
    data.pid = child->pid();
    start_monitor(f.services, data, MonitoredGame{std::move(child), {}});
    auto exited = f.events.wait_for("game-exited");
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["reason"], "clean");
    EXPECT_EQ((*exited)["session_id"], "");
    f.tasks.stop_and_join();  // the end task has run; it must not have called the backend
    std::lock_guard lock(f.backend.mutex);
    EXPECT_TRUE(f.backend.paths.empty());
    EXPECT_TRUE(f.backend.crash_reports.empty());
}

TEST(Reattach, LiveGameIsWatchedAndARecycledPidIsNot) {
    Fixture f;
    auto child = f.spawn("sleep 30");
    const auto pid = child->pid();
    const auto start = f.services->processes->start_time(pid);
    ASSERT_TRUE(start);
    PersistedSession live;
    live.game_slug = "vellmoor";
    live.channel = "stable";
    live.pid = pid;
    live.process_start_time = *start;
    live.session_id = "s-live";
    live.runtime_kind = "jvm-classic";
    live.launched_at = 1'800'000'000;
    ASSERT_TRUE(write_record(f.dir, live));
    // Differs from the live record in slug and start time alone, so the pid by itself must not be
    // enough to recognise a game.
    PersistedSession recycled = live;
    recycled.game_slug = "quorral";
    recycled.process_start_time = *start + 5;  // same pid, another process
    ASSERT_TRUE(write_record(f.dir, recycled));

    reattach_at_startup(f.services);
    auto reattached = f.events.wait_for("game-reattached");
    ASSERT_TRUE(reattached);
    EXPECT_EQ((*reattached)["slug"], "vellmoor");
    // Seconds on disk become milliseconds in the event: 1,800,000,000 x 1000.
    EXPECT_EQ((*reattached)["launched_at_ms"], 1'800'000'000'000ull);
    EXPECT_TRUE(f.services->active->is_active("vellmoor"));
    EXPECT_FALSE(f.services->active->is_active("quorral"));
    EXPECT_FALSE(fs::exists(session_path(f.dir, "quorral")));
    EXPECT_TRUE(fs::exists(session_path(f.dir, "vellmoor")));

    // The heartbeat and the watcher both sleep on the clock before the game ends.
    ASSERT_TRUE(f.clock.wait_for_waiters(2));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    (void)child->wait();
    // The child is reaped before the clock moves, since a killed child that nobody has waited for
    // still holds its pid as a zombie.
    f.clock.advance(3s);
    auto exited = f.events.wait_for("game-exited");
    ASSERT_TRUE(exited);
    // A reattached game is known by pid and start time, with no child handle to give a status, so
    // the code is null and the reason is clean even after SIGKILL.
    EXPECT_EQ((*exited)["exit_code"], nullptr);
    EXPECT_EQ((*exited)["reason"], "clean");
    EXPECT_FALSE(f.services->active->is_active("vellmoor"));
    EXPECT_FALSE(fs::exists(session_path(f.dir, "vellmoor")));
}

TEST(KillAll, EndsAGameThatHasNoRecordOnDisk) {
    Fixture f;
    auto child = f.spawn("sleep 30");
    const auto pid = child->pid();
    const auto start = f.services->processes->start_time(pid);
    ASSERT_TRUE(start);
    f.services->active->register_game("vellmoor", pid, *start);
    ASSERT_FALSE(fs::exists(session_path(f.dir, "vellmoor")));
    EXPECT_EQ(game_commands::game_kill_all(*f.services->active, *f.services->processes, f.dir), 1);
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    // Death by signal is reported in the shell's way, 128 plus the signal number: 128 + 9 = 137.
    EXPECT_EQ(status->code, 128 + SIGKILL);
    // No monitor was started, so the kill itself has to empty the registry.
    EXPECT_TRUE(f.services->active->snapshot().empty());
}

}  // namespace
}  // namespace tolvan::runtime::session
