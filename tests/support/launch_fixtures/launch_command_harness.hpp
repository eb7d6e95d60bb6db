/*
 * Sets up everything a launch command needs and lets a test steer each step. The constructor fills
 * the dependencies with default hooks and canned API answers; a test then changes hooks or plain
 * fields, runs the command with args(), and inspects the counters, the API call log and the
 * events. Session work runs on the harness's task group, which the destructor joins before the
 * folder goes away.
 */
#pragma once

// A `game_launch` body with every dependency faked except the process spawn
// (a shell that exits at once, or runs `game_script`) and the session monitor.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/rt.hpp"
#include "game_commands/game_launch.hpp"
#include "platform/process.hpp"

namespace tolvan::game_commands::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps events in order and wakes waiters on each one, so a test can block until a session thread
// has reported something.
struct Events final : EventSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> list;
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        list.emplace_back(std::string(name), payload);
        cv.notify_all();
    }
    // Returns a copy of the first match only; later events of the same name have to be read from
    // the list.
    std::optional<nlohmann::ordered_json> find(const std::string& name) {
        std::lock_guard lock(mutex);
        for (auto& [n, p] : list)
            if (n == name) return p;
        return std::nullopt;
    }
    // The predicate searches the whole list, so an event emitted before the call counts and
    // returns at once. The result is false after 20 seconds without it.
    bool wait(const std::string& name) {
        std::unique_lock lock(mutex);
        return cv.wait_for(
            lock, 20s, [&] { return std::any_of(list.begin(), list.end(), [&](auto& e) { return e.first == name; }); });
    }
};

// Malformed text throws from parse instead of becoming an error result, so pass valid JSON.
inline Result<nlohmann::json> json_answer(const char* text) { return nlohmann::json::parse(text); }

// The launch's subsystems, each answering through a hook that a test may
// replace, or wrap by calling the one it replaces.
struct FakeLaunchSubsystems final : LaunchSubsystems {
    // Apart from retrigger_update_check, which may stay empty, a hook must be set before its
    // method is called: calling an empty std::function throws.
    struct Hooks {
        std::function<bool()> terms_accepted;
        std::function<Result<manifest::VerifiedManifest>(const std::string& tenant, const std::string& channel)>
            fetch_manifest;
        std::function<Result<fs::path>(const manifest::JavaRequirement&, const std::string& tenant,
                                       const std::string& channel)>
            ensure_java;
        std::function<Result<void>(const manifest::VerifiedManifest&, std::stop_token cancel)> prepare_disk;
        std::function<bool(const fs::path& channel_dir, const manifest::VerifiedManifest&)> checkpoint_is_current;
        std::function<void(const LauncherError&)> retrigger_update_check;
        std::function<runtime::java::RamBudget()> ram_budget;
        std::function<Result<runtime::launch::LaunchedJvm>(
            std::shared_ptr<runtime::launch::JvmOutputContext>, const manifest::VersionManifest&,
            const runtime::launch::LaunchOptions&, std::vector<runtime::launch::LaunchNotice>&)>
            launch;
    } on;

    bool terms_accepted() override { return on.terms_accepted(); }
    Result<manifest::VerifiedManifest> fetch_manifest(const std::string& tenant, const std::string& channel) override {
        return on.fetch_manifest(tenant, channel);
    }
    Result<fs::path> ensure_java(const manifest::JavaRequirement& requirement, const std::string& tenant,
                                 const std::string& channel) override {
        return on.ensure_java(requirement, tenant, channel);
    }
    // The hook does not receive tenant and channel; it can read them from the manifest, where the
    // default fetch_manifest puts them.
    Result<void> prepare_disk(const std::string&, const std::string&, const manifest::VerifiedManifest& verified,
                              std::stop_token cancel) override {
        return on.prepare_disk(verified, std::move(cancel));
    }
    bool checkpoint_is_current(const fs::path& channel_dir, const manifest::VerifiedManifest& verified) override {
        return on.checkpoint_is_current(channel_dir, verified);
    }
    void reverse_migrate(const std::string&, const std::string&) override {}
    void retrigger_update_check(const LauncherError& error) override {
        if (on.retrigger_update_check) on.retrigger_update_check(error);
    }
    runtime::java::RamBudget ram_budget() override { return on.ram_budget(); }
    // The removals list is passed by reference, so notices added by the hook reach the caller even
    // when the launch fails.
    Result<runtime::launch::LaunchedJvm> launch(std::shared_ptr<runtime::launch::JvmOutputContext> context,
                                                const manifest::VersionManifest& manifest,
                                                const runtime::launch::LaunchOptions& options,
                                                std::vector<runtime::launch::LaunchNotice>& removals) override {
        return on.launch(std::move(context), manifest, options, removals);
    }
};

struct Harness {
    // The process id keeps parallel test processes apart. Within one process only one harness may
    // live at a time, because the constructor wipes this folder.
    fs::path dir = fs::temp_directory_path() / ("tolvan-launch-cmd-" + std::to_string(::getpid()));
    Events events;
    ManualClock clock;
    // Shared with session threads that may outlive the harness.
    std::shared_ptr<std::vector<std::string>> call_log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> call_mutex = std::make_shared<std::mutex>();
    // Returns a copy taken under the lock, since session threads may still be adding paths.
    std::vector<std::string> calls() {
        std::lock_guard lock(*call_mutex);
        return *call_log;
    }
    // Counts attempts, including those that end in an error.
    int launches = 0;
    int preparations = 0;
    std::vector<Result<void>> launch_outcomes;  // consumed in order; ok = spawn
    bool checkpoint_current = true;
    // What the stand-in game runs ("exec sleep 60": a game that runs until
    // the test ends it through `game_pid`).
    std::string game_script = "exit 0";
    // Stays -1 until the first spawn, then holds the latest game's pid. It is atomic so that a
    // test thread can read it while the launch runs elsewhere.
    std::atomic<pid_t> game_pid{-1};
    std::shared_ptr<FakeLaunchSubsystems> fake = std::make_shared<FakeLaunchSubsystems>();
    GameLaunchDeps deps;
    std::shared_ptr<runtime::session::SessionServices> services = std::make_shared<runtime::session::SessionServices>();
    // Last: the session tasks use everything above and are joined first.
    rt::TaskGroup tasks;

    Harness() {
        // Clears what an earlier process with the same id may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
        services->active = runtime::session::ActiveGames::create();
        services->app_data = dir;
        services->content_root = std::make_shared<ContentRoot>(dir);
        services->processes = platform::make_process_table();
        // The clock, events and tasks are handed over by address and belong to the harness, so
        // session work that uses them must end before it is destroyed.
        services->clock = &clock;
        services->events = &events;
        services->tasks = &tasks;
        // Captures the shared log and mutex by value instead of the harness, so a late call from a
        // session thread still finds both alive.
        services->api = [log = call_log, mutex = call_mutex](std::string_view, const std::string& path,
                                                             const nlohmann::ordered_json&) -> Result<nlohmann::json> {
            {
                std::lock_guard lock(*mutex);
                log->push_back(path);
            }
            // These two answers form a chain: the id S1 returned here is part of the handshake
            // path below, and the name and token come back in the checks of the launch hook. Other
            // paths get an empty object.
            if (path == "/api/v1/sessions")
                return json_answer(R"({"data":{"id":"S1","uuid":"U1","profile":{"username":"Ada","id":"P1"}}})");
            if (path == "/api/v1/sessions/S1/handshake") return json_answer(R"({"handshake_token":"tok-abcdefgh"})");
            return nlohmann::json::object();
        };
        fake->on.terms_accepted = [] { return true; };
        // The same object stays reachable through fake, so a hook replaced after construction
        // still takes effect.
        deps.subsystems = fake;
        deps.logs = std::make_shared<logs::LogBuffers>();
        deps.app_data = dir;
        deps.content_root = services->content_root;
        fake->on.fetch_manifest = [](const std::string& tenant,
                                     const std::string& channel) -> Result<manifest::VerifiedManifest> {
            manifest::VerifiedManifest v;
            v.manifest.game = tenant;
            v.manifest.branch = channel;
            v.manifest.version = "1.0.0";
            v.manifest.runtime.kind = "jvm-classic";
            v.manifest.game_args = {"--server", "mc.example", "--port", "25565"};
            return v;
        };
        // The default launch hook starts /bin/sh whatever path is given here, so no Java is needed
        // on the machine.
        fake->on.ensure_java = [](const manifest::JavaRequirement&, const std::string&,
                                  const std::string&) -> Result<fs::path> { return fs::path("/usr/bin/java"); };
        fake->on.prepare_disk = [this](const manifest::VerifiedManifest&, std::stop_token) -> Result<void> {
            ++preparations;
            return {};
        };
        // Reads the field at call time, so a test can flip it between two launches.
        fake->on.checkpoint_is_current = [this](const fs::path&, const manifest::VerifiedManifest&) {
            return checkpoint_current;
        };
        fake->on.ram_budget = [] { return runtime::java::budget_from_bytes(16ull << 30); };
        fake->on.launch =
            [this](std::shared_ptr<runtime::launch::JvmOutputContext>, const manifest::VersionManifest&,
                   const runtime::launch::LaunchOptions& options,
                   std::vector<runtime::launch::LaunchNotice>& removals) -> Result<runtime::launch::LaunchedJvm> {
            // Counted first, so the notice below carries the attempt's number: the first attempt
            // reports mods/extra-1.jar, the second mods/extra-2.jar.
            ++launches;
            // Each attempt's clean-up takes one mod away before the outcome.
            runtime::launch::record_removal(removals, runtime::launch::LaunchNoticeKind::UnmanagedFileRemoved,
                                            "mods/extra-" + std::to_string(launches) + ".jar");
            // Checked on every attempt; a test whose launch carries another token, player name or
            // minimum memory must replace this hook.
            EXPECT_EQ(options.auth_session_token, "tok-abcdefgh");
            EXPECT_EQ(options.auth_player_name, "Ada");
            EXPECT_EQ(options.min_ram, 2048u);
            // With one error followed by one success queued, attempt 1 returns the error, attempt
            // 2 spawns, and attempt 3 finds the list empty and spawns too.
            if (!launch_outcomes.empty()) {
                auto outcome = launch_outcomes.front();
                launch_outcomes.erase(launch_outcomes.begin());
                if (!outcome) return fail(outcome.error());
            }
            auto child = platform::make_process_spawner()->spawn({"/bin/sh", {"-c", game_script}, dir, {}});
            EXPECT_TRUE(child);
            runtime::launch::LaunchedJvm jvm;
            // The pid is read before the child is moved into the result.
            jvm.pid = (*child)->pid();
            game_pid = static_cast<pid_t>(jvm.pid);
            jvm.child = std::move(*child);
            return jvm;
        };
        deps.events = &events;
        deps.clock = &clock;
        deps.sessions = services;
    }
    ~Harness() {
        // Joining comes first, so no session task is still using the folder when it is removed.
        tasks.stop_and_join();
        fs::remove_all(dir);
    }
    // P1 matches the profile id in the canned session answer; the remaining fields are left empty.
    GameLaunchArgs args() { return {"vellmoor", "stable", "P1", {}, {}, {}, {}, {}}; }
};

}  // namespace tolvan::game_commands::testing
