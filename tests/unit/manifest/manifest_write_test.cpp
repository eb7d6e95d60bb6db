/*
 * Checks how a VersionManifest is written back to JSON and how two manifests are compared. Text is
 * read into a manifest, which then goes either to to_json_text for an exact text or to
 * to_json_value for comparison by values_equal. Reading and writing put the input into one
 * standard form, so member order, unknown members and empty delta lists do not count as
 * differences. The last test applies the same round trip to builds made by the fixtures.
 */
#include <gtest/gtest.h>

#include "fixtures/build.hpp"
#include "manifest/manifest.hpp"

namespace tolvan::manifest {
namespace {

// Supplies the five required members with short values; rest is added after a comma, or left out
// when empty so that no stray comma appears.
std::string with_head(const std::string& rest) {
    std::string head = R"({"schema_version":1,"game":"g","version":"1","branch":"b","released_at":"t")";
    return head + (rest.empty() ? "" : "," + rest) + "}";
}

// On failure this records the error and returns a default manifest, so the calling test goes on to
// its comparisons without dereferencing an empty result.
VersionManifest read(const std::string& text) {
    auto m = VersionManifest::deserialize(text);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : VersionManifest{};
}

TEST(ManifestJson, GoldenTextForm) {
    // The input is untidy on purpose: type stands for kind, members are out of order, one offer
    // has an unknown member, and client_jar has an empty deltas list.
    const auto m = read(with_head(
        R"("runtime":{"type":"jvm-classic"},"jvm_args_by_platform":{"linux":["-Xss1M"]},)"
        R"("client_jar":{"path":"client.jar","sha256":"aa","deltas":[]},)"
        R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"z":1,"a":{"y":true,"b":1.5},"m":[{"k":null,"c":-3}]},)"
        R"("deltas":[{"url":"p","from":"f","algo":"zstd-patch-from/v1","sha256":"s","size":9,"extra":1}]}],)"
        R"("mods":[{"side":"client","id":"m","name":"M","path":"mods/m.jar","sha256":"cc","signature":"ed25519:x","required":false}],)"
        R"("size_total":7)"));
    // Members come out in a fixed order, with absent ones written as null or []. Deltas are the
    // exception: an empty list is left out, as client_jar shows. Inside rules, object members are
    // sorted by name, so z, a, m becomes a, m, z, while array order and number types are kept.
    const std::string golden =
        R"({"schema_version":1,"game":"g","version":"1","branch":"b","released_at":"t",)"
        R"("runtime":{"kind":"jvm-classic","java":null},"display":null,"main_class":null,"jvm_args":[],)"
        R"("jvm_args_by_platform":{"linux":["-Xss1M"]},"game_args":[],"assets":null,)"
        R"("client_jar":{"path":"client.jar","sha256":"aa","size":null},)"
        R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"natives":null,)"
        R"("rules":{"a":{"b":1.5,"y":true},"m":[{"c":-3,"k":null}],"z":1},)"
        R"("deltas":[{"from":"f","algo":"zstd-patch-from/v1","url":"p","sha256":"s","size":9}]}],)"
        R"("mods":[{"id":"m","name":"M","path":"mods/m.jar","sha256":"cc","signature":"ed25519:x","required":false,"side":"client"}],)"
        R"("deletions":[],"seeds":[],"size_total":7,"signature":null})";
    const auto text = m.to_json_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, golden);
    // The text form reads back to the same build.
    EXPECT_TRUE(values_equal(read(*text).to_json_value(), m.to_json_value()));
}

TEST(ManifestJson, JavaRequirementWritten) {
    // The input puts vendor before major and leaves out size and strip_prefix, so the expected
    // text shows both the fixed order and the nulls. An empty display object is written with a
    // null engine_label, unlike an absent display, which is written as null.
    const auto m = read(
        with_head(R"("runtime":{"kind":"jvm-classic","java":{"vendor":"temurin","major":17,"min_version":"17.0.1",)"
                  R"("sources":{"linux-x64":{"url":"u","sha256":"s","archive_format":"tar.gz"}}}},"display":{})"));
    const auto text = m.to_json_text();
    ASSERT_TRUE(text);
    // Looks for one stretch of the output, so the members around it can change without breaking
    // this test; the full layout is pinned by the golden text.
    EXPECT_NE(
        text->find(
            R"("runtime":{"kind":"jvm-classic","java":{"major":17,"vendor":"temurin","min_version":"17.0.1",)"
            R"("sources":{"linux-x64":{"url":"u","sha256":"s","size":null,"strip_prefix":null,"archive_format":"tar.gz"}}}},)"
            R"("display":{"engine_label":null},)"),
        std::string::npos)
        << *text;
}

TEST(ManifestJson, ValueFormEquality) {
    // The false cases below repeat this text with one value changed, so a wrong result points
    // straight at the member that was not compared.
    const std::string base = with_head(
        R"("jvm_args":["-a","-b"],"client_jar":{"path":"c.jar","sha256":"aa"},)"
        R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"a":1,"b":[1,2]}}],)"
        R"("mods":[{"id":"m","name":"M","path":"p","sha256":"cc","signature":"s","required":true,"side":"c"}])");
    struct Case {
        const char* name;
        std::string other;
        bool equal;
    };
    // The reordered case spells out its own required members because with_head would always put
    // them first. In the last case rules has 1.0 in place of 1, and that alone must make the
    // manifests unequal.
    const Case cases[] = {
        {"members reordered everywhere",
         R"({"mods":[{"side":"c","required":true,"signature":"s","sha256":"cc","path":"p","name":"M","id":"m"}],)"
         R"("libraries":[{"rules":{"b":[1,2],"a":1},"size":2,"sha256":"bb","path":"l.jar"}],)"
         R"("client_jar":{"sha256":"aa","path":"c.jar"},"jvm_args":["-a","-b"],)"
         R"("released_at":"t","branch":"b","version":"1","game":"g","schema_version":1})",
         true},
        {"empty deltas written as []",
         with_head(
             R"("jvm_args":["-a","-b"],"client_jar":{"path":"c.jar","sha256":"aa","deltas":[]},)"
             R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"a":1,"b":[1,2]},"deltas":[]}],)"
             R"("mods":[{"id":"m","name":"M","path":"p","sha256":"cc","signature":"s","required":true,"side":"c","deltas":[]}])"),
         true},
        {"client jar digest differs",
         with_head(
             R"("jvm_args":["-a","-b"],"client_jar":{"path":"c.jar","sha256":"ab"},)"
             R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"a":1,"b":[1,2]}}],)"
             R"("mods":[{"id":"m","name":"M","path":"p","sha256":"cc","signature":"s","required":true,"side":"c"}])"),
         false},
        {"mod required differs",
         with_head(
             R"("jvm_args":["-a","-b"],"client_jar":{"path":"c.jar","sha256":"aa"},)"
             R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"a":1,"b":[1,2]}}],)"
             R"("mods":[{"id":"m","name":"M","path":"p","sha256":"cc","signature":"s","required":false,"side":"c"}])"),
         false},
        {"one jvm argument differs",
         with_head(
             R"("jvm_args":["-a","-c"],"client_jar":{"path":"c.jar","sha256":"aa"},)"
             R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"a":1,"b":[1,2]}}],)"
             R"("mods":[{"id":"m","name":"M","path":"p","sha256":"cc","signature":"s","required":true,"side":"c"}])"),
         false},
        {"integer in rules became a float",
         with_head(
             R"("jvm_args":["-a","-b"],"client_jar":{"path":"c.jar","sha256":"aa"},)"
             R"("libraries":[{"path":"l.jar","sha256":"bb","size":2,"rules":{"a":1.0,"b":[1,2]}}],)"
             R"("mods":[{"id":"m","name":"M","path":"p","sha256":"cc","signature":"s","required":true,"side":"c"}])"),
         false},
    };
    // The base is converted once and compared with each case; both sides pass through the reader,
    // so what is compared is the standard form and not the raw text.
    const auto a = read(base).to_json_value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(values_equal(a, read(c.other).to_json_value()), c.equal);
    }
}

// Pins a comparison stricter than the == of nlohmann::json, which treats 1 and 1.0 as equal.
TEST(ManifestJson, TypeStrictEquality) {
    using J = nlohmann::json;
    struct Case {
        const char* name;
        J a;
        J b;
        bool equal;
    };
    // Signed and unsigned storage do not matter when the value is the same, so the two fives are
    // equal. But -1 and 18446744073709551615 share one 64-bit pattern, and a plain cast between
    // the types would wrongly make them equal.
    const Case cases[] = {
        {"integer and float", J(1), J(1.0), false},
        {"signed and unsigned of one value", J(std::int64_t{5}), J(std::uint64_t{5}), true},
        {"negative and large unsigned", J(std::int64_t{-1}), J(std::uint64_t{18446744073709551615ull}), false},
        {"floats", J(1.5), J(1.5), true},
        {"null and false", J(nullptr), J(false), false},
        {"arrays differ in length", J::array({1}), J::array({1, 1}), false},
        {"object missing a member", J{{"a", 1}}, J{{"b", 1}}, false},
        {"nested float vs int", J{{"a", J::array({1})}}, J{{"a", J::array({1.0})}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(values_equal(c.a, c.b), c.equal);
        // Swapping the arguments checks that the answer does not depend on which side holds the
        // float, the unsigned number or the longer array.
        EXPECT_EQ(values_equal(c.b, c.a), c.equal);
    }
}

TEST(ManifestJson, GeneratedBuildsReadBackAndAreStable) {
    // Two separate calls with the same arguments, so that a random or time-based value in the
    // generator would show up as different bytes.
    const auto a = fixtures::demo_game_build("vellmoor", "stable", "1.0.0", "jar bytes");
    const auto b = fixtures::demo_game_build("vellmoor", "stable", "1.0.0", "jar bytes");
    EXPECT_EQ(a.manifest_bytes, b.manifest_bytes) << "fixed seeds give the same bytes";
    const auto read_back = VersionManifest::deserialize(a.manifest_bytes);
    ASSERT_TRUE(read_back) << read_back.error().display();
    EXPECT_TRUE(values_equal(read_back->to_json_value(), a.manifest.to_json_value()));
    // The total counts every file the build lays out: the jar, the library,
    // the asset index and its objects.
    std::uint64_t assets = a.files.at(read_back->assets->index_path).size();
    // The index was counted when the sum was started; this adds the objects. The "/" added to the
    // base path keeps out files whose path merely begins with the same letters.
    for (const auto& [path, bytes] : a.files)
        if (path.starts_with(read_back->assets->objects_base_path + "/")) assets += bytes.size();
    // The 9 is the length of "jar bytes", the jar content passed in above, and 2048 is the size of
    // the library.
    EXPECT_EQ(read_back->size_total, 9u + 2048u + assets);
    EXPECT_EQ(a.files.count(read_back->assets->index_path), 1u);
}

}  // namespace
}  // namespace tolvan::manifest
