/*
 * Checks how JSON text is read into VersionManifest and BranchLatest. Tables of cases drive the
 * readers: one pins exact error texts with their positions, another runs a check on each accepted
 * manifest, and a third covers the reply shapes of BranchLatest. The manifest cases mostly pass
 * through with_head, which supplies the required members, so the columns in the expected errors
 * depend on the exact length of its text.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.hpp"

namespace tolvan::manifest {
namespace {

// The five required members, to which each case adds its own.
std::string with_head(const std::string& rest) {
    // This text is 110 characters long. With a comma added, the case's own members start at column
    // 112; with an empty rest the closing brace is column 111. Changing a value here shifts the
    // expected columns of the cases built on it.
    std::string head =
        R"({"schema_version":1,"game":"vellmoor","version":"1.0.0","branch":"stable","released_at":"2026-01-01T00:00:00Z")";
    return head + (rest.empty() ? "" : "," + rest) + "}";
}

// Reduces a result to one comparable string. A document that is wrongly accepted gives "<read>",
// which matches no expected error, so the case fails with a readable difference.
std::string error_text(const Result<VersionManifest>& r) {
    if (r) return "<read>";
    // The pointer is null for an error of another kind. EXPECT_NE records that and carries on, so
    // the return below still needs its own null check.
    const auto* json = r.error().as<errors::Json>();
    EXPECT_NE(json, nullptr) << r.error().kind();
    return json ? json->text : r.error().display();
}

// Pins message and position together. Wrong types and bad numbers are reported at the end of the
// offending value, a missing member at the closing brace of its object, and a duplicate at the end
// of the repeated name, before its value is read.
TEST(VersionManifestRead, ErrorTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // For the empty runtime, 111 characters come before the member and "runtime":{} adds 12,
    // giving column 123. Type errors surface while members are read and missing ones only at the
    // closing brace, which is why a bad size_total wins over the absent schema_version. A u32 ends
    // at 4294967295, so 4294967296 is an invalid value, as is -1, whereas 8.5 is an invalid type.
    // A byte-order mark is not skipped and fails at column 1.
    const Case cases[] = {
        {"first missing in table order", R"({"game":"g"})", "missing field `schema_version` at line 1 column 12"},
        {"missing after schema_version", R"({"schema_version":1,"version":"v"})",
         "missing field `game` at line 1 column 34"},
        {"duplicate with equal values", R"({"schema_version":1,"game":"a","game":"a"})",
         "duplicate field `game` at line 1 column 37"},
        {"string for an integer", R"({"schema_version":"1"})",
         "invalid type: string \"1\", expected u32 at line 1 column 21"},
        {"wrong type wins over missing member", R"({"size_total":"x"})",
         "invalid type: string \"x\", expected u64 at line 1 column 17"},
        {"runtime with kind and type", with_head(R"("runtime":{"kind":"jvm-classic","type":"jvm-classic"})"),
         "duplicate field `kind` at line 1 column 149"},
        {"empty runtime", with_head(R"("runtime":{})"), "missing field `kind` at line 1 column 123"},
        {"null runtime", with_head(R"("runtime":null)"),
         "invalid type: null, expected struct ManifestRuntime at line 1 column 125"},
        {"java with major only", with_head(R"("runtime":{"kind":"jvm-classic","java":{"major":8}})"),
         "missing field `vendor` at line 1 column 161"},
        {"negative major", with_head(R"("runtime":{"kind":"jvm-classic","java":{"major":-1}})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 161"},
        {"major of 2^32", with_head(R"("runtime":{"kind":"jvm-classic","java":{"major":4294967296}})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 169"},
        {"fractional major", with_head(R"("runtime":{"kind":"jvm-classic","java":{"major":8.5}})"),
         "invalid type: floating point `8.5`, expected u32 at line 1 column 162"},
        {"source without sha256",
         with_head(
             R"("runtime":{"kind":"jvm-classic","java":{"major":8,"vendor":"temurin","min_version":"8.0.0","sources":{"linux-x64":{"url":"u"}}}})"),
         "missing field `sha256` at line 1 column 236"},
        {"null jvm_args", with_head(R"("jvm_args":null)"),
         "invalid type: null, expected a sequence at line 1 column 126"},
        {"null libraries", with_head(R"("libraries":null)"),
         "invalid type: null, expected a sequence at line 1 column 127"},
        {"null size_total", with_head(R"("size_total":null)"), "invalid type: null, expected u64 at line 1 column 128"},
        {"client_jar as a number", with_head(R"("client_jar":5)"),
         "invalid type: integer `5`, expected struct FileRef at line 1 column 125"},
        {"library without size", with_head(R"("libraries":[{"path":"libs/a.jar","sha256":"aa"}])"),
         "missing field `size` at line 1 column 159"},
        {"null library element", with_head(R"("libraries":[null])"),
         "invalid type: null, expected struct Library at line 1 column 128"},
        {"mod without signature",
         with_head(R"("mods":[{"id":"m","name":"M","path":"mods/m.jar","sha256":"aa","side":"client"}])"),
         "missing field `signature` at line 1 column 190"},
        {"mod required as a string",
         with_head(
             R"("mods":[{"id":"m","name":"M","path":"mods/m.jar","sha256":"aa","signature":"s","required":"true","side":"c"}])"),
         "invalid type: string \"true\", expected a boolean at line 1 column 207"},
        {"file entry repeating path", with_head(R"("client_jar":{"path":"a.jar","path":"b.jar","sha256":"aa"})"),
         "duplicate field `path` at line 1 column 146"},
        {"assets as a string", with_head(R"("assets":"x")"),
         "invalid type: string \"x\", expected struct AssetsRef at line 1 column 123"},
        {"trailing characters", with_head("") + " x", "trailing characters at line 1 column 113"},
        {"empty document", "", "EOF while parsing a value at line 1 column 0"},
        {"white space only", " \n ", "EOF while parsing a value at line 2 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF" + with_head(""), "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is for the full string, so a change in wording or position fails the
        // case; the document is printed to help locate the column.
        EXPECT_EQ(error_text(VersionManifest::deserialize(c.text)), c.error) << c.text;
    }
}

TEST(VersionManifestRead, MinimalManifestTakesDefaults) {
    // White space after the closing brace is accepted, unlike the trailing "x" in the error table.
    const auto m = VersionManifest::deserialize(with_head("") + " \n\t");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->schema_version, 1u);
    EXPECT_EQ(m->game, "vellmoor");
    // The runtime member is absent here, yet kind is filled in. A runtime that is present but
    // empty is an error instead, as the error table shows.
    EXPECT_EQ(m->runtime.kind, "jvm-classic");
    EXPECT_FALSE(m->runtime.java);
    EXPECT_FALSE(m->display);
    EXPECT_FALSE(m->main_class);
    EXPECT_TRUE(m->jvm_args.empty() && m->jvm_args_by_platform.empty() && m->game_args.empty());
    EXPECT_TRUE(m->libraries.empty() && m->mods.empty() && m->deletions.empty() && m->seeds.empty());
    EXPECT_FALSE(m->assets);
    EXPECT_FALSE(m->client_jar);
    EXPECT_EQ(m->size_total, 0u);
    EXPECT_FALSE(m->signature);

    // No runtime.java: the effective requirement is Temurin 8 from the pool.
    const auto java = m->runtime.effective_java();
    EXPECT_EQ(java.major, 8u);
    EXPECT_EQ(java.vendor, "temurin");
    EXPECT_EQ(java.min_version, "8.0.0");
    EXPECT_FALSE(java.sources);
}

// Each case adds members to the required head and brings its own check, because the accepted forms
// touch different parts of the manifest.
TEST(VersionManifestRead, AcceptedForms) {
    struct Case {
        const char* name;
        std::string rest;
        std::function<void(const VersionManifest&)> check;
    };
    // The size_total case uses 2^64 - 1, which a signed 64-bit integer or a double could not hold
    // exactly, so it shows that the number is read as unsigned throughout.
    const Case cases[] = {
        {"type read as kind", R"("runtime":{"type":"jvm-classic"})",
         [](const VersionManifest& m) { EXPECT_EQ(m.runtime.kind, "jvm-classic"); }},
        {"null java is no requirement", R"("runtime":{"kind":"jvm-classic","java":null})",
         [](const VersionManifest& m) { EXPECT_FALSE(m.runtime.java); }},
        {"largest u64 size_total", R"("size_total":18446744073709551615)",
         [](const VersionManifest& m) { EXPECT_EQ(m.size_total, 18446744073709551615ull); }},
        {"repeated map key keeps the later value", R"("jvm_args_by_platform":{"linux":["-a"],"linux":["-b"]})",
         [](const VersionManifest& m) {
             // The later list replaces the earlier one and is not joined to it: "-a" is gone.
             // Repeated names are allowed in maps like this, while a repeated known member such as
             // game is an error.
             EXPECT_EQ(m.jvm_args_by_platform.at("linux"), std::vector<std::string>{"-b"});
         }},
        {"null sources and null source size",
         R"("runtime":{"kind":"k","java":{"major":17,"vendor":"v","min_version":"17","sources":null}})",
         [](const VersionManifest& m) { EXPECT_FALSE(m.runtime.java->sources); }},
        {"source size null",
         R"("runtime":{"kind":"k","java":{"major":17,"vendor":"v","min_version":"17","sources":{"a":{"url":"u","sha256":"s","size":null},"a":{"url":"u2","sha256":"s"}}}})",
         [](const VersionManifest& m) {
             // The key "a" appears twice and the later entry wins, so url is "u2". The first
             // entry, with its null size, must still be readable for the document to be accepted.
             EXPECT_EQ(m.runtime.java->sources->at("a").url, "u2");
             EXPECT_FALSE(m.runtime.java->sources->at("a").size);
         }},
        {"unknown members skipped at every level, even repeated",
         R"("x":null,"x":{"a":[1,{}]},"client_jar":{"path":"c.jar","sha256":"aa","extra":[null],"extra":1})",
         [](const VersionManifest& m) { EXPECT_EQ(m.client_jar->path, "c.jar"); }},
        {"null optional members",
         R"("main_class":null,"assets":null,"client_jar":null,"display":null,"signature":null)",
         [](const VersionManifest& m) {
             // The members are joined with "or", so a single one that is present fails the check;
             // null must read the same as absent for these five.
             EXPECT_FALSE(m.main_class || m.assets || m.client_jar || m.display || m.signature);
         }},
        {"file size absent or null", R"("client_jar":{"path":"c.jar","sha256":"aa","size":null})",
         [](const VersionManifest& m) { EXPECT_FALSE(m.client_jar->size); }},
        {"natives and rules",
         R"("libraries":[{"path":"l.jar","sha256":"aa","size":3,"natives":"NATIVES-WINDOWS","rules":[]},{"path":"m.jar","sha256":"bb","size":4,"natives":null,"rules":null}])",
         [](const VersionManifest& m) {
             // The stored natives text is turned into a platform by natives_platform(), which
             // gives nothing for null.
             EXPECT_EQ(m.libraries[0].natives_platform(), NativesPlatform::Windows);
             // An empty rules array stays present as an array, whereas null rules count as absent.
             // Code that tests for rules must keep the two apart.
             ASSERT_TRUE(m.libraries[0].rules);
             EXPECT_TRUE(m.libraries[0].rules->is_array());
             EXPECT_FALSE(m.libraries[1].natives_platform());
             EXPECT_FALSE(m.libraries[1].rules);
         }},
        {"deltas not an array read as none",
         R"("libraries":[{"path":"a","sha256":"a","size":1,"deltas":null},{"path":"b","sha256":"b","size":1,"deltas":{}},{"path":"c","sha256":"c","size":1,"deltas":"x"}])",
         [](const VersionManifest& m) {
             // Null, an object and a string in place of the deltas array all give an empty list
             // and do not fail the manifest.
             for (const auto& l : m.libraries) EXPECT_TRUE(l.deltas.empty()) << l.path;
         }},
        {"unreadable offers dropped, order kept",
         R"("client_jar":{"path":"c.jar","sha256":"aa","deltas":[{"from":"f1","algo":"zstd-patch-from/v1","url":"p1","sha256":"s1","size":1},{"from":"x"},17,{"from":"f2","algo":"a","url":"p2","sha256":"s2","size":-1},{"from":"f3","algo":"a","url":"p3","sha256":"s3","size":1.5},{"from":"f4","from":"f4","algo":"a","url":"p","sha256":"s","size":1},{"from":"f5","algo":"a","url":"p5","sha256":"s5","size":5}]})",
         [](const VersionManifest& m) {
             // Seven offers go in. The second lacks members, the third is a number, the next two
             // have sizes -1 and 1.5, and the sixth repeats from. These five are dropped without
             // an error, leaving f1 and f5 in their original order.
             ASSERT_EQ(m.client_jar->deltas.size(), 2u);
             EXPECT_EQ(m.client_jar->deltas[0].from, "f1");
             EXPECT_EQ(m.client_jar->deltas[1].from, "f5");
             EXPECT_EQ(m.client_jar->deltas[1].size, 5u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = VersionManifest::deserialize(with_head(c.rest));
        // The assertion guards the dereference below. It also leaves the whole test on failure, so
        // the cases after a rejected one do not run.
        ASSERT_TRUE(m) << m.error().display();
        c.check(*m);
    }
}

// The reply may be an object, an object wrapped in "data", or an array whose elements are matched
// to members by position.
TEST(BranchLatestRead, ObjectArrayAndEnvelope) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: reads
    };
    // The array form needs at least its first three elements; later ones may be left off the end.
    // ["1","m"] stops at length 2 and is reported at column 9, its closing bracket. In
    // {"data":null} the envelope is opened first, so the error concerns the null inside it and
    // sits at column 12, where null ends.
    const Case cases[] = {
        {"bare object", R"({"version":"1","manifest_url":"m","manifest_sig_url":"s","pack_size":12})", ""},
        {"data envelope", R"({"data":{"version":"1","manifest_url":"m","manifest_sig_url":"s"}})", ""},
        {"array of the three required", R"(["1","m","s"])", ""},
        {"array with optionals from the end", R"(["1","m","s","t","c",null,"https://dl"])", ""},
        {"array too short", R"(["1","m"])",
         "invalid length 2, expected struct BranchLatest with 14 elements at line 1 column 9"},
        {"missing version", R"({"manifest_url":"m","manifest_sig_url":"s"})",
         "missing field `version` at line 1 column 43"},
        {"negative pack size", R"({"version":"1","manifest_url":"m","manifest_sig_url":"s","pack_size":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 71"},
        {"fractional pack size", R"({"version":"1","manifest_url":"m","manifest_sig_url":"s","pack_size":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 72"},
        {"a string", R"("x")", "invalid type: string \"x\", expected struct BranchLatest at line 1 column 3"},
        {"null data", R"({"data":null})", "invalid type: null, expected struct BranchLatest at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = BranchLatest::from_response_text(c.body);
        // The accepted cases carry the same three required values, so one set of checks serves
        // both object and array forms.
        if (c.error.empty()) {
            ASSERT_TRUE(b) << b.error().display();
            EXPECT_EQ(b->version, "1");
            EXPECT_EQ(b->manifest_url, "m");
            EXPECT_EQ(b->manifest_sig_url, "s");
        } else {
            ASSERT_FALSE(b);
            ASSERT_TRUE(b.error().is<errors::Json>());
            EXPECT_EQ(b.error().as<errors::Json>()->text, c.error);
        }
    }
    // Seven of the 14 positions are given. The last one must land in download_base_url, which
    // would fail if members were reordered in the reader; optional members that are null or past
    // the end stay empty.
    const auto full = BranchLatest::from_response_text(R"(["1","m","s","t","c",null,"https://dl"])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->download_base_url, "https://dl");
    EXPECT_FALSE(full->changelog_url);
    EXPECT_FALSE(full->pack_size);
}

}  // namespace
}  // namespace tolvan::manifest
