/*
 * Checks the edits made to two settings files before launch: the window size in options.txt and
 * the environment line in vlcore.cfg. Pure functions take the current text and return either the
 * new text or nothing when no write is needed; the patch functions around them do the reading and
 * writing. The two differ on a missing file: options.txt is created, vlcore.cfg is not. Inode
 * numbers show whether a file was replaced or left untouched.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "runtime/launch/options_patch.hpp"
#include "support/files/files.hpp"
#include "support/launch_fixtures/captures.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::read_file;

using testing::LogCapture;
using testing::TempDir;

// The structure starts zeroed, so a path that cannot be examined gives 0.
ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

TEST(FindIntSetting, FirstLineWithAValidInteger) {
    struct Case {
        const char* name;
        const char* text;
        std::int64_t expected;
    };
    // A line whose value is no valid integer is passed over and the search goes on, as with "abc"
    // followed by 900. The result is 0 when no line qualifies, so a missing setting and one that
    // overflows look the same to the caller.
    const Case cases[] = {
        {"plain", "overrideWidth:854\n", 854},
        {"indented with CR", "  \toverrideWidth: 900 \r\n", 900},
        {"not a number then a number", "overrideWidth:abc\noverrideWidth:900\n", 900},
        {"lone sign skipped", "overrideWidth:-\noverrideWidth:+12\n", 12},
        {"overflow skipped", "overrideWidth:99999999999999999999\n", 0},
        {"negative", "overrideWidth:-5", -5},
        {"missing", "fullscreen:true\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_int_setting(split_lines(c.text), "overrideWidth:"), c.expected);
    }
}

TEST(PatchedOptions, WindowSizeRules) {
    struct Case {
        const char* name;
        const char* current;
        std::optional<std::string> expected;
    };
    // An empty optional means the text can stay as it is. A width without a height is not enough,
    // so the size is written again. In the last case both width lines are replaced where they
    // stand, indentation and CR are lost, the unrelated key is kept, and the final newline is
    // added.
    const Case cases[] = {
        {"missing file", "", "overrideWidth:1280\noverrideHeight:720\nfullscreen:false\n"},
        {"playable size kept", "overrideWidth:1280\noverrideHeight:720\nfullscreen:true\n", std::nullopt},
        {"only width persisted", "overrideWidth:1280\n", "overrideWidth:1280\noverrideHeight:720\nfullscreen:false\n"},
        {"too small replaced, every line",
         "  overrideWidth:100\r\nkey:v\r\noverrideHeight:50\noverrideWidth:7\nfullscreen:true",
         "overrideWidth:1280\nkey:v\noverrideHeight:720\noverrideWidth:1280\nfullscreen:false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(patched_options(c.current, 1280, 720), c.expected);
    }
}

TEST(PatchWindowSize, CreatesTheFileAndLogsNoWarningForAMissingOne) {
    TempDir dir;
    LogCapture logs;
    patch_window_size(dir.path(), 1024, 768);
    EXPECT_EQ(read_file(dir.path() / "options.txt"), "overrideWidth:1024\noverrideHeight:768\nfullscreen:false\n");
    // A file that does not exist yet holds no bad size, so the warning about an unplayable one
    // must not appear.
    EXPECT_EQ(logs.count("options.txt: taille de fenetre persistee injouable, remplacee par le defaut"), 0u);
    EXPECT_EQ(logs.count("options.txt: setting overrideWidth/Height + fullscreen:false (MC 1.6.4 window-size fix)"),
              1u);
}

TEST(PatchWindowSize, ReplacesTheFileAtomicallyAndLeavesAnUnreadableOneAlone) {
    TempDir dir;
    const auto file = dir.path() / "options.txt";
    // The width line is replaced in place, the language line stays, and the missing height and
    // fullscreen lines are added at the end.
    std::ofstream(file) << "overrideWidth:10\nlang:fr_fr\n";
    const auto before = inode(file);
    patch_window_size(dir.path(), 1280, 720);
    EXPECT_EQ(read_file(file), "overrideWidth:1280\nlang:fr_fr\noverrideHeight:720\nfullscreen:false\n");
    // A rename, not a rewrite in place: the old inode is gone.
    EXPECT_NE(inode(file), before);
    // The temporary file carries the process id in its name and must be gone once the rename is
    // done.
    EXPECT_FALSE(fs::exists(dir.path() / (".options.txt.tolvan-tmp-" + std::to_string(::getpid()))));

    TempDir other;
    // A folder in place of the file makes the read fail for a reason other than absence. The patch
    // must then stop, since treating it as empty would replace settings it could not read.
    fs::create_directory(other.path() / "options.txt");
    LogCapture logs;
    patch_window_size(other.path(), 1280, 720);
    EXPECT_TRUE(fs::is_directory(other.path() / "options.txt"));
    EXPECT_EQ(logs.count("options.txt: lecture échouée (I/O) — patch window-size annulé, fichier laissé intact"), 1u);
}

TEST(EnvironmentForBranch, BetaOrProd) {
    // Surrounding blanks and letter case are ignored, but the whole word has to match: "beta2"
    // gives prod, as does an empty branch.
    EXPECT_EQ(environment_for_branch(" BeTa \n"), "beta");
    EXPECT_EQ(environment_for_branch("stable"), "prod");
    EXPECT_EQ(environment_for_branch(""), "prod");
    EXPECT_EQ(environment_for_branch("beta2"), "prod");
}

TEST(PatchedEnvironment, EnvironmentLines) {
    struct Case {
        const char* name;
        const char* current;
        bool found;
        std::optional<std::string> expected;
    };
    // Two answers are needed because an empty result has two causes: the line is already right
    // (found is true) or there is no such line (found is false). A rewrite turns CRLF into LF for
    // the whole text, while an aligned file keeps its CRLF. A last line without a newline stays
    // that way, unlike in options.txt.
    const Case cases[] = {
        {"indented with spaces around =", "general {\n    S:environment = prod\n}\n", true,
         "general {\n    S:environment=beta\n}\n"},
        {"already aligned", "S:environment=beta\n", true, std::nullopt},
        {"other letters before =", "S:environmentX=prod\n", false, std::nullopt},
        {"no key", "B:enabled=true\n", false, std::nullopt},
        {"CRLF file rewritten with LF", "a\r\nS:environment=prod\r\nb", true, "a\nS:environment=beta\nb"},
        {"CRLF file aligned keeps CRLF", "S:environment=beta\r\n", true, std::nullopt},
        {"every line replaced", "S:environment=prod\nS:environment=beta\n", true,
         "S:environment=beta\nS:environment=beta\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool found = false;
        EXPECT_EQ(patched_environment(c.current, "beta", found), c.expected);
        EXPECT_EQ(found, c.found);
    }
}

TEST(PatchEnvironment, NeverCreatesAndLeavesAnAlignedFileUntouched) {
    TempDir dir;
    // With no file there is nothing to align, and the call must not create one.
    patch_environment(dir.path(), "beta");
    EXPECT_FALSE(fs::exists(dir.path() / "vlcore.cfg"));

    const auto file = dir.path() / "vlcore.cfg";
    std::ofstream(file) << "S:environment=prod\n";
    const auto before = inode(file);
    LogCapture logs;
    patch_environment(dir.path(), "stable");
    // "stable" maps to prod, which the file already holds. The unchanged inode shows that no new
    // file was renamed over it.
    EXPECT_EQ(inode(file), before);
    EXPECT_EQ(logs.count("vlcore.cfg: S:environment already aligned with channel — no write"), 1u);

    // The branch name is normalised first, so "Beta" is written to the file as "beta".
    patch_environment(dir.path(), "Beta");
    EXPECT_EQ(read_file(file), "S:environment=beta\n");
    EXPECT_EQ(logs.count("vlcore.cfg: forced S:environment to match build channel"), 1u);
}

}  // namespace
}  // namespace tolvan::runtime::launch
