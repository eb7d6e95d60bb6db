// Bytes that are not UTF-8, from every place where outside text enters: what
// the user is shown carries U+FFFD, and nothing ends the process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "api/api.hpp"
#include "app/application.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "game_commands/crash_latest.hpp"
#include "ipc/dispatcher.hpp"
#include "logs/log_buffers.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "runtime/launch/output_forwarding.hpp"
#include "shell/headless_shell.hpp"
#include "support/files/files.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The output context needs a sink, but the game output case reads its result from the log buffers,
// so events are dropped.
struct NoEvents final : EventSink {
    void emit(std::string_view, const Json&) override {}
};

// Holds a whole application on a headless shell and records two ways text gets out: events,
// through the observer, and log lines, through the ring. The order of members matters, as dir is
// initialised from temp and ring from buffers.
struct OutsideText : ::testing::Test {
    testing::TempDir temp;
    fs::path dir = temp.path();
    shell::HeadlessShell shell;
    ManualClock clock;
    std::shared_ptr<logs::LogBuffers> buffers = std::make_shared<logs::LogBuffers>();
    std::shared_ptr<logs::RingSink> ring = std::make_shared<logs::RingSink>(buffers);
    std::unique_ptr<app::Application> app;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, Json>> events;

    void SetUp() override {
        // Added before the application exists, so its start-up messages reach the ring as well.
        log::add_sink(ring);
        shell.set_event_observer([this](std::string_view e, const Json& p) {
            // Events may be emitted from another thread than the one that reads them in
            // last_event.
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(e), p);
        });
        app::ApplicationOptions options;
        options.app_data = dir / "data";
        options.register_scheme = false;
        options.game_subsystems = false;
        // The same buffers the ring writes to, which is what lets logs_launcher return those
        // lines.
        options.log_buffers = buffers;
        app = std::make_unique<app::Application>(shell, clock, options);
        app->attach();
        ASSERT_TRUE(shell.start());
    }
    // Sinks belong to the process, not the fixture: left in place, this one would go on receiving
    // the records of later tests.
    void TearDown() override { log::remove_sink(ring); }

    // What the page receives for a value: the bridge's own reply text, read back.
    static std::string shown(const Json& value) {
        // The JSON library throws on ill-formed UTF-8 when it parses, so a raw byte left in the
        // reply fails the test instead of slipping through.
        const auto reply = Json::parse(ipc::bridge_reply_text(ipc::Answer::ok(value)));
        return reply["value"].dump();
    }
    std::string last_event(std::string_view name) {
        std::lock_guard lock(events_mutex);
        // Searched from the newest, because two cases wait for migrate-done and the second must
        // not be given the first one's event.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name) return shown(it->second);
        return "no " + std::string(name) + " event";
    }
    // A command as the page calls it, answered on this thread (mode S).
    std::string invoke(const std::string& name, const std::string& args = "{}") {
        // This text is not JSON, so if the callback has not run by the time the call returns, the
        // parse below throws.
        std::string reply = "no answer";
        shell.invoke_from_page({name, args}, true, [&](ipc::Answer a) { reply = ipc::bridge_reply_text(a); });
        return Json::parse(reply)["value"].dump();
    }
};

TEST_F(OutsideText, BytesThatAreNotUtf8ReachTheUserAsReplacementCharacters) {
    fake::FakeBackend backend;
    backend.server().Get("/api/v1/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 502;
        res.set_content(std::string("proxy \xff\xfe failed"), "text/plain");
    });
    ASSERT_TRUE(backend.start());

    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;  // part of what is shown
    };
    // Each stray byte gives one replacement character: %FF%FE becomes two, and "a%C3", a lead byte
    // with nothing after it, becomes "a" and one. The launcher log is not emptied between cases,
    // so each expected text carries a key of its own.
    const Case cases[] = {
        {"migration link status",
         [&] {
             app->deep_links().handle_event(nlohmann::json::array({"tolvan://migrate/done?status=%FF&tenant=a%C3"}));
             return last_event("migrate-done");
         },
         "{\"status\":\"\uFFFD\",\"tenant\":\"a\uFFFD\""},
        {"sign-in error description",
         [&] {
             app->deep_links().handle_event(
                 nlohmann::json::array({"tolvan://auth/callback?error=access_denied&error_description=%FF%FEnon"}));
             return invoke("logs_launcher");
         },
         "oauth_error_description=\uFFFD\uFFFDnon"},
        {"second instance command line",
         [&] {
             const fs::path run_dir = dir / "run";
             fs::create_directories(run_dir);
             ::chmod(run_dir.c_str(), 0700);
             const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
             // Copied at once, since the setenv that follows may invalidate the pointer getenv
             // returned.
             const std::string kept = old_runtime ? old_runtime : "";
             ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
             // Puts the variable back on every way out, early returns included. The flag tells a
             // variable that was unset from one that was empty.
             struct Restore {
                 std::string value;
                 bool had;
                 ~Restore() {
                     had ? (void)::setenv("XDG_RUNTIME_DIR", value.c_str(), 1) : (void)::unsetenv("XDG_RUNTIME_DIR");
                 }
             } restore{kept, old_runtime != nullptr};
             // Declared before the first claim, so they are destroyed after the guard whose
             // callback refers to them.
             std::mutex mutex;
             std::condition_variable cv;
             bool delivered = false;
             auto first = platform::claim_single_instance("outside.test", {{"first"}, "/"}, [&](auto second) {
                 // The link is handled by a task posted to the shell, which gets its own copy of
                 // the arguments. Posting comes before the flag is set, so once the wait below
                 // ends the task is already queued.
                 shell.post([this, argv = second.argv] { app->deep_links().on_second_instance(argv); });
                 std::lock_guard lock(mutex);
                 delivered = true;
                 cv.notify_all();
             });
             if (!first || !first->guard) return std::string("no first instance");
             // The same identifier claimed again in this process plays the second launch. Raw
             // bytes stand in both its arguments and its working directory.
             auto handed = platform::claim_single_instance(
                 "outside.test", {{"launcher", "tolvan://migrate/done?status=\xff\xc3&tenant=ok"}, "/tmp/\xe9"},
                 [](auto) {});
             if (!handed || !handed->handed_over) return std::string("not handed over");
             std::unique_lock lock(mutex);
             if (!cv.wait_for(lock, 5s, [&] { return delivered; })) return std::string("not delivered");
             lock.unlock();
             // Runs the posted task; without it there would be no event yet to look up.
             shell.drain();
             return last_event("migrate-done");
         },
         "{\"status\":\"\uFFFD\uFFFD\",\"tenant\":\"ok\""},
        {"HTTP body of a failed request",
         [&] {
             config::LauncherConfig config;
             config.client_id = std::string(fake::OAuthServer::kClientId);
             config.base_url = backend.url("/");
             config.token_url = backend.url("/oauth/token");
             config.revoke_url = backend.url("/oauth/token/revoke");
             SystemClock real;
             auto api = api::ApiState::create(config, std::make_shared<api::SessionCell>(), backend.client_config(),
                                              api::ApiIdentity{"0.1.197", "linux-x86_64"}, real);
             if (!api) return api.error().display();
             auto answer = api::request_raw(**api, "GET", "/api/v1/broken");
             if (!answer) return answer.error().display();
             // The reply and the launcher log are joined, so every byte of both must be valid,
             // while the expected text may come from either.
             return shown(answer->to_json()) + invoke("logs_launcher");
         },
         "body=proxy \uFFFD\uFFFD failed"},
        {"game output",
         [&] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("no pipe");
             // Short enough to fit in the pipe before anyone reads. The write end is then closed,
             // so the reader meets the end of the stream and forward_stream can return.
             const std::string bytes = "\xff\xfe boom\nPlus \xc3 rien\n";
             (void)!::write(fds[1], bytes.data(), bytes.size());
             ::close(fds[1]);
             NoEvents sink;
             runtime::launch::JvmOutputContext context(sink, clock, "vellmoor", buffers);
             auto reader = platform::make_fd_reader(fds[0]);
             runtime::launch::forward_stream(*reader, runtime::launch::Stream::Stdout, context, nullptr);
             return invoke("logs_game", R"({"tenant":"vellmoor"})");
         },
         "\"line\":\"\uFFFD\uFFFD boom\""},
        {"crash report file name",
         [&] {
             const fs::path game = dir / "games" / "vellmoor" / "stable";
             fs::create_directories(game / "crash-reports");
             // Linux takes any bytes but a slash and NUL in a file name, so this name is created
             // exactly as written.
             std::ofstream(game / "crash-reports" / "crash-\xff\xfe-client.txt")
                 << "---- Minecraft Crash Report ----\nDescription: boom\n";
             // Set 1000 ms before now, so the report just written still counts as new if its file
             // time is a little coarse.
             const auto since = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::system_clock::now().time_since_epoch())
                                                               .count()) -
                                1000;
             auto latest = game_commands::crash_report_latest(game, since, {}, "/home/nobody");
             if (!latest) return latest.error().display();
             return shown(*latest);
         },
         "\"filename\":\"crash-\uFFFD\uFFFD-client.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.run();
        EXPECT_TRUE(is_valid_utf8(text));
        // Valid UTF-8 alone would also pass if the bad bytes had been dropped, so the replacement
        // must be seen, and then in its expected place.
        EXPECT_NE(text.find(kReplacement), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    // The ring stayed readable through all of it.
    EXPECT_TRUE(is_valid_utf8(invoke("logs_launcher")));
}

}  // namespace
}  // namespace tolvan
