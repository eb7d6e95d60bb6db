/*
 * Checks how the text of an asset index is parsed into a map from names to hash and size, and how
 * object paths are built from a hash. Two tables pin which JSON forms are accepted and what the
 * error says for refused ones. The parser has a plain reader and a tree reader that must agree, so
 * a third test feeds the same content to both, whole, cut short and changed in one place. The
 * helper that forces the tree reader adds an ignored member, which leaves the content the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/install/asset_index.hpp"

namespace tolvan::runtime::install {
namespace {

TEST(AssetIndex, ReadsTheAcceptedForms) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t objects;
    };
    const Case cases[] = {
        {"empty objects", R"({"objects": {}})", 0},
        {"extra top-level key", R"({"virtual": true, "objects": {"a": {"hash": "ab", "size": 1}}})", 1},
        {"extra object key", R"({"objects": {"a": {"hash": "ab", "size": 1, "x": [1]}}})", 1},
        {"array forms", R"([{"a": ["ab", 1], "b": {"size": 2, "hash": "cd"}}])", 2},
        {"repeated name keeps one", R"({"objects": {"a": {"hash": "ab", "size": 1}, "a": {"hash": "cd", "size": 2}}})",
         1},
        {"shared hash, two names", R"({"objects": {"a": {"hash": "ab", "size": 1}, "b": {"hash": "ab", "size": 1}}})",
         2},
        {"white space around", " \n\t{\"objects\": {}}\r\n ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = parse_asset_index(c.text);
        ASSERT_TRUE(index.has_value()) << index.error().display();
        EXPECT_EQ(index->objects.size(), c.objects);
    }
    // The count of 1 above would hold whichever member was kept. This shows that the later one
    // wins with both its fields: "cd" and 2, not "ab" and 1.
    auto repeated =
        parse_asset_index(R"({"objects": {"a": {"hash": "ab", "size": 1}, "a": {"hash": "cd", "size": 2}}})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->objects.at("a").hash, "cd");
    EXPECT_EQ(repeated->objects.at("a").size, 2u);
}

TEST(AssetIndex, RefusesMalformedIndexes) {
    struct Case {
        const char* name;
        const char* text;
        const char* names;
    };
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
    // The whole text where one field's record is given as an empty array.
    const auto empty = parse_asset_index("[]");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(),
              "json: invalid length 0, expected struct AssetIndex with 1 element at line 1 column 2");
}

// The same index with a member the plain reader does not take, so that the
// tree reader reads it (it ignores that member).
std::string through_the_tree(const std::string& text) {
    const auto brace = text.find_first_not_of(" \t\r\n");
    // Text that does not start an object has no place for a member and goes back unchanged, so
    // both readings then get the same input. The npos test comes first because indexing with it
    // would be out of range.
    if (brace == std::string::npos || text[brace] != '{') return text;
    std::string tree = text;
    // {"objects":{}} becomes {"read-by-the-tree": 0, "objects":{}}. Inserting right after the
    // brace keeps the rest byte for byte, damage included.
    tree.insert(brace + 1, "\"read-by-the-tree\": 0, ");
    return tree;
}

void expect_both_readings_agree(const std::string& text, bool reads) {
    const auto plain = parse_asset_index(text);
    const auto tree = parse_asset_index(through_the_tree(text));
    ASSERT_EQ(tree.has_value(), reads) << (tree ? "" : tree.error().display());
    ASSERT_EQ(plain.has_value(), reads);
    if (!reads) {
        EXPECT_TRUE(plain.error().is<errors::Json>());
        return;
    }
    // Equal sizes, with each name of one map found in the other, prove that the two maps have the
    // same names.
    ASSERT_EQ(plain->objects.size(), tree->objects.size());
    for (const auto& [name, object] : tree->objects) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(plain->objects.contains(name));
        EXPECT_EQ(plain->objects.at(name).hash, object.hash);
        EXPECT_EQ(plain->objects.at(name).size, object.size);
    }
}

TEST(AssetIndex, ThePlainFormReadsAsTheTreeReaderHasItAndEveryDamageFails) {
    // Four members with one name repeated, which leaves 3. Spacing, member order and line ends
    // vary between them, and the first size is 2^64 - 1, the largest that fits.
    const std::string base =
        "{\"objects\":{\"icons/a.png\":{\"hash\":\"ab12\",\"size\":18446744073709551615},\n"
        "  \"lang/b.json\" : { \"size\" : 0 , \"hash\" : \"\" } ,\"\":{\"hash\":\"cd\",\"size\":7},\r\n"
        "\t\"icons/a.png\":{\"hash\":\"ef\",\"size\":3}}}\n";
    expect_both_readings_agree(base, true);
    const auto read = parse_asset_index(base);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->objects.size(), 3u);
    EXPECT_EQ(read->objects.at("icons/a.png").hash, "ef");  // the last of a repeated name
    EXPECT_EQ(read->objects.at("lang/b.json").size, 0u);
    // Stops one short of the cut that would drop just the final line break, since that text is
    // still a whole index and would read. The longest cut text lacks the last brace.
    for (std::size_t cut = 0; cut + 1 < base.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_both_readings_agree(base.substr(0, cut), false);
    }

    struct Case {
        const char* name;
        // The first match in the base text is replaced. "size":7 occurs once there, in the third
        // member, so those rows leave the other sizes alone.
        std::string from;
        std::string to;
        bool reads;
    };
    const Case cases[] = {
        {"size beyond 64 bits", "18446744073709551615", "18446744073709551616", false},
        {"size negative", "\"size\":7", "\"size\":-7", false},
        {"size as a fraction", "\"size\":7", "\"size\":7.0", false},
        {"size with an exponent", "\"size\":7", "\"size\":7e0", false},
        {"size with a leading zero", "\"size\":7", "\"size\":07", false},
        {"size as a string", "\"size\":7", "\"size\":\"7\"", false},
        {"size missing", ",\"size\":7", "", false},
        {"size repeated", "\"size\":7", "\"size\":7,\"size\":7", false},
        {"hash repeated", "\"hash\":\"cd\"", "\"hash\":\"cd\",\"hash\":\"cd\"", false},
        {"hash as a number", "\"hash\":\"cd\"", "\"hash\":12", false},
        {"hash escaped", "\"hash\":\"cd\"", "\"hash\":\"c\\u0064\"", true},
        {"name escaped", "\"lang/b.json\"", "\"lang\\/b.json\"", true},
        {"name beyond ASCII", "\"lang/b.json\"", "\"lang/\xc3\xa9.json\"", true},
        {"name with invalid UTF-8", "\"lang/b.json\"", "\"lang/\xff.json\"", false},
        {"name with a control byte", "\"lang/b.json\"", "\"lang/\tb.json\"", false},
        {"an unknown member in an object", "\"size\":7", "\"size\":7,\"x\":[1]", true},
        {"an object as an array", "{\"hash\":\"cd\",\"size\":7}", "[\"cd\",7]", true},
        {"an object as null", "{\"hash\":\"cd\",\"size\":7}", "null", false},
        {"objects as an array", "{\"objects\":{", "{\"objects\":[", false},
        {"a trailing comma", "\"size\":3}}}", "\"size\":3},}}", false},
        {"text after the end", "\"size\":3}}}", "\"size\":3}}}}", false},
        {"another member before the objects", "{\"objects\"", "{\"virtual\":true,\"objects\"", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string text = base;
        const auto at = text.find(k.from);
        // Without this, an edit to the base could leave a row with nothing to replace, and a row
        // that expects success would pass on unchanged text.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, k.from.size(), k.to);
        expect_both_readings_agree(text, k.reads);
    }
}

TEST(AssetIndex, WalksNamesInByteOrderAndBuildsObjectPaths) {
    auto index =
        parse_asset_index(R"({"objects": {"a/x": {"hash": "ab", "size": 1}, "B/y": {"hash": "cd", "size": 1}}})");
    ASSERT_TRUE(index.has_value());
    // 'B' is 0x42 and 'a' is 0x61, so B/y comes first although the text lists it second.
    EXPECT_EQ(index->objects.begin()->first, "B/y");
    EXPECT_EQ(asset_object_rel_path("ab"), "ab/ab");
    // The folder is the first two characters of the hash, with their case kept.
    EXPECT_EQ(asset_object_rel_path("ABcdef"), "AB/ABcdef");
    EXPECT_EQ(asset_object_download_path("assets/objects//", "abcd"), "assets/objects/ab/abcd");
    EXPECT_EQ(asset_objects_dir("/c"), std::filesystem::path("/c/assets/objects"));
    EXPECT_TRUE(is_hex_hash("0aF9"));
    EXPECT_FALSE(is_hex_hash(""));
    EXPECT_FALSE(is_hex_hash("0g"));
}

}  // namespace
}  // namespace tolvan::runtime::install
