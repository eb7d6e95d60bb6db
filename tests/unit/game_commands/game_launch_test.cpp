/*
 * Drives game_launch_body from start to end through a harness whose callbacks stand for the
 * manifest, Java, disk preparation and process start. A test replaces the callback it is about,
 * then checks the answer, the recorded backend calls, the emitted events and whether the game's
 * slot is free. A successful answer only means that the game has started. Its end arrives later as
 * the event "game-exited", so tests that start a game wait for it. The last tests call the session
 * opening and the event payload builders directly.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "runtime/java/java_progress.hpp"
#include "runtime/session/persisted_session.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/launch_fixtures/launch_command_harness.hpp"

namespace tolvan::game_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::json_answer;

TEST(GameLaunch, SuccessRegistersRecordsAndSupervises) {
    Harness h;
    auto answer = game_launch_body(h.args(), h.deps);
    ASSERT_TRUE(answer) << error::detail_text(answer.error());
    EXPECT_EQ((*answer)["session_id"], "S1");
    // The order matters: the handshake path contains the id that the session creation returned.
    EXPECT_EQ(h.calls()[0], "/api/v1/sessions");
    EXPECT_EQ(h.calls()[1], "/api/v1/sessions/S1/handshake");
    auto sanitized = h.events.find("launch-sanitized");
    ASSERT_TRUE(sanitized);
    EXPECT_EQ((*sanitized)["total"], 1);
    // Supervision goes on after the answer has returned, so the slot can only be checked once this
    // event is out. It must be free by then.
    ASSERT_TRUE(h.events.wait("game-exited"));
    EXPECT_EQ((*h.events.find("game-exited"))["reason"], "clean");
    EXPECT_FALSE(h.services->active->is_active("vellmoor"));
}

TEST(GameLaunch, TheSocialModSessionIsWrittenBeforeTheGameAndRefreshedUntilItEnds) {
    Harness h;
    std::vector<nlohmann::json> mints;
    auto mods = social::ModSessions::create(
        [&mints](std::string_view, std::string_view path, const nlohmann::json& body) -> Result<nlohmann::json> {
            EXPECT_EQ(path, "/api/v1/launcher/mod-token");
            mints.push_back(body);
            return json_answer(R"({"data":{"token":"mt-1","user_id":"u-7"}})");
        },
        "https://api.tolvan.test/api", h.clock,
        [active = h.services->active](const std::string& tenant) { return active->is_active(tenant); }, h.tasks);
    h.deps.mod_sessions = mods;
    const fs::path expected = h.dir / "games" / "vellmoor" / "stable" / "config" / "tolvan" / "session.json";
    // Keeps the harness's own launch callback. The replacement below looks at the options first
    // and then calls it, so a game process still starts.
    auto spawn = h.fake->on.launch;
    h.fake->on.launch = [&](std::shared_ptr<runtime::launch::JvmOutputContext> context,
                            const manifest::VersionManifest& m, const runtime::launch::LaunchOptions& options,
                            std::vector<runtime::launch::LaunchNotice>& removals) {
        EXPECT_EQ(options.mod_session_file, expected);
        // Checked inside the launch callback because that is the last moment before the process
        // exists; a check after the answer could not show the order.
        EXPECT_TRUE(fs::exists(expected)) << "written before the game starts";
        return spawn(std::move(context), m, options, removals);
    };

    auto answer = game_launch_body(h.args(), h.deps);
    ASSERT_TRUE(answer) << error::detail_text(answer.error());
    ASSERT_EQ(mints.size(), 1u);
    // nlohmann::json sorts object keys, so comparing the whole text is stable.
    EXPECT_EQ(mints[0].dump(), R"({"runtime_id":"U1","tenant":"vellmoor"})");
    EXPECT_EQ(mods->tokens(), std::vector<std::string>{"mt-1"});

    // The game ends at once; the refresh task notices at a following tick.
    ASSERT_TRUE(h.events.wait("game-exited"));
    // The refresh task sees the game's end only when the manual clock reaches its next tick. Each
    // pass moves that clock by a minute and sleeps 5 ms of real time to let the task run. The
    // limit of 200 passes makes a task that never ends fail the check below instead of hanging the
    // test.
    for (int k = 0; k < 200 && mods->running_refreshes() != 0; ++k) {
        h.clock.advance(60s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(mods->running_refreshes(), 0);
    // Still the one token from before the launch: the ticks above came after the game had ended
    // and must not ask for another.
    EXPECT_EQ(mints.size(), 1u);
}

TEST(GameLaunch, AFailedModSessionMintDoesNotStopTheLaunch) {
    Harness h;
    auto mods = social::ModSessions::create(
        [](std::string_view, std::string_view, const nlohmann::json&) -> Result<nlohmann::json> {
            return fail(error::network("404 not deployed"));
        },
        "https://api.tolvan.test/api", h.clock, {}, h.tasks);
    h.deps.mod_sessions = mods;
    auto spawn = h.fake->on.launch;
    h.fake->on.launch = [&](std::shared_ptr<runtime::launch::JvmOutputContext> context,
                            const manifest::VersionManifest& m, const runtime::launch::LaunchOptions& options,
                            std::vector<runtime::launch::LaunchNotice>& removals) {
        // With no token there is no session file, and the game must be started without a path to
        // one.
        EXPECT_FALSE(options.mod_session_file);
        return spawn(std::move(context), m, options, removals);
    };
    ASSERT_TRUE(game_launch_body(h.args(), h.deps));
    EXPECT_EQ(mods->running_refreshes(), 0);
    ASSERT_TRUE(h.events.wait("game-exited"));
}

// Three refusals in the order in which the launch meets them: terms not accepted, game already
// running, runtime kind not supported. Each one is set up so that the checks before it pass.
TEST(GameLaunch, RefusalsLeaveTheSlotFree) {
    Harness h;
    h.fake->on.terms_accepted = [] { return false; };
    auto refused = game_launch_body(h.args(), h.deps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::user_message(refused.error(), ""),
              "Tu dois accepter les conditions d'utilisation avant de jouer.");
    // The terms are checked before the backend is contacted, so no session is opened for a refused
    // launch.
    EXPECT_TRUE(h.calls().empty());

    h.fake->on.terms_accepted = [] { return true; };
    // The reservation holds the slot for as long as this object lives, which makes the game look
    // as if it were running. It is dropped below so that the next case gets past this check.
    auto holder = h.services->active->reserve("vellmoor");
    auto running = game_launch_body(h.args(), h.deps);
    ASSERT_FALSE(running);
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the message may change freely.
    EXPECT_EQ(error::user_message(running.error(), "").rfind("Le jeu est déjà lancé.", 0), 0u);
    holder.reset();

    h.fake->on.fetch_manifest = [](const std::string&, const std::string&) -> Result<manifest::VerifiedManifest> {
        manifest::VerifiedManifest v;
        v.manifest.game = "vellmoor";
        v.manifest.branch = "stable";
        v.manifest.runtime.kind = "native";
        return v;
    };
    auto unsupported = game_launch_body(h.args(), h.deps);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(error::detail_text(unsupported.error()), "runtime error: unsupported runtime for launch: native");
    // The launch got as far as reading the manifest before it failed, and it must still give the
    // slot back.
    EXPECT_FALSE(h.services->active->is_active("vellmoor"));
}

// A Java runtime that cannot be downloaded is told as Java's, with the
// launch's own retry; what is not a download failure passes unchanged. The
// game's slot is free again either way.
TEST(GameLaunch, AFailedJavaDownloadIsToldWithTheLaunchsRetry) {
    struct Case {
        const char* what;
        LauncherError error;
        std::optional<std::string> code;  // the error's code; none: passed unchanged
        std::string message_start;
    };
    // The first two rows are download failures, one of the network and one of the provider, and
    // share a code but not a text. The third fails after the download stage and must keep its own
    // message without a code.
    const Case cases[] = {
        {"unreachable", error::network("connect refused"), "java_download_failed",
         "Le launcher n'a pas pu télécharger Java, dont le jeu a besoin pour démarrer. Vérifie ta connexion "
         "internet, puis clique à nouveau sur « Jouer »."},
        {"refused by the provider", errors::Http{.support_code = "T1", .status = 503}, "java_download_failed",
         "Le launcher n'a pas pu télécharger Java, dont le jeu a besoin pour démarrer : le service qui le fournit "
         "ne l'a pas envoyé."},
        {"not a download failure", error::runtime("archive sans java"), std::nullopt, "archive sans java"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.fake->on.ensure_java = [&](const manifest::JavaRequirement&, const std::string&,
                                     const std::string&) -> Result<fs::path> { return fail(c.error); };
        auto answer = game_launch_body(h.args(), h.deps);
        ASSERT_FALSE(answer);
        const auto* coded = answer.error().as<errors::Coded>();
        EXPECT_EQ(coded ? std::optional<std::string>(coded->code) : std::nullopt, c.code);
        EXPECT_EQ(error::user_message(answer.error(), "").rfind(c.message_start, 0), 0u)
            << error::user_message(answer.error(), "");
        // Reserving succeeds only if the failed launch let go of the slot. The reservation made
        // here is a temporary and ends with the statement.
        EXPECT_TRUE(h.services->active->reserve("vellmoor").has_value());
    }
}

// Quorral's latest manifest names Vellmoor: the preparation writes, and the
// game runs in, Vellmoor's folder, so Vellmoor's guards apply.
TEST(GameLaunch, AManifestNamingAnotherGameIsGuardedByThatGamesFolder) {
    Harness h;
    h.deps.install_control = std::make_shared<runtime::preparation::InstallControl>();
    h.fake->on.fetch_manifest = [](const std::string&, const std::string&) -> Result<manifest::VerifiedManifest> {
        manifest::VerifiedManifest v;
        v.manifest.game = "vellmoor";
        v.manifest.branch = "stable";
        v.manifest.version = "1.0.0";
        v.manifest.runtime.kind = "jvm-classic";
        return v;
    };
    auto args = h.args();
    // The player asks for one game while the manifest names another, so the two names can be told
    // apart in every check below.
    args.tenant = "quorral";

    // Only the manifest's game is held. A launch that looked only at the requested name would go
    // ahead.
    auto vellmoor = h.services->active->reserve("vellmoor");
    auto running = game_launch_body(args, h.deps);
    ASSERT_FALSE(running);
    EXPECT_EQ(error::user_message(running.error(), "").rfind("Le jeu est déjà lancé.", 0), 0u);
    EXPECT_EQ(h.preparations, 0) << "the preparation wrote under the running game";
    // The requested game's own slot must not stay taken after the refusal either.
    EXPECT_FALSE(h.services->active->is_active("quorral"));
    vellmoor.reset();

    // While it prepares Vellmoor's folder, Vellmoor's uninstall and import see it.
    bool registered = false;
    // The registration exists only while the preparation runs, so it is sampled inside the
    // callback and checked after the launch has returned.
    h.fake->on.prepare_disk = [&](const manifest::VerifiedManifest&, std::stop_token) -> Result<void> {
        registered = h.deps.install_control->is_registered("vellmoor");
        return {};
    };
    // The game runs until the checks below are done.
    h.game_script = "exec sleep 60";
    auto launched = game_launch_body(args, h.deps);
    ASSERT_TRUE(launched) << launched.error().display();
    EXPECT_TRUE(registered);
    EXPECT_FALSE(h.deps.install_control->is_registered("vellmoor"));
    // The game runs in Vellmoor's folder: Vellmoor counts as running (its
    // install and launch are refused), under the same process.
    EXPECT_TRUE(h.services->active->is_active("quorral"));
    EXPECT_TRUE(h.services->active->is_active("vellmoor")) << "an install of Vellmoor would rewrite the running game";
    // Both names are held by one process, so a second launch of the folder's own game is refused
    // as well.
    EXPECT_FALSE(h.services->active->reserve("vellmoor").has_value());
    // This must stop the test if no process was started: kill with pid 0 would signal the test's
    // whole process group.
    ASSERT_GT(h.game_pid.load(), 0);
    ::kill(h.game_pid, SIGKILL);
    ASSERT_TRUE(h.events.wait("game-exited"));
}

// A preparation that failed halfway through an update leaves the old build
// with part of the new one: the game does not start on it, and the player's
// text names the file that could not be laid. A folder that still holds the
// attested build starts as before.
TEST(GameLaunch, AFailedPreparationStopsTheLaunchUnlessTheFolderHoldsTheBuild) {
    // The same failed preparation is run twice, and only the state of the checkpoint differs
    // between the two runs.
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "checkpoint current" : "checkpoint of another build");
        Harness h;
        h.checkpoint_current = current;
        // This replaces the harness's callback, so it has to count the preparation itself for the
        // check below.
        h.fake->on.prepare_disk = [&](const manifest::VerifiedManifest&, std::stop_token) -> Result<void> {
            ++h.preparations;
            // The inner error speaks of a temporary blob path. The wrapper adds the file the
            // player knows, and that is the name the message must show.
            return fail(error::naming_file(error::io("rename blobs/ab/ab.part", EISDIR), "minecraft/sounds/a.ogg"));
        };
        auto answer = game_launch_body(h.args(), h.deps);
        if (current) {
            ASSERT_TRUE(answer) << answer.error().display();
            EXPECT_EQ(h.launches, 1);
            ASSERT_TRUE(h.events.wait("game-exited"));
            // The folder already holds the right build, so the game has started and the refusal
            // checks below do not apply.
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(h.launches, 0);
        // A failed preparation is not repeated within the same launch.
        EXPECT_EQ(h.preparations, 1);
        EXPECT_NE(error::user_message(answer.error(), "").find("« minecraft/sounds/a.ogg »"), std::string::npos)
            << error::user_message(answer.error(), "");
        EXPECT_FALSE(h.services->active->is_active("vellmoor"));
    }
}

TEST(GameLaunch, CatchUpRunsOnlyWhenTheCheckpointNoLongerHoldsAndEveryRemovalIsReported) {
    // Reduces the event to the names of the removed files, in the order in which they are listed.
    auto subjects = [](const nlohmann::ordered_json& payload) {
        std::vector<std::string> out;
        for (const auto& item : payload["items"]) out.push_back(item["subject"]);
        return out;
    };
    {
        Harness h;
        // One scripted failure: the first start is refused, and a second one, if it comes,
        // succeeds.
        h.launch_outcomes = {fail(error::runtime("refused"))};
        // The folder still matches its build, so preparing it again would change nothing. The
        // refusal is final after one preparation and one start.
        h.checkpoint_current = true;
        EXPECT_FALSE(game_launch_body(h.args(), h.deps));
        EXPECT_EQ(h.launches, 1);
        EXPECT_EQ(h.preparations, 1);
        auto sanitized = h.events.find("launch-sanitized");
        ASSERT_TRUE(sanitized);
        // The launch failed, but its first start had already removed a file, and the player is
        // told about it all the same.
        EXPECT_EQ(subjects(*sanitized), (std::vector<std::string>{"mods/extra-1.jar"}));
    }
    {
        Harness h;
        h.launch_outcomes = {fail(error::runtime("refused"))};
        // The folder no longer matches, so the launch prepares it once more and starts again: two
        // of each.
        h.checkpoint_current = false;
        auto answer = game_launch_body(h.args(), h.deps);
        ASSERT_TRUE(answer);
        EXPECT_EQ(h.launches, 2);
        EXPECT_EQ(h.preparations, 2);
        auto sanitized = h.events.find("launch-sanitized");
        ASSERT_TRUE(sanitized);
        // Each start removed one file. The event has to carry both removals, not only those of the
        // start that succeeded.
        EXPECT_EQ(subjects(*sanitized), (std::vector<std::string>{"mods/extra-1.jar", "mods/extra-2.jar"}));
        ASSERT_TRUE(h.events.wait("game-exited"));
    }
}

TEST(GameLaunch, AnOutdatedLauncherRefusalReachesTheVersionGate) {
    // The backend refuses a launcher below its minimum version when the
    // session is created or its handshake minted; other refusals do not wake
    // the self-updater.
    struct Case {
        const char* name;
        const char* path;
        LauncherError error;
        int wakes;
    };
    // The reason decides, not the status: 426 and 400 both wake the updater when the launcher is
    // outdated, while a 400 for another reason and a network error do not.
    const Case cases[] = {
        {"creation, outdated", "/api/v1/sessions", errors::Http{std::nullopt, "", 426, HttpReason::LauncherOutdated},
         1},
        {"handshake, outdated", "/api/v1/sessions/S1/handshake",
         errors::Http{std::nullopt, "", 400, HttpReason::LauncherOutdated}, 1},
        {"creation, other reason", "/api/v1/sessions", errors::Http{std::nullopt, "", 400, HttpReason::VersionMissing},
         0},
        {"creation, network", "/api/v1/sessions", error::network("down"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto answer = h.services->api;
        // Fails only the path named by the row and passes other calls to the harness's own
        // backend. The handshake row needs this, because its session must first be created
        // normally.
        h.services->api = [answer, &c](std::string_view method, const std::string& path,
                                       const nlohmann::ordered_json& body) -> Result<nlohmann::json> {
            if (path == c.path) return fail(c.error);
            return answer(method, path, body);
        };
        int wakes = 0;
        // Sends the error through the real decision function and replaces only the wake-up with a
        // counter.
        h.fake->on.retrigger_update_check = [&](const LauncherError& e) {
            retrigger_update_check(e, [&] { ++wakes; });
        };
        ::tolvan::testing::LogCapture logs;
        auto refused = game_launch_body(h.args(), h.deps);
        ASSERT_FALSE(refused);
        EXPECT_EQ(wakes, c.wakes);
        // The log line appears once per wake-up, so a row that does not wake must not write it
        // either.
        EXPECT_EQ(logs.count("game_launch: launcher sous la version minimale, vérification de mise à jour relancée"),
                  static_cast<std::size_t>(c.wakes));
        EXPECT_FALSE(h.services->active->is_active("vellmoor"));
    }
}

// Feeds different backend answers to open_game_session and checks the ids it reads and the
// handshake path it builds from them.
TEST(GameLaunch, SessionOpeningReadsTheEnvelopeRules) {
    manifest::VersionManifest m;
    m.runtime.kind = "jvm-classic";
    struct Case {
        const char* name;
        const char* create;
        const char* session;
        const char* uuid;
        const char* path;
    };
    // Fields are read inside "data" or at the top level. "session_id" serves when "id" is absent,
    // but not when "id" is a number. An empty uuid counts as absent and gives way to the profile's
    // id. The id is returned as it came and encoded only in the path, where its slashes and
    // question marks would otherwise split the path or start a query. Dots are normally left alone
    // by percent-encoding, so the ".." row needs its own treatment.
    const Case cases[] = {
        {"envelope", R"({"data":{"id":"S1","uuid":"U1","profile":{"username":"Ada","id":"P1"}}})", "S1", "U1",
         "/api/v1/sessions/S1/handshake"},
        {"session_id only", R"({"data":{"session_id":"S2"}})", "S2", "", "/api/v1/sessions/S2/handshake"},
        {"numeric id", R"({"id":7,"session_id":"S3"})", "", "", "/api/v1/sessions//handshake"},
        {"empty uuid", R"({"id":"S4","uuid":"","profile":{"id":"P1"}})", "S4", "P1", "/api/v1/sessions/S4/handshake"},
        {"id with separators", R"({"id":"../admin?x=1#"})", "../admin?x=1#", "",
         "/api/v1/sessions/..%2Fadmin%3Fx%3D1%23/handshake"},
        {"dot-dot id", R"({"id":".."})", "..", "", "/api/v1/sessions/%2E%2E/handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string handshake_path;
        // Answers the creation with the row's text and records the path of the call that follows
        // it.
        runtime::session::BackendCall api = [&](std::string_view, const std::string& path,
                                                const nlohmann::ordered_json&) -> Result<nlohmann::json> {
            if (path == "/api/v1/sessions") return json_answer(c.create);
            handshake_path = path;
            return json_answer(R"({"handshake_token":"t"})");
        };
        auto s = open_game_session(api, "P1", m, {});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->session_id, c.session);
        EXPECT_EQ(s->player_uuid, c.uuid);
        EXPECT_EQ(handshake_path, c.path);
    }
    // An empty token would be useless to the game, so it has to end the opening with an error
    // instead of being passed on.
    runtime::session::BackendCall empty_token = [](std::string_view, const std::string& path,
                                                   const nlohmann::ordered_json&) -> Result<nlohmann::json> {
        return json_answer(path == "/api/v1/sessions" ? R"({"id":"S"})" : R"({"handshake_token":""})");
    };
    auto refused = open_game_session(empty_token, "P1", m, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::detail_text(refused.error()), "internal: sessions: handshake mint returned empty handshake_token");
}

// The fallback to the profile's id is not silent: it leaves exactly one warning, with the id that
// was used as a field.
TEST(GameLaunch, AMissingUuidFallsBackToTheProfileIdWithItsWarning) {
    manifest::VersionManifest m;
    m.runtime.kind = "jvm-classic";
    runtime::session::BackendCall api = [](std::string_view, const std::string& path,
                                           const nlohmann::ordered_json&) -> Result<nlohmann::json> {
        if (path == "/api/v1/sessions") return json_answer(R"({"data":{"id":"S1","profile":{"id":"01HZX"}}})");
        return json_answer(R"({"handshake_token":"t"})");
    };
    ::tolvan::testing::LogCapture logs;
    const auto s = open_game_session(api, "P1", m, {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->player_uuid, "01HZX");
    // Other records may be written during the opening, so the warnings are picked out by the start
    // of their message before they are counted.
    std::vector<::tolvan::testing::CapturedRecord> warnings;
    for (const auto& r : logs.records())
        if (r.message.starts_with("sessions: backend did not return `data.uuid`")) warnings.push_back(r);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tolvan_launcher_lib::ipc");
    EXPECT_EQ(warnings[0].fields, (std::map<std::string, std::string>{{"profile_id", "01HZX"}}));
}

// Pins the exact member order of three event payloads, so a change in how one of them is built
// shows up as a text difference.
TEST(LaunchNotices, ObjectsListTheirMembersInKeyOrder) {
    runtime::java::RamClamp clamp;
    clamp.budget.total_mb = 4096;
    clamp.reasons = {runtime::java::RamClampReason::MachineCeiling};
    clamp.applied_min_mb = 1024;
    clamp.applied_max_mb = 2048;
    clamp.requested_min_mb = 2048;
    clamp.requested_max_mb = 8192;
    EXPECT_EQ(ram_clamp_payload(clamp, "M").dump(),
              R"({"appliedMaxMb":2048,"appliedMinMb":1024,"message":"M","reasons":["machine_ceiling"],)"
              R"("requestedMaxMb":8192,"requestedMinMb":2048,"totalMb":4096})");

    std::vector<runtime::launch::LaunchNotice> notices;
    runtime::launch::record_removal(notices, runtime::launch::LaunchNoticeKind::UnmanagedFileRemoved, "mods/x.jar");
    // The element is copied on purpose. A reference would point into the payload, which is a
    // temporary and is gone after this statement.
    const auto item = sanitized_payload(notices)["items"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"group", "kind", "reason", "subject"}));

    // Keeps only the last payload. ordered_json preserves the order in which members were added,
    // so the dump shows the order as it was emitted.
    struct LastEvent final : EventSink {
        nlohmann::ordered_json payload;
        void emit(std::string_view, const nlohmann::ordered_json& p) override { payload = p; }
    } events;
    runtime::java::emit_java_progress(events, "vellmoor", "stable", runtime::java::JvmPhase::Downloading, 5, 9);
    // Here only the first four members are in key order; tenant and channel follow after them.
    EXPECT_EQ(events.payload.dump(), R"({"current":5,"current_file":"Runtime Java","stage":"downloading","total":9,)"
                                     R"("tenant":"vellmoor","channel":"stable"})");
}

// Records 30 file removals and then 5 directory removals, more than the list may show.
TEST(LaunchNotices, AtMostTwentySpreadOverKinds) {
    std::vector<runtime::launch::LaunchNotice> notices;
    for (int k = 0; k < 30; ++k)
        runtime::launch::record_removal(notices, runtime::launch::LaunchNoticeKind::UnmanagedFileRemoved,
                                        "f" + std::to_string(k));
    for (int k = 0; k < 5; ++k)
        runtime::launch::record_removal(notices, runtime::launch::LaunchNoticeKind::UnmanagedDirRemoved,
                                        "d" + std::to_string(k));
    const auto payload = sanitized_payload(notices);
    EXPECT_EQ(payload["items"].size(), 20u);
    // The totals count what was recorded, not what is listed: 30 + 5 = 35, although only 20 items
    // are shown.
    EXPECT_EQ(payload["total"], 35);
    // Taking simply the first twenty would have listed files alone. With all 5 directories kept,
    // 15 places are left for files, so index 15 is the first directory.
    EXPECT_EQ(payload["items"][15]["kind"], "unmanaged_dir_removed");
    EXPECT_EQ(payload["totalsByKind"]["unmanaged_file_removed"], 30);
}

}  // namespace
}  // namespace tolvan::game_commands
