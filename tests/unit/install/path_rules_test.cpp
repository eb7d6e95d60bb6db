/*
 * Checks the rules that sort a relative path into player state, configuration, build file or
 * native code for another host. Most of them are tables of cases run through pure path functions,
 * with the host passed in, so one machine covers Windows, Linux and macOS. The last tests turn to
 * the running machine and to real folders: the detected host name, and the lookup of a store
 * folder beside games.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/install/path_rules.hpp"

namespace tolvan::runtime::install {
namespace {

TEST(PathRules, NormalisesSeparatorsAndLeadingDotSlash) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    // Backslashes are turned first and leading ./ is stripped after that, as often as it occurs:
    // .\saves\x becomes ./saves/x and then saves/x. Stripping first would miss that prefix.
    // Nothing further is cleaned up, so double slashes, inner .. parts and trailing spaces
    // survive, and .//a ends as /a.
    const Case cases[] = {
        {"backslashes", "config\\options.txt", "config/options.txt"},
        {"repeated dot-slash", "././a", "a"},
        {"dot then double slash", ".//a", "/a"},
        {"nothing else changes", "A//b/../c/ ", "A//b/../c/ "},
        {"backslash dot prefix", ".\\saves\\x", "saves/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_rel_path(c.in), c.out);
    }
}

TEST(PathRules, ClassifiesPlayerStateConfigAndManagedPaths) {
    // The flags overlap in one way: protected_state is set only on rows where player_state is too.
    // A path is managed when it is neither player state nor config and does not lie in natives, so
    // the two natives rows have every flag false.
    struct Case {
        const char* path;
        bool player_state;
        bool protected_state;
        bool config;
        bool managed;
    };
    // Player-state names match without regard to case, and only as the first part of the path:
    // SAVES matches, savesX and my/saves do not. The config and natives names are case-sensitive,
    // so Config/x.cfg and Natives/render.dll count as build files. Files inside shaderpacks and
    // resourcepacks are player state without protection, while the bare name shaderpacks is
    // protected.
    const Case cases[] = {
        {"config\\options.txt", false, false, true, false},
        {"./saves", true, true, false, false},
        {"././Saves/x", true, true, false, false},
        {"SAVES", true, true, false, false},
        {"savesX", false, false, false, true},
        {"my/saves", false, false, false, true},
        {"OPTIONS.TXT", true, true, false, false},
        {"Servers.dat_old", true, true, false, false},
        {"options.txt.bak", false, false, false, true},
        {"shaderpacks/pack.zip", true, false, false, false},
        {"shaderpacks", true, true, false, false},
        {"resourcepacks/", true, false, false, false},
        {"ResourcePacks\\pack.zip", true, false, false, false},
        {"vlcache/a/b", true, true, false, false},
        {"Natives/render.dll", false, false, false, true},
        {"natives/render.dll", false, false, false, false},
        {"natives", false, false, false, false},
        {"Config/x.cfg", false, false, false, true},
        {"config", false, false, true, false},
        {"configs/x", false, false, false, true},
        {"mods/a.jar", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_player_state_path(c.path), c.player_state);
        EXPECT_EQ(is_protected_player_state(c.path), c.protected_state);
        EXPECT_EQ(is_config_path(c.path), c.config);
        EXPECT_EQ(is_managed_build_path(c.path), c.managed);
    }
}

TEST(PathRules, RecognisesForeignNativesForSeveralHosts) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        const char* path;
        std::optional<std::string> classifier;
        OsKind host;
        const char* arch;
        bool foreign;
    };
    // The classifier is trimmed, lowercased and looked at first. One for another system settles
    // the matter; the host's own skips the folder rule but still leaves the jar's architecture
    // suffix to be checked. An unknown one, such as natives-freebsd, counts as none, and the
    // folder rule then applies. That rule needs a file below binaries/natives/<os>/, and the
    // suffix rule needs a .jar name, so b-x86.zip passes.
    const Case cases[] = {
        // The Windows host of the original tables.
        {"classifier of another OS, padded", "a/b.jar", std::string(" Natives-Linux \t"), OsKind::Windows, "x64", true},
        {"classifier with unicode spaces", "a/b.jar", std::string("\xC2\xA0natives-osx\xE3\x80\x80"), OsKind::Windows,
         "x64", true},
        {"host classifier, arm64 jar", "libraries/x/y-natives-windows-arm64.jar", std::string("natives-windows"),
         OsKind::Windows, "x64", true},
        {"host classifier, x86 jar", "engine-1.0-natives-windows-x86.jar", std::string("natives-windows"),
         OsKind::Windows, "x64", true},
        {"host classifier skips the folder rule", "binaries/natives/linux/libfoo.so", std::string("natives-windows"),
         OsKind::Windows, "x64", false},
        {"unknown classifier falls through", "binaries/natives/linux/libfoo.so", std::string("natives-freebsd"),
         OsKind::Windows, "x64", true},
        {"folder of another OS", "binaries/natives/linux/libfoo.so", none, OsKind::Windows, "x64", true},
        {"folder without a file", "binaries/natives/linux/", none, OsKind::Windows, "x64", false},
        {"folder without slash", "binaries/natives/linux", none, OsKind::Windows, "x64", false},
        {"windows separators, mixed case", "BINARIES\\natives\\MacOS\\libfoo.dylib", none, OsKind::Windows, "x64",
         true},
        {"x64 jar upper case", "a/b-x64.JAR", none, OsKind::Windows, "x64", false},
        {"x86 jar", "a/b-X86.jar", none, OsKind::Windows, "x64", true},
        {"plain jar", "a/b.jar", none, OsKind::Windows, "x64", false},
        {"not a jar", "a/b-x86.zip", none, OsKind::Windows, "x64", false},
        {"OS word in a jar name is no rule", "engine-1.0-natives-linux.jar", none, OsKind::Windows, "x64", false},
        {"whole name is the suffix", "libs/aarch64.jar", none, OsKind::Windows, "x64", true},
        // Linux hosts.
        {"linux: own classifier", "a/b-natives-linux.jar", std::string("natives-linux"), OsKind::Linux, "x64", false},
        {"linux: windows classifier", "a/b-natives-windows.jar", std::string("natives-windows"), OsKind::Linux, "x64",
         true},
        {"linux: macos folder", "binaries/natives/macos/libfoo.dylib", none, OsKind::Linux, "x64", true},
        {"linux: own folder", "binaries/natives/linux/libfoo.so", none, OsKind::Linux, "x64", false},
        {"linux arm64: aarch64 jar", "a/b-natives-linux-aarch64.jar", std::string("natives-linux"), OsKind::Linux,
         "arm64", false},
        {"linux arm64: x86_64 jar", "a/b-natives-linux-x86_64.jar", std::string("natives-linux"), OsKind::Linux,
         "arm64", true},
        // A macOS host.
        {"macos: osx classifier", "a/b.jar", std::string("natives-macos"), OsKind::MacOs, "x64", false},
        {"macos: linux folder", "binaries/natives/linux/x.so", none, OsKind::MacOs, "x64", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host and its architecture come from the row. On arm64 the suffix aarch64 belongs to
        // the host, while x86_64 is foreign.
        EXPECT_EQ(is_foreign_native_path(c.path, c.classifier, c.host, c.arch), c.foreign) << c.path;
    }
}

TEST(PathRules, HostWordsFollowTheInjectedOsName) {
    EXPECT_EQ((HostPlatform{"windows", "x64"}.kind()), OsKind::Windows);
    EXPECT_EQ((HostPlatform{"osx", "x64"}.kind()), OsKind::MacOs);
    // A name that is neither windows nor osx falls back to Linux, as freebsd does here.
    EXPECT_EQ((HostPlatform{"freebsd", "x64"}.kind()), OsKind::Linux);
    // The system is called osx as a name but macos as a folder, so the two words cannot be
    // swapped.
    EXPECT_EQ((HostPlatform{"osx", "x64"}.os_folder()), "macos");
    // Unlike the checks above, this one reads the running machine, so the test passes on a Linux
    // host alone. Either architecture is accepted.
    EXPECT_EQ(host_os_name(), "linux");
    EXPECT_TRUE(host_arch_name() == "x64" || host_arch_name() == "arm64");
    // The running host treats a windows natives jar as foreign.
    EXPECT_TRUE(is_foreign_native("a/b.jar", std::string("natives-windows")));
}

TEST(PathRules, FindsTheStoreRootOnlyBesideTheGamesFolder) {
    const auto base = std::filesystem::temp_directory_path() / "tolvan-store-root-test";
    // The folder has a fixed name, so leftovers of an earlier run must go first; an old store
    // folder would break the first check.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "games" / "t" / "c");
    // Must run before store is created: the right layout is not enough, the folder has to exist as
    // well.
    EXPECT_EQ(store_root_for(base / "games" / "t" / "c"), std::nullopt) << "no store folder yet";
    std::filesystem::create_directories(base / "store");
    EXPECT_EQ(store_root_for(base / "games" / "t" / "c"), base / "store");
    // The store exists by now, so this refusal comes from the parent not being named games. The
    // path t/c on the next line is too short to have such a parent.
    EXPECT_EQ(store_root_for(base / "other" / "t" / "c"), std::nullopt);
    EXPECT_EQ(store_root_for("t/c"), std::nullopt);
    // The temporary stream closes the file at the end of this statement, so it exists for the
    // canonical path below.
    std::ofstream(base / "games" / "t" / "file") << "x";
    // A path that cannot be resolved comes back exactly as given, with its .. still in place,
    // instead of raising an error.
    EXPECT_EQ(canonicalize_or_keep(base / "missing" / ".." / "x"), base / "missing" / ".." / "x");
    EXPECT_EQ(canonicalize_or_keep(base / "games" / "t" / ".." / "t" / "file"), base / "games" / "t" / "file");
    // EXPECT failures do not leave the test, so the cleanup is reached after them too.
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tolvan::runtime::install
