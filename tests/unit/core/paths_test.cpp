#include <gtest/gtest.h>

#include "core/paths.hpp"

namespace tolvan {
namespace {

TEST(SafeJoin, RefusalsAndAcceptedForms) {
    struct Case { const char* name; const char* relative; const char* expected; };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = safe_join("/base", c.relative);
        EXPECT_EQ(joined ? joined->string() : error::detail_text(joined.error()).substr(15), c.expected);
    }
}

TEST(SafeJoin, BaseWithParentStepStillAccepts) {
    auto joined = safe_join("/x/../y", "a");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->string(), "/x/../y/a");
}

TEST(SafeJoin, HostileInputsNeverEscape) {
    std::uint32_t seed = 7;
    const char alphabet[] = "./\\:aC ";
    for (int k = 0; k < 5000; ++k) {
        std::string s;
        for (int j = 0, n = static_cast<int>(seed % 12); j < n; ++j) {
            seed = seed * 1664525u + 1013904223u;
            s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
        }
        seed = seed * 1664525u + 1013904223u;
        if (auto joined = safe_join("/base", s)) {
            const auto norm = normalize_lexically(*joined).string();
            EXPECT_TRUE(norm == "/base" || norm.rfind("/base/", 0) == 0) << s << " -> " << norm;
        }
    }
}

TEST(GameDir, JoinsThroughTheGuard) {
    ContentRoot root("/data");
    EXPECT_EQ(game_dir(root, "vellmoor", "stable")->string(), "/data/games/vellmoor/stable");
    root.set_override(fs::path("/mnt/big"));
    EXPECT_EQ(game_dir(root, "vellmoor", "stable")->string(), "/mnt/big/games/vellmoor/stable");
    EXPECT_FALSE(game_dir(root, "vellmoor", ".."));
}

TEST(CheckComponent, PlainNamesOnly) {
    for (const char* good : {"vellmoor", "stable", "beta-2", "a.b"}) EXPECT_TRUE(check_component("canal", good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "a\nb"})
        EXPECT_FALSE(check_component("canal", bad)) << bad;
    EXPECT_EQ(encode_path_segment("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace tolvan
