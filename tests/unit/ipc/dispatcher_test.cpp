/*
 * Checks the path of a command from its name and JSON text to its single answer. The fixture fills
 * an AppStates and registers bodies on a Dispatcher that refers to it; call() then sends one
 * command through handle() and waits for what the resolver receives. Refusals carry a plain text,
 * while a failing body gives an object with a kind, and the tests keep the two apart. Other tests
 * compare the command table with the front end's source, check when synchronous and asynchronous
 * commands answer, and check that the dispatcher's end waits for running commands.
 */
#include "ipc/dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "config/launcher_config.hpp"
#include "core/clock.hpp"
#include "ipc/local_commands.hpp"
#include "manifest/key_cache.hpp"

namespace tolvan::ipc {
namespace {

using Json = nlohmann::ordered_json;

// Collects answers that may arrive on other threads.
class Answers {
public:
    // The returned function keeps a pointer to this object, so the Answers must outlive the
    // command that was given it. The lock is needed because asynchronous commands answer from
    // another thread.
    Resolver resolver() {
        return [this](Answer a) {
            std::lock_guard lock(m_mutex);
            m_answers.push_back(std::move(a));
            m_cv.notify_all();
        };
    }
    // Waits (really; only a failing test waits long) for `count` answers.
    std::vector<Answer> wait(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // On a timeout this goes on and returns what has arrived, possibly fewer than count, so
        // callers check the size before they index.
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_answers.size() >= count; });
        return m_answers;
    }
    // Does not wait, which lets a test assert that no answer has come yet.
    std::size_t size() {
        std::lock_guard lock(m_mutex);
        return m_answers.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Answer> m_answers;
};

struct DispatcherTest : ::testing::Test {
    ManualClock clock;
    AppStates states;
    // Declared after the states and the clock, so it is destroyed before them. It refers to the
    // states rather than copying them: tests replace or reset a member later and the next command
    // sees the change.
    Dispatcher dispatcher{states};

    // The backend client and key cache registered, for commands that only need
    // them present: no request is made.
    void register_backend_states() {
        // Shares the fixture's manual clock, and the session cell is new, so nothing carries over
        // from one test to the next.
        states.api =
            std::make_shared<api::ApiState>(config::LauncherConfig::defaults(), std::make_shared<api::SessionCell>(),
                                            nullptr, api::ApiIdentity{}, clock);
        states.keys = std::make_shared<manifest::KeyCache>(clock);
    }

    // Leaves api, keys and licence unset; tests whose commands need them add them. It also gives
    // no body to game_launch or updater_check, for example, since a second registration throws and
    // tests register their own.
    void SetUp() override {
        states.logs = std::make_shared<logs::LogBuffers>();
        states.prefs = std::make_shared<StartupState>();
        register_local_commands(dispatcher, {[](int) {}});
        register_log_commands(dispatcher);
        register_without_game_subsystems(dispatcher);
    }

    Answer call(std::string name, std::string args = "{}", std::string window = "main") {
        Answers answers;
        // The third field says whether the payload is raw bytes; here it is always JSON text.
        dispatcher.handle({std::move(name), std::move(args), false, std::move(window)}, answers.resolver());
        auto all = answers.wait(1);
        EXPECT_EQ(all.size(), 1u);
        // If no answer came, the check above has already failed the test, and the default Answer
        // only avoids reading an empty vector.
        return all.empty() ? Answer{} : all.front();
    }
};

// The argument keys each command of the front end's wrappers
// (frontend/src/bridge/ipc.ts) sends: `call<T>("name", { a, b: x }, ...)`,
// a spread of an interface (`{ ...args }`) standing for its members.
std::map<std::string, std::set<std::string>, std::less<>> front_end_commands() {
    std::ifstream in(std::string(TOLVAN_SOURCE_ROOT) + "/frontend/src/bridge/ipc.ts");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << "frontend/src/bridge/ipc.ts unreadable";
    const auto interface_members = [&](const std::string& name) {
        std::set<std::string> out;
        const auto at = text.find("export interface " + name + " {");
        if (at == std::string::npos) return out;
        // Stops at the first closing brace, so the interface must not contain a nested object
        // type.
        const auto end = text.find('}', at);
        // A member is a word at the start of a line followed by a colon, with an optional question
        // mark before it: both "tenant: string" and "ramMinMb?: number" match.
        const std::regex member(R"(\n\s*(\w+)\??:)");
        const std::string body = text.substr(at, end - at);
        for (std::sregex_iterator it(body.begin(), body.end(), member), last; it != last; ++it) out.insert((*it)[1]);
        return out;
    };
    std::map<std::string, std::set<std::string>, std::less<>> out;
    // Matches only calls whose name is followed by an object literal, with the type argument on
    // one line. Commands called without arguments therefore do not appear in the result.
    const std::regex call(R"re(\b(?:call|callOr|invoke)<[^\n]*?>\("([a-z_]+)",\s*\{)re");
    for (std::sregex_iterator it(text.begin(), text.end(), call), last; it != last; ++it) {
        // The object literal's top-level keys, up to its closing brace.
        std::size_t pos = static_cast<std::size_t>(it->position(0) + it->length(0));
        std::set<std::string> keys;
        std::string item;
        // The match already consumed the opening brace, so depth 0 means directly inside the
        // argument object.
        int depth = 0;
        // Turns the text collected for one entry into its key: "joinServerPort: port" gives
        // joinServerPort, and the shorthand "tenant" gives itself. Blank text, as after a trailing
        // comma or in an empty object, adds nothing.
        const auto take = [&] {
            const auto first = item.find_first_not_of(" \n");
            if (first == std::string::npos) return;
            std::string key = item.substr(first);
            if (key.starts_with("...")) {
                // A spread is read as LaunchArgs whatever variable follows the dots, so spreading
                // another interface would need its own case here.
                for (const auto& m : interface_members("LaunchArgs")) keys.insert(m);
                return;
            }
            key = key.substr(0, key.find_first_of(": \n"));
            keys.insert(key);
        };
        for (; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c == '{') ++depth;
            // The decrement happens only on a closing brace. In "{ a, b: { c } }" the inner brace
            // raises depth to 1, its closing brace finds 1 and lowers it to 0, and the outer one
            // finds 0 and ends the scan.
            if (c == '}' && depth-- == 0) break;
            if (c == ',' && depth == 0) {
                take();
                item.clear();
                continue;
            }
            if (depth == 0) item += c;
        }
        // The last entry has no comma after it, so it is taken here.
        take();
        // A command called in several places keeps the keys of its last call in the file.
        out[(*it)[1]] = std::move(keys);
    }
    return out;
}

TEST(CommandTable, NamesAreUniqueAndAgreeWithTheFrontEnd) {
    std::map<std::string_view, std::set<std::string>> table;
    for (const auto& c : command_table()) {
        std::set<std::string> keys;
        for (const auto& a : c.args) keys.insert(std::string(a.key));
        // emplace leaves an existing row alone and reports false, which is how a repeated name is
        // found.
        EXPECT_TRUE(table.emplace(c.name, std::move(keys)).second) << "twice in the table: " << c.name;
    }
    const auto front = front_end_commands();
    // Guards the loop below, which would pass without checking anything if the pattern stopped
    // matching.
    EXPECT_GT(front.size(), 50u) << "the wrappers were not found in ipc.ts";
    for (const auto& [name, keys] : front) {
        SCOPED_TRACE(name);
        const auto row = table.find(name);
        // Has to be an assertion that stops the test, since the next line reads through row.
        ASSERT_NE(row, table.end()) << "ipc.ts calls a command the program does not have";
        // Equal sets are required, so a key the front end forgets fails just like one the table
        // does not know.
        EXPECT_EQ(keys, row->second);
    }
}

TEST_F(DispatcherTest, RefusesNamesThatAreNotExactlyACommand) {
    for (const char* name : {"Launcher_version", "launcher_version ", "launcher_", "", "plugin:window|show"}) {
        SCOPED_TRACE(name);
        Answers answers;
        // invoke reports an unknown name by returning false and leaves the resolver unused,
        // whereas handle, used by call(), turns the same case into a refusal.
        EXPECT_FALSE(dispatcher.invoke({name, "{}"}, answers.resolver()));
        EXPECT_EQ(answers.size(), 0u);
        const Answer a = call(name);
        EXPECT_EQ(a.kind, Answer::Kind::Refused);
        EXPECT_EQ(a.value, Json(std::string("Command ") + name + " not found"));
    }
}

TEST_F(DispatcherTest, DecodesArgumentsWithTheBridgeTexts) {
    struct Case {
        const char* name;
        const char* command;
        const char* args;
        const char* refusal;
    };
    // The numbers sit just outside or well outside their types: a u16 ends at 65535 and a u8 at
    // 255. The game_launch row with a bad tenant also lacks channel and profileId, yet only tenant
    // is reported. The game_launch rows get argument errors although api and licence are not
    // registered here.
    const Case cases[] = {
        {"missing key", "logs_game", "{}", "command logs_game missing required key tenant"},
        {"number for text", "logs_game", R"({"tenant":5})",
         "invalid args `tenant` for command `logs_game`: invalid type: integer `5`, expected a string"},
        {"null for text", "logs_game", R"({"tenant":null})",
         "invalid args `tenant` for command `logs_game`: invalid type: null, expected a string"},
        {"string for bool", "set_close_to_tray", R"({"enabled":"false"})",
         "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"false\", expected a boolean"},
        {"first failing argument wins", "game_launch", R"({"tenant":1})",
         "invalid args `tenant` for command `game_launch`: invalid type: integer `1`, expected a string"},
        {"port out of range", "game_launch", R"({"tenant":"a","channel":"b","profileId":"p","joinServerPort":70000})",
         "invalid args `joinServerPort` for command `game_launch`: invalid value: integer `70000`, expected u16"},
        {"byte out of range", "chat_upload_image", R"({"bytes":[1,256],"mime":"a","filename":"b"})",
         "invalid args `bytes` for command `chat_upload_image`: invalid value: integer `256`, expected u8"},
        {"not a window", "centrer_sur_ecran_principal", "{}", "current webview is not a WebviewWindow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty window label stands for a caller that is not a window; the other rows must not
        // fail for that reason.
        const Answer a =
            call(c.command, c.args, std::string_view(c.command) == "centrer_sur_ecran_principal" ? "" : "main");
        EXPECT_EQ(a.kind, Answer::Kind::Refused);
        EXPECT_EQ(a.value, Json(c.refusal));
    }
    // The preference is true by default, so reading the text "false" as a boolean would have
    // cleared it.
    EXPECT_TRUE(states.prefs->close_to_tray.load()) << "a refused call must not store anything";
}

TEST_F(DispatcherTest, OptionalArgumentsTakeNullOrAbsenceAsNone) {
    // Both start with a value, so finding nullopt afterwards proves that the body ran and assigned
    // them.
    std::optional<std::uint64_t> ram_min = 1;
    std::optional<std::string> host = "x";
    dispatcher.on<cmd::GameLaunch>([&](const GameLaunchArgs& args, const CommandCall&) -> Result<Json> {
        ram_min = args.ram_min_mb;
        host = args.join_server_host;
        return Json{{"session_id", "s"}, {"pid", 1}};
    });
    register_backend_states();
    states.licence = std::make_shared<LicenceState>("/nonexistent", std::nullopt);
    // Covers three things at once: ramMinMb is null, joinServerHost is absent, and the unknown key
    // "extra" is ignored.
    const Answer a = call("game_launch", R"({"tenant":"a","channel":"b","profileId":"p","ramMinMb":null,"extra":1})");
    EXPECT_EQ(a.kind, Answer::Kind::Ok);
    EXPECT_EQ(ram_min, std::nullopt);
    EXPECT_EQ(host, std::nullopt);
}

// Each JSON key lands in its own member: two members of one type swapped in
// a declaration would still agree with the front end's keys.
TEST_F(DispatcherTest, EachKeyReachesItsOwnMember) {
    // Stays empty until the body runs, so the ASSERT_TRUE before the comparisons also shows that
    // the command reached it.
    std::optional<GameLaunchArgs> launch;
    dispatcher.on<cmd::GameLaunch>([&](const GameLaunchArgs& args, const CommandCall&) -> Result<Json> {
        launch = args;
        return Json(nullptr);
    });
    std::optional<CrashLatestArgs> crash;
    dispatcher.on<cmd::CrashReportLatest>([&](const CrashLatestArgs& args, const CommandCall&) -> Result<Json> {
        crash = args;
        return Json(nullptr);
    });
    std::optional<ApiUploadArgs> upload;
    dispatcher.on<cmd::ApiRequestRawUpload>([&](const ApiUploadArgs& args, const CommandCall&) -> Result<Json> {
        upload = args;
        return Json(nullptr);
    });
    register_backend_states();
    states.licence = std::make_shared<LicenceState>("/nonexistent", std::nullopt);

    // Each key has a value of its own, so two swapped members of the same type would show up as
    // two wrong values.
    ASSERT_EQ(call("game_launch", R"({"tenant":"t","channel":"c","profileId":"p","ramMinMb":1024,"ramMaxMb":4096,)"
                                  R"("dockName":"d","joinServerHost":"h","joinServerPort":25565})")
                  .kind,
              Answer::Kind::Ok);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->tenant, "t");
    EXPECT_EQ(launch->channel, "c");
    EXPECT_EQ(launch->profile_id, "p");
    EXPECT_EQ(launch->ram_min_mb, 1024u);
    EXPECT_EQ(launch->ram_max_mb, 4096u);
    EXPECT_EQ(launch->dock_name, "d");
    EXPECT_EQ(launch->join_server_host, "h");
    EXPECT_EQ(launch->join_server_port, 25565u);

    ASSERT_EQ(call("crash_report_latest", R"({"tenant":"t","channel":"c","version":"v","sinceMs":7})").kind,
              Answer::Kind::Ok);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->tenant, "t");
    EXPECT_EQ(crash->channel, "c");
    EXPECT_EQ(crash->version, "v");
    EXPECT_EQ(crash->since_ms, 7u);

    ASSERT_EQ(call("api_request_raw_upload", R"({"path":"p","b64":"b","mime":"m","filename":"f"})").kind,
              Answer::Kind::Ok);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->path, "p");
    EXPECT_EQ(upload->b64, "b");
    EXPECT_EQ(upload->mime, "m");
    EXPECT_EQ(upload->filename, "f");
}

TEST_F(DispatcherTest, RefusesWhenAnInjectedStateIsNotRegistered) {
    // Reset after the commands were registered: the state is looked up when a command is called,
    // not when its body is added.
    states.logs.reset();
    const Answer a = call("logs_launcher");
    EXPECT_EQ(a.kind, Answer::Kind::Refused);
    EXPECT_EQ(a.value, Json("state not managed for field `logs` on command `logs_launcher`. You must call "
                            "`.manage()` before using this command"));
}

TEST_F(DispatcherTest, RefusesABytesPayloadWhereKeysAreExpected) {
    Answers answers;
    // The flag set to true marks a bytes payload. It is refused with a text of its own instead of
    // being treated as JSON with a missing key.
    dispatcher.handle({"logs_game", "", true}, answers.resolver());
    const auto all = answers.wait(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].value,
              Json("command logs_game expected a value for key tenant but the IPC call used a bytes payload"));
}

TEST_F(DispatcherTest, AnswersOnceWhenABodyThrows) {
    // Generic, so the same body fits a command with an argument struct and one without.
    const auto boom = [](const auto&...) -> Result<Json> { throw std::runtime_error("boom"); };
    // A separate dispatcher, so these registrations cannot collide with bodies the fixture has
    // already added.
    Dispatcher throwing{states};
    throwing.on<cmd::OpenExternalUrl>(boom);
    throwing.on<cmd::ClockSkewProbe>(boom);
    for (const char* command : {"open_external_url", "clock_skew_probe"}) {  // one S, one A
        SCOPED_TRACE(command);
        register_backend_states();
        Answers answers;
        throwing.handle({command, R"({"url":"https://a"})"}, answers.resolver());
        const auto all = answers.wait(1);
        throwing.finish_commands();  // the command's task has ended: any second answer is in
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(all[0].kind, Answer::Kind::Failed);
        // The exception becomes an ordinary failure answer and does not escape from handle or from
        // the task's thread.
        EXPECT_EQ(all[0].value["kind"], "internal");
    }
}

// Two registrations of one command would leave the answer to whichever ran
// last; the second is refused and the first body keeps answering.
TEST_F(DispatcherTest, RefusesASecondBodyForACommand) {
    const auto other = [](const auto&...) -> Result<Json> { return Json("second"); };
    // Registration itself throws, so a double registration is noticed at start and not at the
    // first call.
    EXPECT_THROW(dispatcher.on<cmd::LauncherVersion>(other), std::logic_error);
    EXPECT_THROW(dispatcher.on<cmd::LogsGame>(other), std::logic_error);
    EXPECT_EQ(call("launcher_version").value, Json("0.1.197"));
    EXPECT_EQ(call("logs_game", R"({"tenant":"vellmoor"})").value, Json::array());
}

TEST_F(DispatcherTest, CommandsWithoutABodyAnswerAnInternalError) {
    // With the states present, the call gets past the state check and the missing body is what it
    // reports.
    register_backend_states();
    const Answer a = call("manifest_fetch_verify", R"({"tenant":"a","channel":"b"})");
    EXPECT_EQ(a.kind, Answer::Kind::Failed);
    EXPECT_EQ(a.value["kind"], "internal");
    EXPECT_NE(a.value["detail"].get<std::string>().find("commande pas encore disponible : manifest_fetch_verify"),
              std::string::npos);
}

TEST_F(DispatcherTest, ModeSAnswersBeforeReturningAndModeALater) {
    std::mutex gate;
    // Locked before the command is sent, so the body cannot finish early and the count of 0 below
    // does not depend on timing.
    std::unique_lock hold(gate);
    dispatcher.on<cmd::UpdaterCheck>([&](const CommandCall&) -> Result<Json> {
        std::lock_guard wait_for_test(gate);
        return Json{{"available", false}};
    });
    Answers sync_answers;
    EXPECT_TRUE(dispatcher.invoke({"launcher_version", ""}, sync_answers.resolver()));
    // Checked without waiting: a synchronous command must have answered by the time invoke
    // returns.
    EXPECT_EQ(sync_answers.size(), 1u);

    Answers async_answers;
    EXPECT_TRUE(dispatcher.invoke({"updater_check", ""}, async_answers.resolver()));
    EXPECT_EQ(async_answers.size(), 0u);
    // Must come before the wait, as the body is blocked on this mutex until then.
    hold.unlock();
    const auto all = async_answers.wait(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].value, (Json{{"available", false}}));
}

// A command's task uses the dispatcher (its bodies, decoders, states): the
// dispatcher's end stops it and waits for its answer, so it can never run on
// a freed one.
TEST(DispatcherLifetime, GoingAwayStopsAndWaitsForTheCommandsStillRunning) {
    AppStates states;
    // Held by pointer so the test can choose the moment of destruction, while answers and started
    // are still alive.
    auto dispatcher = std::make_unique<Dispatcher>(states);
    std::atomic<bool> started{false};
    dispatcher->on<cmd::UpdaterCheck>([&](const CommandCall& call) -> Result<Json> {
        started = true;
        // Only a failing test waits out the bound.
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        // The predicate is never true, so the wait ends on a stop request or after ten seconds.
        // The stop token overload exists only on condition_variable_any.
        cv.wait_for(lock, call.stop_token(), std::chrono::seconds(10), [] { return false; });
        return Json(call.stop_token().stop_requested());
    });
    Answers answers;
    ASSERT_TRUE(dispatcher->invoke({"updater_check", ""}, answers.resolver()));
    while (!started) std::this_thread::yield();
    // Reached only once the body has started; otherwise the command might be stopped before it ran
    // and the test would show nothing.
    dispatcher.reset();
    // size() does not wait, so the answer must already be there when the destructor returns.
    ASSERT_EQ(answers.size(), 1u) << "the dispatcher went while its command still ran";
    EXPECT_EQ(answers.wait(1)[0].value, Json(true)) << "the command saw its stop";
}

TEST_F(DispatcherTest, LocalCommandsAnswerTheirValues) {
    EXPECT_EQ(call("launcher_version").value, Json("0.1.197"));
    EXPECT_EQ(call("microphone_access_status").value, Json("not-applicable"));
    EXPECT_EQ(call("user_idle_seconds").value, Json(0));
    // Compared as text, which also fixes the order of the keys that the ordered JSON type keeps.
    EXPECT_EQ(call("system_ram_budget").value.dump(),
              R"({"totalMb":null,"reserveMb":0,"minAllowedMb":512,"maxAllowedMb":8192})");

    // These commands answer null, so their effect is read from the shared preferences instead.
    EXPECT_EQ(call("app_quit_ack").value, Json(nullptr));
    EXPECT_TRUE(states.prefs->quit_acknowledged.load());
    EXPECT_EQ(call("set_crash_reports_anonymous", R"({"enabled":true})").value, Json(nullptr));
    EXPECT_TRUE(states.prefs->crash_reports_anonymous.load());
}

TEST(BridgeReply, WritesEveryAnswerAsText) {
    struct Case {
        const char* name;
        ipc::Answer answer;
        std::string text;
    };
    const Case cases[] = {
        {"value", ipc::Answer::ok(Json{{"a", "\u00e9"}}), R"({"ok":true,"value":{"a":"\u00e9"}})"},
        {"invalid bytes in a value", ipc::Answer::ok(Json{{"name", "crash-\xff.txt"}}),
         R"({"ok":true,"value":{"name":"crash-\ufffd.txt"}})"},
        {"refusal", ipc::Answer::refused(std::string("Command \xc3 not found")),
         R"({"ok":false,"value":"Command \ufffd not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ipc::bridge_reply_text(c.answer), c.text);
    }
}

TEST_F(DispatcherTest, LogCommandsReadAndClearTheBuffers) {
    // Midnight UTC, so the expected timestamps do not depend on the machine's time zone.
    const std::chrono::system_clock::time_point new_year = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
    states.logs->ring_push(new_year, log::Level::Info, "t", "one");
    states.logs->ring_push(new_year + std::chrono::seconds(1), log::Level::Warn, "t", "two k=v");
    states.logs->game_push("vellmoor", {"ts", "stdout", "hello"});

    EXPECT_EQ(call("logs_launcher").value.dump(),
              R"([{"timestamp":"2026-01-01T00:00:00+00:00","level":"INFO","target":"t","message":"one"},)"
              R"({"timestamp":"2026-01-01T00:00:01+00:00","level":"WARN","target":"t","message":"two k=v"}])");
    EXPECT_EQ(call("logs_game", R"({"tenant":"vellmoor"})").value.dump(),
              R"([{"timestamp":"ts","stream":"stdout","line":"hello"}])");
    // A tenant with no lines gives an empty array, not an error, and clearing an unknown one below
    // succeeds too.
    EXPECT_EQ(call("logs_game", R"({"tenant":"quorral"})").value, Json::array());

    EXPECT_EQ(call("logs_clear_game", R"({"tenant":"unknown"})").value, Json(nullptr));
    EXPECT_EQ(call("logs_clear_game", R"({"tenant":"vellmoor"})").value, Json(nullptr));
    EXPECT_EQ(call("logs_game", R"({"tenant":"vellmoor"})").value, Json::array());
    EXPECT_EQ(call("logs_clear_launcher").value, Json(nullptr));
    EXPECT_EQ(call("logs_launcher").value, Json::array());
}

}  // namespace
}  // namespace tolvan::ipc
