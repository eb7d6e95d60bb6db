/*
 * Checks how launch arguments are built from texts with placeholders, and how the interface
 * language is picked from environment variables. A map of variables goes to expand_template, which
 * fills one text, or to expand_args, which fills two lists and joins them. The last test runs the
 * longer path: options and a manifest go through launch_variables, and the resulting map fills the
 * argument lists of three fixture builds. The tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/build.hpp"
#include "fixtures/game_builds.hpp"
#include "runtime/launch/launch.hpp"
#include "runtime/launch/templates.hpp"

namespace tolvan::runtime::launch {
namespace {

// A name that is not in the map leaves its placeholder as written, braces included. In
// "{{game_dir}}" the inner pair is the placeholder and the outer braces are plain text, which
// gives "{/g/x}".
TEST(ExpandTemplate, PlaceholdersAndWhatIsKept) {
    const LaunchVariables vars{{"max_ram", "4096"}, {"game_dir", "/g/x"}, {"a", "A"}};
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"dollar form", "-Xmx${max_ram}M", "-Xmx4096M"},
        {"brace form", "{max_ram}", "4096"},
        {"unknown dollar kept", "${unknown}", "${unknown}"},
        {"unknown brace kept", "{unknown}", "{unknown}"},
        {"unclosed dollar", "x${max_ram", "x${max_ram"},
        {"unclosed brace", "x{max_ram", "x{max_ram"},
        {"double braces", "{{game_dir}}", "{/g/x}"},
        {"brace inside dollar name", "${a{b}", "${a{b}"},
        {"lone dollar", "$a ${a}", "$a A"},
        {"accents outside", "é{a}→ü", "éA→ü"},
        {"value never expanded again", "{game_dir}", "/g/x"},
        {"case-sensitive", "${MAX_RAM}", "${MAX_RAM}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand_template(c.text, vars), c.expected);
    }
}

TEST(ExpandTemplate, ValuesHoldingPlaceholdersStayLiteral) {
    const LaunchVariables vars{{"auth_player_name", "${max_ram}"}, {"max_ram", "1"}};
    // max_ram is defined here, so a second pass over the result would turn the player's name into
    // "1".
    EXPECT_EQ(expand_template("--username ${auth_player_name}", vars), "--username ${max_ram}");
    EXPECT_EQ(expand_template("${max_ram}", {}), "${max_ram}");
}

TEST(ExpandArgs, FirstListThenSecond) {
    const LaunchVariables vars{{"x", "1"}};
    EXPECT_EQ(expand_args({"a{x}", "b"}, {"c${x}"}, vars), (std::vector<std::string>{"a1", "b", "c1"}));
    EXPECT_TRUE(has_server_arg({"--port", "--server"}));
    // The flag has to be a whole argument, at whatever position; "--server=x" is a different
    // string.
    EXPECT_FALSE(has_server_arg({"--server=x"}));
}

TEST(PlatformJvmArgs, OnlyThisHostsList) {
    manifest::VersionManifest m;
    EXPECT_TRUE(platform_jvm_args(m).empty());
    m.jvm_args_by_platform["windows"] = {"-Dwin"};
    // These expectations hold on a Linux host: a list for another platform is not used as a
    // fallback.
    EXPECT_TRUE(platform_jvm_args(m).empty());
    m.jvm_args_by_platform["linux"] = {"-Dlinux=${x}"};
    // "${x}" comes back unfilled: choosing the list and expanding it are separate steps.
    EXPECT_EQ(platform_jvm_args(m), (std::vector<std::string>{"-Dlinux=${x}"}));
}

TEST(UiLang, FirstLanguageOfTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* expected;
    };
    // C and POSIX are passed over rather than taken as an answer: with LC_ALL at "C.UTF-8" the
    // search goes on to LANG and gives "es".
    const Case cases[] = {
        {"nothing set", {}, "en"},
        {"LANG with region and charset", {{"LANG", "fr_FR.UTF-8"}}, "fr"},
        {"tag with dash", {{"LANG", "pt-BR"}}, "pt"},
        {"LANGUAGE list wins", {{"LANGUAGE", "de:fr"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
        {"C names no language", {{"LC_ALL", "C.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, "es"},
        {"only POSIX", {{"LANG", "POSIX"}}, "en"},
        {"upper case lowered", {{"LC_MESSAGES", "NL_nl"}}, "nl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the process environment, so the result does not depend on the machine's
        // own language settings.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(ui_lang(lookup), c.expected);
    }
}

// The demo backend's builds use only variables the launch defines: the RAM
// the player sets reaches the game's heap, and its folder and version reach it.
TEST(ExpandTemplate, TheDemoBuildsTakeTheLaunchVariables) {
    const auto set = fixtures::make_game_builds({});
    const auto demo = fixtures::demo_game_build("vellmoor", "stable", "1.0.0", "jar");
    LaunchOptions options;
    options.game_dir = "/jeux/vellmoor/stable";
    options.min_ram = 1024;
    options.max_ram = 3072;
    for (const auto* build : {&set.v1, &set.v2, &demo}) {
        const auto& m = build->manifest;
        SCOPED_TRACE(m.version);
        const auto vars = launch_variables(options, m, "cp", "fr_fr");
        const auto jvm = expand_args(m.jvm_args, {}, vars);
        const auto game = expand_args(m.game_args, {}, vars);
        EXPECT_NE(std::find(jvm.begin(), jvm.end(), "-Xmx3072M"), jvm.end()) << ::testing::PrintToString(jvm);
        EXPECT_EQ(game, (std::vector<std::string>{"--version", m.version, "--gameDir", "/jeux/vellmoor/stable"}));
        // Unknown placeholders are kept as written, so a brace left in an argument means the build
        // names a variable that launch_variables does not define.
        for (const auto& arg : jvm) EXPECT_EQ(arg.find('{'), std::string::npos) << arg;
    }
}

}  // namespace
}  // namespace tolvan::runtime::launch
