#include <gtest/gtest.h>

#include <string>

#include "runtime/install/asset_index.hpp"

namespace tolvan::install {
namespace {

TEST(AssetIndex, ReadsTheAcceptedForms) {
    struct Case { const char* name; const char* text; std::size_t objects; };
    const Case cases[] = {
        {"empty objects", R"({"objects": {}})", 0},
        {"extra top-level key", R"({"virtual": true, "objects": {"a": {"hash": "ab", "size": 1}}})", 1},
        {"extra object key", R"({"objects": {"a": {"hash": "ab", "size": 1, "x": [1]}}})", 1},
        {"array forms", R"([{"a": ["ab", 1], "b": {"size": 2, "hash": "cd"}}])", 2},
        {"repeated name keeps one", R"({"objects": {"a": {"hash": "ab", "size": 1}, "a": {"hash": "cd", "size": 2}}})", 1},
        {"shared hash, two names", R"({"objects": {"a": {"hash": "ab", "size": 1}, "b": {"hash": "ab", "size": 1}}})", 2},
        {"white space around", " \n\t{\"objects\": {}}\r\n ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = parse_asset_index(c.text);
        ASSERT_TRUE(index.has_value()) << index.error().display();
        EXPECT_EQ(index->objects.size(), c.objects);
    }
    auto repeated = parse_asset_index(R"({"objects": {"a": {"hash": "ab", "size": 1}, "a": {"hash": "cd", "size": 2}}})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->objects.at("a").hash, "cd");
    EXPECT_EQ(repeated->objects.at("a").size, 2u);
}

TEST(AssetIndex, RefusesMalformedIndexes) {
    struct Case { const char* name; const char* text; const char* names; };
    const Case cases[] = {
        {"negative size", R"({"objects": {"a": {"hash": "ab", "size": -1}}})", "expected u64"},
        {"fractional size", R"({"objects": {"a": {"hash": "ab", "size": 1.5}}})", ""},
        {"size as text", R"({"objects": {"a": {"hash": "ab", "size": "1"}}})", ""},
        {"second value", R"({"objects": {}} {"objects": {}})", "trailing characters"},
        {"missing objects", R"({"other": {}})", "missing field `objects`"},
        {"objects twice", R"({"objects": {}, "objects": {}})", "duplicate field `objects`"},
        {"hash twice", R"({"objects": {"a": {"hash": "ab", "hash": "cd", "size": 1}}})", "duplicate field `hash`"},
        {"missing size", R"({"objects": {"a": {"hash": "ab"}}})", "missing field `size`"},
        {"empty array", "[]", "struct AssetIndex with 1 element"},
        {"array too long", R"([{}, 1])", ""},
        {"short object array", R"({"objects": {"a": ["ab"]}})", "struct AssetObject with 2 elements"},
        {"a string", R"("x")", "struct AssetIndex"},
        {"object is a number", R"({"objects": {"a": 5}})", "struct AssetObject"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = parse_asset_index(c.text);
        ASSERT_FALSE(index.has_value());
        EXPECT_TRUE(index.error().is<errors::Json>());
        EXPECT_NE(index.error().display().find(c.names), std::string::npos) << index.error().display();
    }
}

TEST(AssetIndex, WalksNamesInByteOrderAndBuildsObjectPaths) {
    auto index = parse_asset_index(R"({"objects": {"a/x": {"hash": "ab", "size": 1}, "B/y": {"hash": "cd", "size": 1}}})");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->objects.begin()->first, "B/y");
    EXPECT_EQ(asset_object_rel_path("ab"), "ab/ab");
    EXPECT_EQ(asset_object_rel_path("ABcdef"), "AB/ABcdef");
    EXPECT_EQ(asset_object_download_path("assets/objects//", "abcd"), "assets/objects/ab/abcd");
    EXPECT_EQ(asset_objects_dir("/c"), std::filesystem::path("/c/assets/objects"));
    EXPECT_TRUE(is_hex_hash("0aF9"));
    EXPECT_FALSE(is_hex_hash(""));
    EXPECT_FALSE(is_hex_hash("0g"));
}

}  // namespace
}  // namespace tolvan::install
