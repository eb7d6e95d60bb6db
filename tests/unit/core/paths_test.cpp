/*
 * Tests how names are turned into paths below a base folder, which forms are refused and with what
 * message. Tables cover the known forms, then a repeatable pseudo-random run feeds up to 5000
 * short strings of path punctuation to the same join and checks that accepted results stay below
 * the base. The remaining tests cover game folders built from a tenant and a channel, the check on
 * a single path component, and percent-encoding of a segment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"

namespace tolvan {
namespace {

TEST(SafeJoin, RefusalsAndAcceptedForms) {
    struct Case {
        const char* name;
        std::string relative;
        // Holds the joined path or, for a refusal, the error text, so a row checks both the
        // decision and its reason.
        std::string expected;
    };
    // Rows with a NUL give an explicit length, because a string built from a bare literal stops at
    // the first NUL: "..\0x" would arrive as ".." and get the traversal message. The messages
    // quote the input with its own backslashes, and show a NUL as \x00.
    const Case cases[] = {
        {"plain", "mods/a.jar", "/base/mods/a.jar"},
        {"backslash separators", "mods\\a.jar", "/base/mods/a.jar"},
        {"dot segment kept", ".\\mods\\a.jar", "/base/./mods/a.jar"},
        {"empty", "", "safe_join: empty relative path rejected"},
        {"spaces", "  ", "safe_join: empty relative path rejected"},
        {"drive absolute", "C:\\x", "safe_join: drive/UNC prefix rejected in C:\\x"},
        {"drive relative", "C:x", "safe_join: drive/UNC prefix rejected in C:x"},
        {"unc", "\\\\server\\share\\x", "safe_join: drive/UNC prefix rejected in \\\\server\\share\\x"},
        {"posix unc", "//server/x", "safe_join: drive/UNC prefix rejected in //server/x"},
        {"rooted backslash", "\\x", "safe_join: absolute/rooted path rejected in \\x"},
        {"rooted", "/x", "safe_join: absolute/rooted path rejected in /x"},
        {"traversal inside", "a\\..\\b", "safe_join: path traversal '..' rejected in a\\..\\b"},
        {"parent", "..", "safe_join: path traversal '..' rejected in .."},
        {"parent slash", "a/../../etc", "safe_join: path traversal '..' rejected in a/../../etc"},
        {"nul hides a parent", std::string("..\0x", 4), "safe_join: NUL byte rejected in ..\\x00x"},
        {"nul ends a name", std::string("mods/a\0/../../x", 15), "safe_join: NUL byte rejected in mods/a\\x00/../../x"},
        {"nul alone", std::string("\0", 1), "safe_join: NUL byte rejected in \\x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = safe_join("/base", c.relative);
        // The first 15 characters of the error text are a prefix that the table leaves out. A text
        // shorter than that would make substr throw.
        EXPECT_EQ(joined ? joined->string() : error::detail_text(joined.error()).substr(15), c.expected);
    }
}

TEST(SafeJoin, BaseWithParentStepStillAccepts) {
    // The ban on ".." applies to the relative part; the base's own parent step is accepted and
    // stays unresolved in the result.
    auto joined = safe_join("/x/../y", "a");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->string(), "/x/../y/a");
}

// Whatever the base's form, the joined path reads as the operator joins it:
// one separator between the two, none added after one already there.
TEST(SafeJoin, JoinsEveryFormOfBaseAsTheOperatorDoes) {
    struct Case {
        const char* name;
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"absolute", "/base", "/base/mods/a.jar"},
        {"trailing separator", "/base/", "/base/mods/a.jar"},
        {"two trailing separators", "/base//", "/base//mods/a.jar"},
        {"root", "/", "/mods/a.jar"},
        {"relative", "base", "base/mods/a.jar"},
        {"dot", ".", "./mods/a.jar"},
        {"empty", "", "mods/a.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The doubled slash in the relative part shrinks to one, while the one ending the base
        // "/base//" is kept.
        const auto joined = safe_join(c.base, "mods//a.jar");
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->native(), c.expected);
        const fs::path by_operator = fs::path(c.base) / "mods/a.jar";
        EXPECT_EQ(*joined, by_operator);
        // The check on native() compares spelling; this one compares the elements met by
        // iteration, so right text with a wrong split into components still fails.
        EXPECT_EQ(std::vector<fs::path>(joined->begin(), joined->end()),
                  std::vector<fs::path>(by_operator.begin(), by_operator.end()));
    }
}

TEST(SafeJoin, HostileInputsNeverEscape) {
    // A fixed seed gives the same strings on each run, so a failure can be repeated.
    std::uint32_t seed = 7;
    // The length of 8 takes in the NUL at the end, which the literal alone would lose.
    const std::string alphabet("./\\:aC \0", 8);
    for (int k = 0; k < 5000; ++k) {
        std::string s;
        // n is fixed before the body changes the seed. Lengths run from 0 to 11; the first seed,
        // 7, gives 7 characters.
        for (int j = 0, n = static_cast<int>(seed % 12); j < n; ++j) {
            seed = seed * 1664525u + 1013904223u;
            s += alphabet[(seed >> 16) % alphabet.size()];
        }
        // Without this extra step a seed divisible by 12 would give an empty string, leave the
        // seed as it was, and repeat that string for all remaining rounds.
        seed = seed * 1664525u + 1013904223u;
        if (auto joined = safe_join("/base", s)) {
            const auto norm = normalize_lexically(*joined).string();
            // The slash in "/base/" matters: a bare "/base" prefix would also accept a sibling
            // such as "/basement".
            EXPECT_TRUE(norm == "/base" || norm.rfind("/base/", 0) == 0) << s << " -> " << norm;
            EXPECT_EQ(joined->string().find('\0'), std::string::npos) << norm;
        }
    }
}

TEST(GameDir, JoinsThroughTheGuard) {
    ContentRoot root("/data");
    EXPECT_EQ(game_dir(root, "vellmoor", "stable")->string(), "/data/games/vellmoor/stable");
    // The override takes the place of /data as a whole; the part from games downwards stays the
    // same.
    root.set_override(fs::path("/mnt/big"));
    EXPECT_EQ(game_dir(root, "vellmoor", "stable")->string(), "/mnt/big/games/vellmoor/stable");
    struct Case {
        const char* name;
        std::string tenant;
        std::string channel;
    };
    // "a/b" would pass as a relative path, so its refusal shows that a tenant must be one
    // component.
    const Case refused[] = {
        {"channel parent", "vellmoor", ".."},
        {"nested tenant", "a/b", "stable"},
        {"tenant parent hidden by NUL", std::string("..\0", 3), "stable"},
        {"channel with NUL", "vellmoor", std::string("stable\0x", 8)},
        {"tenant with a drive", "c:", "stable"},
        {"empty channel", "vellmoor", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(game_dir(root, c.tenant, c.channel));
    }
}

TEST(CheckComponent, PlainNamesOnly) {
    for (const char* good : {"vellmoor", "stable", "beta-2", "a.b"})
        EXPECT_TRUE(check_component("canal", good)) << good;
    for (const std::string& bad :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
          std::string("c:"), std::string("a\nb"), std::string("..\0", 3), std::string("\0", 1)})
        EXPECT_FALSE(check_component("canal", bad)) << log::escape_control(bad);
    struct Case {
        std::string value;
        const char* encoded;
    };
    // Dots stay as they are in "s-1_a.b~" but are encoded when they make up the whole segment.
    // Encoding works byte by byte, so é, two bytes in UTF-8, gives %C3%A9, and an existing percent
    // sign becomes %25.
    const Case cases[] = {
        {"a b/é", "a%20b%2F%C3%A9"},
        {"s-1_a.b~", "s-1_a.b~"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"..%2F", "..%252F"},
        {"?#&=", "%3F%23%26%3D"},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.value), c.encoded) << log::escape_control(c.value);
}

}  // namespace
}  // namespace tolvan
