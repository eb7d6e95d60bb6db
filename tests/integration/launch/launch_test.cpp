// Launching an installed build with the machine's JDK and the stand-in game.

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "runtime/launch/launch.hpp"
#include "store/store.hpp"
#include "support/fake_process/fake_process.hpp"
#include "support/files/mounted_disk.hpp"
#include "support/launch_fixtures/captures.hpp"
#include "support/launch_fixtures/ends_game.hpp"
#include "support/launch_fixtures/installed_build.hpp"

#ifndef TOLVAN_TESTGAME_JAR
#error "the stand-in game jar is required"
#endif

namespace tolvan::runtime::launch {
namespace {

using testing::CapturingEvents;
using testing::InstalledBuild;
using testing::InStore;
using Args = std::vector<std::string>;

// The same program runs whatever major version a build's manifest asks for, because options_for
// names it as the Java path.
const fs::path kJava = TOLVAN_TEST_JAVA;

std::string testgame_bytes() { return InstalledBuild::read(TOLVAN_TESTGAME_JAR); }

// Everything a launch needs besides the build. The spawner is passed in so that a test picks a
// real one or a fake that only records its calls. The events, refusals, counts and buffers are
// shared by all launches of one harness, so they add up over a test.
struct Harness {
    explicit Harness(platform::ProcessSpawner& s) : spawner(s) {}
    platform::ProcessSpawner& spawner;
    platform::SystemFileOps files;
    SystemClock clock;
    CapturingEvents events;
    runtime::install::RefusedFiles refused;
    RefusalCounts counts;
    std::shared_ptr<logs::LogBuffers> buffers = std::make_shared<logs::LogBuffers>();
    // Last: the forwarders use everything above and are joined first.
    rt::TaskGroup tasks;

    // The result points at this harness's task group, so the harness must outlive it. The language
    // "fr" is what ends up in place of {ui_lang} in the JVM arguments.
    LaunchServices services() {
        LaunchServices s{spawner, files, clock, events, refused, counts, {}, {}, {}, {}};
        s.ui_lang = [] { return std::string("fr"); };
        s.tasks = &tasks;
        return s;
    }
    // Each call makes a new context over the same events and buffers. What a context itself
    // gathers, such as its diagnostic lines, therefore belongs to one launch, while the events
    // cover them all.
    std::shared_ptr<JvmOutputContext> context() {
        return std::make_shared<JvmOutputContext>(events, clock, "vellmoor", buffers);
    }
    // Both streams arrive as one list of "game-log" events. Filtering keeps the order within a
    // stream, and the lines of earlier launches on this harness are included.
    std::vector<std::string> lines(std::string_view stream) const {
        std::vector<std::string> out;
        for (const auto& p : events.named("game-log"))
            if (p["stream"] == stream) out.push_back(p["line"].get<std::string>());
        return out;
    }
};

// The build: the game as client jar, a library with a space in its name,
// one declared mod, the game told what to do through a JVM argument.
void make_build(InstalledBuild& build, std::uint32_t java_major, const std::string& mode) {
    // The client jar and the library get the same bytes, so the main class could load from either.
    // Java takes the first match on the class path, which lets the tests check the order through
    // the place the class came from.
    build.set_client_jar("bin/client.jar", testgame_bytes());
    build.add_library("libs/extra lib.jar", testgame_bytes());
    build.add_mod("core", "mods/core.jar", "core-mod-bytes");
    auto& m = build.manifest();
    m.runtime.java = manifest::JavaRequirement{java_major, "temurin", std::to_string(java_major), std::nullopt};
    // The order matters: the crash test replaces the argument at index 1, the mode. Java would
    // refuse the -Xmx argument and not start if its placeholder were left in.
    m.jvm_args = {"-Xmx${max_ram}M", "-Dtestgame.mode=" + mode, "-Dtestgame.lang={ui_lang}"};
    // Both placeholder styles are used on purpose in the checks: ${branch_version} arrives as
    // 1.0.0 and {game_dir} as the folder's path. The plain "assets" arrives as a full path under
    // the game folder.
    m.game_args = {"--version", "${branch_version}", "--gameDir", "{game_dir}", "--assetsDir", "assets"};
}

// The values are easy to recognise where they come out again: the size in the game's arguments and
// in options.txt, the server as --server and --port, and the token in the search through the
// captured logs.
LaunchOptions options_for(const InstalledBuild& build) {
    LaunchOptions o;
    o.auth_player_name = "Alice";
    o.auth_uuid = "0f0e0d0c-uuid";
    o.auth_session_token = "tok-session-secret";
    o.channel = "stable";
    o.game_dir = build.game_dir();
    o.java_path = kJava;
    o.join_server_host = "play.example";
    o.join_server_port = 25565;
    o.min_ram = 256;
    o.max_ram = 512;
    o.width = 854;
    o.height = 480;
    return o;
}

// The report stays a null JSON value when the game wrote none, and the status keeps its default
// when waiting failed.
struct Finished {
    platform::ExitStatus status;
    nlohmann::json report;
};

// Waits for the child first and the forwarders second, since the last output can still be on its
// way after the process has ended. Only then are the events, the buffer and the session log
// complete enough to compare. The checks are EXPECT because ASSERT needs a function that returns
// nothing.
Finished finish(LaunchedJvm& launched, Harness& h, const fs::path& game_dir) {
    Finished f;
    auto status = launched.child->wait();
    EXPECT_TRUE(status.has_value());
    if (status) f.status = *status;
    EXPECT_TRUE(launched.forwarders->wait_until(h.clock, h.clock.now() + std::chrono::seconds(30)));
    const auto report = game_dir / "testgame-report.json";
    // A report left in the folder by an earlier launch would be read as well, so a test that
    // launches twice should not take its presence as proof of the second run.
    if (fs::exists(report)) f.report = nlohmann::json::parse(InstalledBuild::read(report));
    return f;
}

TEST(Launch, Java17RunsTheGameWithTheExactCommandLineAndForwardsItsOutput) {
    auto spawner = platform::make_process_spawner();
    Harness h(*spawner);
    InstalledBuild build(InStore::Yes);
    make_build(build, 17, "lines:3,exit:0");
    build.write_loose("mods/rogue.jar", "not declared");
    // The file starts with beta, so the prod found after the launch can only have been written by
    // it.
    build.write_loose("vlcore.cfg", "general {\n  S:environment=beta\n}\n");
    testing::LogCapture logs;

    auto services = h.services();
    auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    EXPECT_GT(launched->pid, 0u);
    const auto done = finish(*launched, h, build.game_dir());
    EXPECT_EQ(done.status.code, 0);

    const auto g = build.game_dir().string();
    // The first six come from the manifest with placeholders filled in, the other twelve from the
    // launch options. Together they make the 18 that the game reports in its "args=18" line.
    const Args expected_game_args{"--version",    "1.0.0",      "--gameDir", g,           "--assetsDir",
                                  g + "/assets",  "--username", "Alice",     "--session", "tok-session-secret",
                                  "--width",      "854",        "--height",  "480",       "--server",
                                  "play.example", "--port",     "25565"};
    EXPECT_EQ(done.report["args"].get<Args>(), expected_game_args);
    const auto& props = done.report["properties"];
    EXPECT_EQ(props["minecraft.home"], g);
    EXPECT_EQ(props["tolvan.channel"], "stable");
    // The runtime id is the player's uuid from the options, passed on unchanged.
    EXPECT_EQ(props["tolvan.runtime_id"], "0f0e0d0c-uuid");
    EXPECT_EQ(props["java.io.tmpdir"], g + "/tmp");
    EXPECT_EQ(props["stdout.encoding"], "UTF-8");
    EXPECT_EQ(props["testgame.lang"], "fr");
    EXPECT_EQ(props["java.library.path"], "");
    // The client jar comes first, and the space in the library's name needs no quoting in the
    // value Java sees.
    EXPECT_EQ(props["java.class.path"], g + "/bin/client.jar:" + g + "/libs/extra lib.jar");
    EXPECT_EQ(done.report["cwd"], g);
    EXPECT_TRUE(fs::is_directory(build.game_dir() / "tmp"));

    // The game's own files were patched before the start.
    EXPECT_EQ(InstalledBuild::read(build.game_dir() / "options.txt"),
              "overrideWidth:854\noverrideHeight:480\nfullscreen:false\n");
    EXPECT_EQ(InstalledBuild::read(build.game_dir() / "vlcore.cfg"), "general {\n  S:environment=prod\n}\n");

    // The undeclared mod is gone and reported; the declared one stays.
    EXPECT_FALSE(fs::exists(build.game_dir() / "mods/rogue.jar"));
    EXPECT_TRUE(fs::exists(build.game_dir() / "mods/core.jar"));
    // Exactly one notice: the declared mod, the libraries and the patched files must not produce
    // any.
    ASSERT_EQ(launched->notices.size(), 1u);
    EXPECT_EQ(launched->notices[0].kind, LaunchNoticeKind::UnmanagedFileRemoved);
    EXPECT_EQ(launched->notices[0].subject, g + "/mods/rogue.jar");

    // Output: in order on each stream, in the session log, the events and the buffer.
    const Args expected_out{"testgame: démarrage — ünïcødé ✓ 日本語", "testgame: args=18", "line 1", "line 2",
                            "line 3"};
    EXPECT_EQ(h.lines("stdout"), expected_out);
    EXPECT_EQ(h.lines("stderr"), (Args{"testgame: sortie d'erreur — ça marche"}));
    const auto log = InstalledBuild::read(build.game_dir() / "jvm-output.log");
    std::istringstream log_lines(log);
    Args out_in_log;
    for (std::string line; std::getline(log_lines, line);) {
        if (line.starts_with("[stdout] ")) out_in_log.push_back(line.substr(9));
    }
    EXPECT_EQ(out_in_log, expected_out);
    EXPECT_NE(log.find("[stderr] testgame: sortie d'erreur — ça marche\n"), std::string::npos);
    // Five lines from stdout and one from stderr.
    EXPECT_EQ(h.buffers->game_records("vellmoor").size(), 6u);
    EXPECT_EQ(h.events.named("game-window-ready").size(), 1u);

    // The session token never reaches a log line.
    EXPECT_FALSE(logs.any_contains("tok-session-secret"));
    // Finding the spawn line shows that the capture was really receiving log lines; with an empty
    // capture the token would be absent too.
    EXPECT_EQ(logs.count("spawning jvm-classic"), 1u);
}

TEST(Launch, Java8LoadsTheGameThroughTheIndirectionJar) {
    auto spawner = platform::make_process_spawner();
    Harness h(*spawner);
    InstalledBuild build(InStore::Yes);
    // Only the major version differs from the Java 17 tests, so it is the manifest's number, not
    // the program that runs, that selects the indirection jar.
    make_build(build, 8, "exit:0");
    auto services = h.services();
    auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    const auto done = finish(*launched, h, build.game_dir());
    EXPECT_EQ(done.status.code, 0);
    const auto jar = build.game_dir() / ".tolvan-classpath.jar";
    // Java sees this single jar as its whole class path; the real entries are named inside it.
    EXPECT_EQ(done.report["properties"]["java.class.path"], jar.string());
    // The class came through the jar's Class-Path: from the client jar itself.
    EXPECT_EQ(done.report["main_jar_loaded_from"], "file:" + (build.game_dir() / "bin/client.jar").string());
}

TEST(Launch, EachLaunchRotatesTheSessionLogAndCrashesAreDiagnosed) {
    auto spawner = platform::make_process_spawner();
    Harness h(*spawner);
    InstalledBuild build(InStore::Yes);
    make_build(build, 17, "lines:1,exit:7");
    auto services = h.services();
    {
        // The inner scope drops the first launch's handles before the second one starts in the
        // same folder.
        auto first = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(finish(*first, h, build.game_dir()).status.code, 7);
    }
    // Index 1 is the mode argument set by make_build; the memory and language arguments stay as
    // they were.
    build.manifest().jvm_args[1] = "-Dtestgame.mode=crash";
    // Kept in a variable, unlike in the other launches, because its diagnostic lines are read
    // after the game has ended.
    auto context = h.context();
    auto second = launch_jvm_classic(services, context, build.manifest(), options_for(build));
    ASSERT_TRUE(second.has_value());
    // Java ends with code 1 when an exception leaves the main thread uncaught.
    EXPECT_EQ(finish(*second, h, build.game_dir()).status.code, 1);

    // The first session's output must have moved to the ".1" file, and the current log must hold
    // nothing of it.
    EXPECT_NE(InstalledBuild::read(build.game_dir() / "jvm-output.log.1").find("[stdout] line 1\n"), std::string::npos);
    const auto current = InstalledBuild::read(build.game_dir() / "jvm-output.log");
    EXPECT_EQ(current.find("line 1"), std::string::npos);
    EXPECT_NE(current.find("[stderr] Exception in thread \"main\" java.lang.IllegalStateException: testgame: crash "
                           "demandé"),
              std::string::npos);
    const auto diagnostics = context->diagnostic_lines.snapshot();
    // Stops here if there are fewer than two lines, as the next checks index both.
    ASSERT_GE(diagnostics.size(), 2u);
    EXPECT_TRUE(diagnostics[0].starts_with("Exception in thread \"main\""));
    EXPECT_TRUE(diagnostics[1].starts_with("\tat tolvan.testgame.TestGame.main"));
}

TEST(Launch, KilledGameReadsAs137AndLongOutputArrivesInPieces) {
    auto spawner = platform::make_process_spawner();
    auto table = platform::make_process_table();
    Harness h(*spawner);
    InstalledBuild build(InStore::Yes);
    make_build(build, 17, "nonewline:200000,stay");
    auto services = h.services();
    auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_TRUE(launched.has_value());
    const testing::EndsGame end_game(launched->pid);  // whatever ends the test, the forwarders reach the pipes' end
    // The game announces it stays alive once the long output is out.
    for (int i = 0; i < 3000; ++i) {
        // Waits up to 30 seconds (3000 rounds of 10 ms). The message is looked for at the end of
        // the last line, not as a whole line: the long output has no line end, so its last bytes
        // and the message arrive together.
        const auto out = h.lines("stdout");
        if (!out.empty() && out.back().ends_with("testgame: reste en vie")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The start time must be read while the game is alive, since a dead process has none. It ties
    // the kill to this process and not to a later one that was given the same pid.
    const auto start = table->start_time(launched->pid);
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(table->kill_group(launched->pid, *start));
    const auto done = finish(*launched, h, build.game_dir());
    // 128 plus 9, the number of SIGKILL.
    EXPECT_EQ(done.status.code, 137);
    std::size_t xs = 0;
    for (const auto& line : h.lines("stdout")) {
        EXPECT_LE(line.size(), kMaxLineBytes);
        // Only pieces made of nothing but "x" are counted. The piece that also carries the message
        // is left out, so the sum may fall short of 200000: the bound below is 3 times 65536 and
        // leaves room for 3392 bytes in that mixed piece.
        if (line.find_first_not_of('x') == std::string::npos) xs += line.size();
    }
    // The 200000 bytes without a line end, plus the "x" run glued before the next message.
    EXPECT_GE(xs, 196'608u);
}

TEST(Launch, StartFailuresGiveTheThreeCodes) {
    auto spawner = platform::make_process_spawner();
    Harness h(*spawner);
    InstalledBuild build(InStore::Yes);
    make_build(build, 17, "exit:0");
    // A valid script without the execute bit, so only its permissions can stop the start.
    const auto plain = build.root() / "plain-java";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    const auto broken = build.root() / "broken-java";
    // The literal is in two parts because the "E" is a hex digit and would otherwise be read as
    // part of the escape. The file gets the execute bit, so it is its content that makes the start
    // fail.
    std::ofstream(broken) << "\x7f"
                             "ELF but not really";
    ::chmod(broken.c_str(), 0755);
    struct Case {
        const char* name;
        fs::path java;
        const char* code;
    };
    // The three causes must stay apart in the code given to the player: no such file, a file that
    // may not be run, and a file that may be run but is no program.
    const Case cases[] = {
        {"missing", build.root() / "jvms" / "gone" / "bin" / "java", "java_missing"},
        {"not executable", plain, "java_blocked"},
        {"broken", broken, "java_spawn_failed"},
    };
    auto services = h.services();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = options_for(build);
        options.java_path = c.java;
        auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options);
        ASSERT_FALSE(launched.has_value());
        // The failure must carry a coded error; any other kind gives null here and stops the test
        // before the code is read.
        const auto* coded = launched.error().as<errors::Coded>();
        ASSERT_NE(coded, nullptr) << launched.error().display();
        EXPECT_STREQ(coded->code, c.code);
        EXPECT_TRUE(coded->detail.starts_with("spawn java (" + c.java.string() + "): "));
    }
}

// A build of hundreds of libraries in deep folders whose names hold spaces,
// quotes and "#": the class path is longer than the longest argument Linux
// takes, goes through an argument file, and the game's main class runs from
// the client jar with every entry on its class path. A JVM argument of the
// manifest that long still cannot start: the player is told why, not to
// restart the computer.
TEST(Launch, AClassPathLongerThanOneArgumentReachesTheGame) {
    auto spawner = platform::make_process_spawner();
    Harness h(*spawner);
    InstalledBuild build(InStore::No);
    make_build(build, 17, "exit:0");
    // Quotes and "#" have a meaning of their own in a Java argument file, so the names only
    // survive if the launch escapes them. The folder's own name is 204 characters, below the usual
    // limit of 255 for one name.
    const std::string folder = "libs/a \"quoted\" #folder it's " + std::string(180, 'd');
    const std::string jar = testgame_bytes();
    // Each entry adds at least 220 characters even without the game folder's path, so 600 of them
    // pass 131072 by themselves: 220 times 600 is 132000.
    for (int k = 0; k < 600; ++k) build.add_library(folder + "/lib " + std::to_string(k) + ".jar", jar);
    // Rebuilt by hand in the order the entries were added, so the comparison below also catches a
    // lost, doubled or moved entry.
    std::string expected =
        (build.game_dir() / "bin/client.jar").string() + ":" + (build.game_dir() / "libs/extra lib.jar").string();
    for (int k = 0; k < 600; ++k)
        expected += ":" + (build.game_dir() / folder / ("lib " + std::to_string(k) + ".jar")).string();
    // Guards the test itself: with shorter names the class path would fit in one argument and the
    // long case would go unchecked.
    ASSERT_GT(expected.size(), 131'072u);

    auto services = h.services();
    auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    const auto done = finish(*launched, h, build.game_dir());
    EXPECT_EQ(done.status.code, 0);
    EXPECT_EQ(done.report["properties"]["java.class.path"], expected);
    // Every library holds the same class, so this shows that the client jar is still first.
    EXPECT_EQ(done.report["main_jar_loaded_from"], "file:" + (build.game_dir() / "bin/client.jar").string());
    EXPECT_EQ(done.report["args"].size(), 18u);

    // At 140000 characters, this one argument is over the limit by itself, whatever is done with
    // the class path.
    build.manifest().jvm_args.push_back("-Dtestgame.padding=" + std::string(140'000, 'p'));
    auto refused = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_FALSE(refused.has_value());
    const auto* coded = refused.error().as<errors::Coded>();
    ASSERT_NE(coded, nullptr) << refused.error().display();
    EXPECT_STREQ(coded->code, "java_spawn_failed");
    EXPECT_EQ(coded->message.find("redémarre"), std::string::npos) << coded->message;
    EXPECT_NE(coded->message.find("ligne de commande est plus longue"), std::string::npos) << coded->message;
}

TEST(Launch, StoreCheckRelinksFromTheStoreOrRefusesBeforeAnyStart) {
    // No process starts here; the recorded calls show whether a launch got as far as the spawner.
    testing::FakeSpawner fake;
    Harness h(fake);
    {
        InstalledBuild build(InStore::Yes);
        make_build(build, 17, "exit:0");
        const auto mod = build.game_dir() / "mods/core.jar";
        // Removing the file first gives the changed bytes a file of their own. Writing through a
        // hard link would have changed the store's copy too, and nothing sound would be left to
        // restore from.
        fs::remove(mod);
        std::ofstream(mod) << "tampered";
        auto services = h.services();
        auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
        ASSERT_TRUE(launched.has_value());
        EXPECT_EQ(InstalledBuild::read(mod), "core-mod-bytes");
        EXPECT_EQ(fake.calls().size(), 1u);
        // Gives the forwarders up to 5 seconds to finish before the build goes out of scope.
        launched->forwarders->wait_until(h.clock, h.clock.now() + std::chrono::seconds(5));
    }
    {
        // The same change without a store copy: the launch cannot repair the file, so it must
        // refuse and tell the player to download it again.
        InstalledBuild build(InStore::No);
        make_build(build, 17, "exit:0");
        std::ofstream(build.game_dir() / "mods/core.jar") << "tampered";
        auto services = h.services();
        auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
        ASSERT_FALSE(launched.has_value());
        const auto* rt = launched.error().as<errors::Runtime>();
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->text,
                  "Le fichier de jeu « mods/core.jar » ne correspond pas à la version signée ; il vient d'être retiré. "
                  "Clique de nouveau sur « Jouer » pour le retélécharger.");
        // Still the one call from the first block, so the refused launch never reached the
        // spawner.
        EXPECT_EQ(fake.calls().size(), 1u);
        // The refusal is also remembered in the harness's shared set, under this game folder.
        EXPECT_TRUE(h.refused.any_under(build.game_dir()));
    }
}

// A full disk while a changed file is put back: the player is told the disk
// is full and which file, not that the file differs from the signed one
// (which asked for a click that could only fail the same way). exFAT keeps
// no hard links, so the store copies the mod back, and the copy finds no room.
TEST(Launch, AFullDiskDuringTheStoreCheckIsToldAsAFullDisk) {
    // The disk is small, 16 MiB, so that it can be filled quickly.
    testing::MountedDisk disk(testing::exfat_through_fuse(), 16ull << 20);
    if (!disk.refused().empty()) GTEST_SKIP() << "an exFAT disk cannot be mounted here: " << disk.refused();
    testing::FakeSpawner fake;
    Harness h(fake);
    InstalledBuild build(disk.point(), InStore::Yes);
    build.set_client_jar("bin/client.jar", testgame_bytes());
    // One MiB of mod: large enough that putting it back needs real room on the disk.
    const std::string mod_bytes(1 << 20, 'm');
    build.add_mod("core", "mods/core.jar", mod_bytes);
    build.manifest().runtime.java = manifest::JavaRequirement{17, "temurin", "17", std::nullopt};
    const auto mod = build.game_dir() / "mods/core.jar";
    fs::remove(mod);
    std::ofstream(mod) << "tampered";
    {
        std::ofstream filler(disk.point() / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        // Writes until the disk takes no more. The flush after each block makes a failed write
        // show at once and end the loop; the limit of 1024 blocks, 64 MiB, is four times the
        // disk's size.
        for (int n = 0; n < 1024 && filler; ++n) filler << block << std::flush;
    }
    auto services = h.services();
    auto launched = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(error::user_message(launched.error(), "code"),
              "Ton disque est plein. Libère de la place, ou déplace le dossier des jeux (Paramètres > Diagnostics > "
              "Dossier des jeux > « Déplacer… »), puis réessaie. Fichier concerné : « mods/core.jar ».");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(h.counts.count("mods/core.jar"), 0u) << "a disk fault is no refusal of the file";
    // Running out of room must not cost the store its good copy, or freeing space and trying again
    // could not repair the mod.
    EXPECT_TRUE(store::blob_exists(build.store_root(), InstalledBuild::sha256(mod_bytes))) << "the sound blob stays";
}

TEST(Launch, RefusalsThatTouchNothingOrStopAtTheClassPath) {
    testing::FakeSpawner fake;
    Harness h(fake);
    InstalledBuild build(InStore::Yes);
    make_build(build, 17, "exit:0");
    // Without a main class there is nothing to start, so the launch must refuse before it changes
    // the folder.
    build.manifest().main_class.reset();
    auto services = h.services();
    auto no_main = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build));
    ASSERT_FALSE(no_main.has_value());
    EXPECT_EQ(no_main.error().display().find("manifest missing main_class") != std::string::npos, true);
    // A launch that goes ahead writes options.txt, so its absence shows that the refusal came
    // before the patching.
    EXPECT_FALSE(fs::exists(build.game_dir() / "options.txt"));

    build.manifest().main_class = "tolvan.testgame.TestGame";
    fs::remove(build.game_dir() / "libs/extra lib.jar");
    // The store puts that one back; a library without a digest is not the store
    // check's to repair, so the class path finds it missing.
    build.manifest().libraries.push_back(manifest::Library{"libs/unknown.jar", "", 1, {}, {}, {}});
    // The clean-up runs before the class path check: its removal is reported although the launch fails.
    build.write_loose("mods/stray.jar", "x");
    // Passed separately because a failed launch returns only an error, which has no list of
    // notices.
    std::vector<LaunchNotice> removals;
    auto missing = launch_jvm_classic(services, h.context(), build.manifest(), options_for(build), &removals);
    ASSERT_FALSE(missing.has_value());
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].subject, (build.game_dir() / "mods/stray.jar").string());
    EXPECT_FALSE(fs::exists(build.game_dir() / "mods/stray.jar"));
    const auto* coded = missing.error().as<errors::Coded>();
    ASSERT_NE(coded, nullptr) << missing.error().display();
    EXPECT_STREQ(coded->code, "game_files_missing");
    // The store check ran and put this library back before the class path check stopped the launch
    // over the other one.
    EXPECT_TRUE(fs::exists(build.game_dir() / "libs/extra lib.jar"));
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace tolvan::runtime::launch
