/*
 * Checks the complete Java command line assembled from launch options, a manifest and prepared
 * parts. The order is fixed: injected properties, memory and manifest JVM arguments, library path,
 * classpath, main class, then game arguments. Defaults are added only where the supplied arguments
 * leave a gap, apart from the assets folder, whose value is forced. The small builders below give
 * each test a valid starting point, and the whole vector or its tail is compared, so a moved,
 * doubled or missing argument is seen.
 */
#include <gtest/gtest.h>

#include "runtime/launch/command_line.hpp"
#include "support/launch_fixtures/captures.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::LogCapture;
using Args = std::vector<std::string>;

// Window size and join server are left at their defaults, so a test that wants those arguments has
// to set them. The token is a distinctive word that the log check can search for.
LaunchOptions base_options() {
    LaunchOptions o;
    o.auth_player_name = "Alice";
    o.auth_uuid = "uuid-1";
    o.auth_session_token = "tok-secret";
    o.channel = "stable";
    o.game_dir = "/g";
    o.java_path = "/j/bin/java";
    o.min_ram = 512;
    o.max_ram = 2048;
    return o;
}

manifest::VersionManifest base_manifest() {
    manifest::VersionManifest m;
    m.main_class = "net.game.Main";
    return m;
}

// The classpath pair is fixed and library_dirs stays empty, so the tests vary only the JVM and
// game arguments unless they fill in more themselves.
CommandLineParts parts(Args jvm = {}, Args game = {}) {
    CommandLineParts p;
    p.jvm_args = std::move(jvm);
    p.game_args = std::move(game);
    p.classpath = ClasspathArgs{{"-cp", "/g/a.jar:/g/b.jar"}, "/g/a.jar:/g/b.jar"};
    return p;
}

TEST(CommandLine, FullOrderWithEveryInjection) {
    auto o = base_options();
    o.mod_session_file = "/g/config/tolvan/session.json";
    o.width = 1280;
    o.height = 720;
    // The host is padded on purpose: the expected command line holds it trimmed.
    o.join_server_host = "  play.example  ";
    o.join_server_port = 25565;
    auto p = parts();
    p.library_dirs = {"/g/natives", "/g/binaries/natives"};
    LogCapture logs;
    const auto cmd = build_command_line(o, base_manifest(), p);
    // What stands before the main class is read by the JVM and what follows it goes to the game,
    // so an argument on the wrong side would change meaning. The game arguments are empty here,
    // and each one in the expected tail is therefore injected.
    const Args expected{
        "-Dtolvan.mod.session=/g/config/tolvan/session.json",
        "-Dminecraft.home=/g",
        "-Dtolvan.runtime_id=uuid-1",
        "-Dtolvan.channel=stable",
        "-Djava.io.tmpdir=/g/tmp",
        "-Dsun.stdout.encoding=UTF-8",
        "-Dsun.stderr.encoding=UTF-8",
        "-Dstdout.encoding=UTF-8",
        "-Dstderr.encoding=UTF-8",
        "-Xms512M",
        "-Xmx2048M",
        "-Djava.library.path=/g/natives:/g/binaries/natives",
        "-cp",
        "/g/a.jar:/g/b.jar",
        "net.game.Main",
        "--username",
        "Alice",
        "--session",
        "tok-secret",
        "--width",
        "1280",
        "--height",
        "720",
        "--server",
        "play.example",
        "--port",
        "25565",
        "--assetsDir",
        "/g/assets",
    };
    EXPECT_EQ(cmd, expected);
    EXPECT_EQ(logs.count("manifest game_args missing --username; injecting auth_player_name=Alice"), 1u);
    EXPECT_EQ(logs.count("manifest game_args missing --session; injecting auth_session_token (MC <=1.6.4 compat)"), 1u);
    // The token has to be on the command line but must not reach the logs, although the player
    // name is logged.
    EXPECT_FALSE(logs.any_contains("tok-secret"));
}

TEST(CommandLine, ManifestArgumentsWinOverDefaults) {
    auto m = base_manifest();
    // The same -Xmx3G is in the manifest and in the parts, yet it comes out once. It also holds
    // back both memory defaults: neither -Xms512M nor -Xmx2048M is added.
    m.jvm_args = {"-Xmx3G"};
    auto p = parts({"-Xmx3G", "-Dstdout.encoding=Cp1252", "-Djava.io.tmpdir=/t", "-Djava.library.path=/l"},
                   {"--username", "Alice", "--session", "s", "--assetsDir", "assets", "--server", "h"});
    auto o = base_options();
    o.join_server_host = "other";
    LogCapture logs;
    const auto cmd = build_command_line(o, m, p);
    // A supplied property removes only its own default: stdout.encoding is left out of the
    // injected block while the other three encodings stay. The supplied arguments keep their order
    // after the injected ones. Only the --assetsDir value changes, from "assets" to the absolute
    // folder.
    const Args expected{
        "-Dminecraft.home=/g",
        "-Dtolvan.runtime_id=uuid-1",
        "-Dtolvan.channel=stable",
        "-Dsun.stdout.encoding=UTF-8",
        "-Dsun.stderr.encoding=UTF-8",
        "-Dstderr.encoding=UTF-8",
        "-Xmx3G",
        "-Dstdout.encoding=Cp1252",
        "-Djava.io.tmpdir=/t",
        "-Djava.library.path=/l",
        "-cp",
        "/g/a.jar:/g/b.jar",
        "net.game.Main",
        "--username",
        "Alice",
        "--session",
        "s",
        "--assetsDir",
        "/g/assets",
        "--server",
        "h",
    };
    EXPECT_EQ(cmd, expected);
    EXPECT_EQ(logs.count("manifest --assetsDir differs from <game_dir>/assets — forcing correct value (cosmetics fix)"),
              1u);
    // The manifest's server "h" wins over the "other" set in the options, and the skip is logged
    // once.
    EXPECT_EQ(logs.count("auto-join: manifest game_args fournit déjà --server, skip injection"), 1u);
}

TEST(CommandLine, InjectionEdgeCases) {
    struct Case {
        const char* name;
        std::function<void(LaunchOptions&)> tweak;
        Args game;
        Args expected_tail;
    };
    // When --assetsDir is absent it is appended last, after the other injections. When it is
    // present it keeps its place: a wrong or missing value is set and a right one is left alone.
    // Width, height and port are handled one by one, so a width of 800 with no height gives
    // --width alone.
    const Case cases[] = {
        {"empty token: no --session",
         [](LaunchOptions& o) { o.auth_session_token.clear(); },
         {"--username", "A"},
         {"--username", "A", "--assetsDir", "/g/assets"}},
        {"blank join host: no --server",
         [](LaunchOptions& o) { o.join_server_host = "   "; },
         {"--username", "A", "--session", "s"},
         {"--username", "A", "--session", "s", "--assetsDir", "/g/assets"}},
        {"host without port",
         [](LaunchOptions& o) { o.join_server_host = "h"; },
         {"--username", "A", "--session", "s"},
         {"--username", "A", "--session", "s", "--server", "h", "--assetsDir", "/g/assets"}},
        {"zero height: only width",
         [](LaunchOptions& o) { o.width = 800; },
         {"--username", "A", "--session", "s"},
         {"--username", "A", "--session", "s", "--width", "800", "--assetsDir", "/g/assets"}},
        {"--assetsDir last gets its value",
         [](LaunchOptions&) {},
         {"--username", "A", "--session", "s", "--assetsDir"},
         {"--username", "A", "--session", "s", "--assetsDir", "/g/assets"}},
        {"--assetsDir already right",
         [](LaunchOptions&) {},
         {"--assetsDir", "/g/assets", "--username", "A", "--session", "s"},
         {"--assetsDir", "/g/assets", "--username", "A", "--session", "s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = base_options();
        c.tweak(o);
        const auto cmd = build_command_line(o, base_manifest(), parts({}, c.game));
        const auto main = std::find(cmd.begin(), cmd.end(), "net.game.Main");
        // This has to stop the test, because stepping past the end iterator on the next line would
        // be undefined.
        ASSERT_NE(main, cmd.end());
        // Only the game side is compared, so a change to the JVM defaults does not disturb these
        // cases.
        EXPECT_EQ(Args(std::next(main), cmd.end()), c.expected_tail);
    }
}

TEST(CommandLine, EmptyLibraryPathIsStillGiven) {
    auto o = base_options();
    const auto cmd = build_command_line(o, base_manifest(), parts());
    // With no library folders the property is still passed, with nothing after the equals sign.
    EXPECT_NE(std::find(cmd.begin(), cmd.end(), "-Djava.library.path="), cmd.end());
}

}  // namespace
}  // namespace tolvan::runtime::launch
