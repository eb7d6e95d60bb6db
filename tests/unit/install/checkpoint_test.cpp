/*
 * Checks the install checkpoint, a JSON file in the channel folder that records which manifest was
 * installed, from writing it to deciding whether it still holds. The writer is compared with fixed
 * bytes, with another JSON library and with a second input form. The parser is run on damaged
 * text, with its fast and tree readings compared in three modes. A later part builds a complete
 * install on disk, breaks one thing at a time and looks at the verdict and the log. A shared
 * sample manifest supplies the identity that checkpoints are compared with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/download.hpp"
#include "manifest/manifest.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/entry_class.hpp"
#include "runtime/install/install_checkpoint.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The identity that the handwritten checkpoints further down repeat: game, version, release time
// and branch, where the branch stands against the checkpoint's channel. Changing a value here
// makes those checkpoints stale.
manifest::VersionManifest sample_manifest() {
    manifest::VersionManifest m;
    m.game = "vellmoor";
    m.version = "1.4.2";
    m.branch = "stable";
    m.released_at = "2026-11-02T10:00:00Z";
    m.size_total = 123456;
    return m;
}

TEST(InstallCheckpoint, WritesTheExactGoldenBytes) {
    InstallCheckpoint c;
    c.game = "vellmoor";
    c.version = "1.4.2";
    c.released_at = "2026-11-02T10:00:00Z";
    c.size_total = 123456;
    c.channel = "stable";
    // The backslash in a managed path is kept and comes out doubled by JSON escaping. The two file
    // entries are added in reverse, and the golden text has them in byte order, minecraft.jar
    // first.
    c.managed_paths = {"minecraft.jar", "mods\\a.jar"};
    c.files["mods/a.jar"] = {"ab12", 42, -5};
    c.files["minecraft.jar"] = {"cd34", 7, 1700000000000};
    // Two-space indents, a fixed member order and no line break at the end. The missing line break
    // matters: a text that ends in one goes to the tree reader instead.
    const std::string golden =
        "{\n"
        "  \"schema\": 4,\n"
        "  \"game\": \"vellmoor\",\n"
        "  \"version\": \"1.4.2\",\n"
        "  \"released_at\": \"2026-11-02T10:00:00Z\",\n"
        "  \"size_total\": 123456,\n"
        "  \"channel\": \"stable\",\n"
        "  \"managed_paths\": [\n"
        "    \"minecraft.jar\",\n"
        "    \"mods\\\\a.jar\"\n"
        "  ],\n"
        "  \"files\": {\n"
        "    \"minecraft.jar\": {\n"
        "      \"sha256\": \"cd34\",\n"
        "      \"size\": 7,\n"
        "      \"mtime_ms\": 1700000000000\n"
        "    },\n"
        "    \"mods/a.jar\": {\n"
        "      \"sha256\": \"ab12\",\n"
        "      \"size\": 42,\n"
        "      \"mtime_ms\": -5\n"
        "    }\n"
        "  }\n"
        "}";
    auto bytes = checkpoint_to_pretty_json(c);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, golden);
    auto back = parse_install_checkpoint(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);

    InstallCheckpoint empty;
    empty.channel = "beta";
    EXPECT_EQ(*checkpoint_to_pretty_json(empty),
              "{\n  \"schema\": 4,\n  \"game\": \"\",\n  \"version\": \"\",\n  \"released_at\": \"\",\n"
              "  \"size_total\": 0,\n  \"channel\": \"beta\",\n  \"managed_paths\": [],\n  \"files\": {}\n}");
    InstallCheckpoint bad;
    // 0xff cannot occur in UTF-8, so there is no valid JSON for this name. The writer reports an
    // error instead of replacing the byte.
    bad.game = "\xff";
    auto refused = checkpoint_to_pretty_json(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<errors::Json>());
}

TEST(InstallCheckpoint, WrittenStringsAreEscapedAsAJsonWriterDoes) {
    struct Case {
        const char* name;
        // Goes into five places: game, channel, a managed path, a file key and that file's hash. A
        // wrong escape in any of them changes the text.
        std::string text;
        std::uint64_t size = 1;
        std::int64_t mtime_ms = 2;
    };
    // With words of eight bytes, the quote in abcdefg"hijklmno is the last byte of the first word,
    // and the one in abcdefgh"ij is the first byte of the tail. The 0x1f after ten letters is the
    // third byte of the second word.
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c"},
        {"control characters", "t\tn\nr\rb\bf\fz\x01\x1f"},
        {"delete character", "x\x7fy"},
        {"accented and emoji", "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x8e\xae"},
        {"slash", "mods/a.jar"},
        // Long names are looked at eight bytes at a time: each kind of byte
        // inside such a word, and at the start of the tail after it.
        {"quote inside a word", "abcdefg\"hijklmno"},
        {"backslash inside a word", "libs\\abcdefgh.jar"},
        {"control character inside a word", "abcdefghij\x1fklmnop"},
        {"space and delete inside a word", "abc defgh\x7fijklmn"},
        {"accent inside a word", "assets/\xc3\xa9t\xc3\xa9.ogg"},
        {"quote after a word", "abcdefgh\"ij"},
        {"plain digest", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"largest numbers", "libs/big.jar", std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
        {"time long before 1970", "libs/old.jar", 0, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallCheckpoint checkpoint;
        checkpoint.game = c.text;
        checkpoint.channel = c.text;
        checkpoint.managed_paths = {c.text};
        checkpoint.files[c.text] = {c.text, c.size, c.mtime_ms};
        // An ordered object keeps members as they are inserted. The library's default object sorts
        // its keys and could not match the checkpoint's order, so the insertions below must follow
        // that order.
        nlohmann::ordered_json entry;
        entry["sha256"] = c.text;
        entry["size"] = c.size;
        entry["mtime_ms"] = c.mtime_ms;
        nlohmann::ordered_json want;
        want["schema"] = 4;
        want["game"] = c.text;
        want["version"] = "";
        want["released_at"] = "";
        want["size_total"] = 0;
        want["channel"] = c.text;
        want["managed_paths"] = {c.text};
        want["files"][c.text] = entry;
        const auto written = checkpoint_to_pretty_json(checkpoint);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, want.dump(2));
        const auto back = parse_install_checkpoint(*written);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, checkpoint);
    }
    InstallCheckpoint bad_key;
    // 0xc3 opens a two-byte sequence and nothing follows it. File keys are checked for valid UTF-8
    // just as values are.
    bad_key.files[std::string("a\xc3")] = {"h", 1, 2};
    EXPECT_FALSE(checkpoint_to_pretty_json(bad_key).has_value());
}

// Asset objects under their hashes and libraries under long shared folders,
// from a fixed seed, in no order.
std::vector<std::string> many_build_paths() {
    std::mt19937 random(79);
    std::vector<std::string> paths;
    const char* hex = "0123456789abcdef";
    for (int k = 0; k < 600; ++k) {
        std::string hash;
        for (int d = 0; d < 40; ++d) hash += hex[random() % 16];
        // assets/objects/ is 15 bytes, so two of these paths share their first eight-byte word and
        // seven more bytes, and part at the sixteenth byte at the earliest.
        paths.push_back("assets/objects/" + hash.substr(0, 2) + "/" + hash);
    }
    for (int k = 0; k < 300; ++k) {
        const auto n = std::to_string(random() % 1000);
        // The part before the number is 33 bytes, four equal words and one byte more. A number
        // drawn for both endings gives a path that is the beginning of another, .jar against
        // .jar.sha1.
        paths.push_back("libraries/org/tolvan/extra/extra-" + n + "/extra-" + n + (k % 2 ? ".jar" : ".jar.sha1"));
    }
    std::ranges::sort(paths);
    // unique removes neighbours alone, hence the sort before it. Library numbers can repeat among
    // 300 draws from 1000. The shuffle then undoes the order, as sorted input would not put the
    // sorting to the test.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::ranges::shuffle(paths, random);
    return paths;
}

// The install writes its checkpoint from views of its hash table: the text
// must be the map's, byte for byte, whatever order the table holds them in.
TEST(InstallCheckpoint, TheHashTableViewsWriteTheMapsText) {
    const manifest::VersionManifest m = sample_manifest();
    struct Case {
        const char* name;
        std::vector<std::string> paths;
    };
    // The zero-byte names are built with a length, since a plain literal would end at the first
    // zero. Padded to eight bytes, a and a\0 look the same, so the length has to decide and the
    // shorter comes first.
    const Case cases[] = {
        {"none", {}},
        {"one", {"client.jar"}},
        // Byte order: upper case before lower, '-' (0x2d) before '/' (0x2f)
        // before digits, a prefix before its extensions, UTF-8 after ASCII.
        {"byte order",
         {"libs/b.jar", "Libs/a.jar", "libs-old/a.jar", "libs/a.jar", "libs/a.jar.sig", "libs/0.jar",
          "assets/objects/ff/ff01", "assets/objects/0a/0a01", "d\xc3\xa9j\xc3\xa0/a.jar", "z.jar"}},
        {"escaped names", {"a\"b.jar", "t\tab.jar", "plain.jar"}},
        // Paths are sorted eight bytes at a time: beginnings shared past
        // eight and sixteen bytes, paths that end at or within such a
        // stretch, and zero bytes, which read as a shorter path's end.
        {"shared beginnings",
         {"abcdefgh", "abcdefghi", "abcdefg", "abcdefgh/x", "abcdefgh\x01", "abcdefghabcdefgh", "abcdefghabcdefg",
          "abcdefghabcdefghz", "abcdefghabcdefgh/", "abcdefgi", "abcdefgg", "a", "", "\xc3\xa9"}},
        {"zero bytes",
         {std::string("a\0", 2), "a", std::string("a\0\0", 3), std::string("abcdefgh\0", 9), "abcdefgh",
          std::string("abcdefgh\0\x01", 10), std::string("a\0b", 3)}},
        {"a build's many paths", many_build_paths()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<std::string, FileHashEntry> table;
        FileHashMap map;
        std::int64_t n = 0;
        for (const auto& path : c.paths) {
            // Each path gets its own size and time, so a record written under another path changes
            // the text. For n = 7 the hash is 64 times 'b' (7 % 6 = 1), the size 7 and the time
            // 1700000000007.
            const FileHashEntry entry{std::string(64, static_cast<char>('a' + n % 6)), static_cast<std::uint64_t>(n),
                                      1'700'000'000'000 + n};
            table.emplace(path, entry);
            map.emplace(path, entry);
            ++n;
        }
        // The records are views into the table, which must stay alive and unchanged until the text
        // is written.
        const auto records = sorted_file_records(table);
        const auto from_views = install_checkpoint_text(m, {"client.jar"}, records);
        const auto from_map = install_checkpoint_text(m, {"client.jar"}, map);
        ASSERT_TRUE(from_views.has_value());
        ASSERT_TRUE(from_map.has_value());
        EXPECT_EQ(*from_views, *from_map);
    }
    std::unordered_map<std::string, FileHashEntry> bad{{std::string("a\xc3"), {"h", 1, 2}}};
    const auto refused = install_checkpoint_text(m, {}, sorted_file_records(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<errors::Json>());
}

TEST(InstallCheckpoint, ReadsObjectAndArrayFormsStrictly) {
    struct Case {
        const char* name;
        const char* text;
        bool reads;
    };
    // Schemas 3 and 5 read here because the parser takes any 32-bit number; turning down a schema
    // other than 4 is left to the validation. The array form gives the members by position in
    // written order. The first five are required and the last three may be left off, so lengths 5
    // and 8 read, while 4 and 9 are refused.
    const Case cases[] = {
        {"schema 4", R"({"schema":4,"game":"g","version":"v","released_at":"r","size_total":1,"channel":"c"})", true},
        {"schema 3 reads", R"({"schema":3,"game":"g","version":"v","released_at":"r","size_total":1})", true},
        {"schema 5 reads", R"({"schema":5,"game":"g","version":"v","released_at":"r","size_total":1})", true},
        {"schema 4.0", R"({"schema":4.0,"game":"g","version":"v","released_at":"r","size_total":1})", false},
        {"negative size_total", R"({"schema":4,"game":"g","version":"v","released_at":"r","size_total":-1})", false},
        {"null channel", R"({"schema":4,"game":"g","version":"v","released_at":"r","size_total":1,"channel":null})",
         true},
        {"unknown member", R"({"schema":4,"x":[1],"game":"g","version":"v","released_at":"r","size_total":1})", true},
        {"duplicate member", R"({"schema":4,"game":"g","game":"h","version":"v","released_at":"r","size_total":1})",
         false},
        {"missing required", R"({"schema":4,"game":"g","version":"v","released_at":"r"})", false},
        {"array of five", R"([4,"g","v","r",1])", true},
        {"array of eight", R"([4,"g","v","r",1,"c",["a"],{"a":["h",1,2]}])", true},
        {"array of four", R"([4,"g","v","r"])", false},
        {"array of nine", R"([4,"g","v","r",1,"c",[],{},1])", false},
        {"truncated", R"({"schema":4,"game":"g","version":"v","released_at":"r","size_tot)", false},
        {"invalid UTF-8", "{\"schema\":4,\"game\":\"\xff\",\"version\":\"v\",\"released_at\":\"r\",\"size_total\":1}",
         false},
        {"trailing text", R"({"schema":4,"game":"g","version":"v","released_at":"r","size_total":1} x)", false},
        {"entry missing mtime",
         R"({"schema":4,"game":"g","version":"v","released_at":"r","size_total":1,"files":{"a":{"sha256":"h","size":1}}})",
         false},
        {"repeated files key keeps last",
         R"({"schema":4,"game":"g","version":"v","released_at":"r","size_total":1,"files":{"a":["h",1,2],"a":["k",3,4]}})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_install_checkpoint(c.text);
        EXPECT_EQ(parsed.has_value(), c.reads) << (parsed ? "" : parsed.error().display());
        if (!parsed) {
            EXPECT_TRUE(parsed.error().is<errors::Json>());
        }
    }
    auto eight = parse_install_checkpoint(R"([4,"g","v","r",1,"c",["a"],{"a":["h",1,2]}])");
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(eight->channel, "c");
    EXPECT_EQ(eight->files.at("a"), (FileHashEntry{"h", 1, 2}));
    // Rows are taken by index: 17 is the repeated files key and 5 the null channel. A row added
    // above them shifts both, so these numbers must follow.
    auto repeated = parse_install_checkpoint(cases[17].text);
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->files.at("a").sha256, "k");
    auto null_channel = parse_install_checkpoint(cases[5].text);
    EXPECT_FALSE(null_channel->channel.has_value());
}

// Each reading of `text`, checked against the tree reader (which a trailing
// line break always reaches) and, with `tree_too`, each reading of that
// layout as well: the same answer and the same members, the per-file ones
// built or only checked.
void expect_every_reading_agrees(const std::string& text, bool reads, bool tree_too = false) {
    // The reference answer: the added line break is white space to JSON but keeps the text out of
    // the reading made for the written layout.
    const auto tree = parse_install_checkpoint(text + "\n");
    ASSERT_EQ(tree.has_value(), reads) << (tree ? "" : tree.error().display());
    std::vector<std::string> layouts{text};
    if (tree_too) layouts.push_back(text + "\n");
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.size() == text.size() ? "the written layout" : "the tree reader's");
        const auto decoded = parse_install_checkpoint(layout);
        // All three modes must refuse the same damage, also in the parts they do not return.
        // CheckedOnly leaves files empty, and IdentityOnly leaves managed_paths empty as well.
        const auto checked = parse_install_checkpoint(layout, CheckpointFiles::CheckedOnly);
        const auto identity = parse_install_checkpoint(layout, CheckpointFiles::IdentityOnly);
        ASSERT_EQ(decoded.has_value(), reads);
        ASSERT_EQ(checked.has_value(), reads);
        ASSERT_EQ(identity.has_value(), reads);
        if (!reads) {
            EXPECT_TRUE(decoded.error().is<errors::Json>());
            EXPECT_TRUE(checked.error().is<errors::Json>());
            EXPECT_TRUE(identity.error().is<errors::Json>());
            continue;
        }
        EXPECT_EQ(*decoded, *tree);
        // The expected values are cut down from the tree's result step by step, so a mode may
        // differ from it in the emptied members and nowhere else.
        auto without_files = *tree;
        without_files.files.clear();
        EXPECT_EQ(*checked, without_files);
        auto without_paths = without_files;
        without_paths.managed_paths.clear();
        EXPECT_EQ(*identity, without_paths);
        // What is left empty holds no memory either.
        EXPECT_EQ(identity->managed_paths.capacity(), 0u);
    }
}

TEST(InstallCheckpoint, TheWrittenLayoutReadsAsTheTreeReaderHasItAndEveryDamageFails) {
    InstallCheckpoint c;
    c.game = "vellmoor";
    c.version = "1.4.2";
    c.released_at = "2026-11-02T10:00:00Z";
    c.size_total = 18446744073709551615u;
    c.channel = "stable";
    c.managed_paths = {"minecraft.jar", "mods\\a.jar", "d\xc3\xa9j\xc3\xa0.jar"};
    c.files["mods/a.jar"] = {"ab12", 42, -5};
    c.files["minecraft.jar"] = {"cd34", 0, 1700000000000};
    // The smallest 64-bit time is written as a subtraction because 9223372036854775808 by itself
    // does not fit a signed 64-bit integer. With the size at 2^64 - 1, this entry holds both
    // limits.
    c.files["x\x7f"] = {"", 18446744073709551615u, -9223372036854775807 - 1};
    const std::string written = *checkpoint_to_pretty_json(c);
    SCOPED_TRACE(written);
    expect_every_reading_agrees(written, true, true);
    EXPECT_EQ(*parse_install_checkpoint(written), c);
    EXPECT_TRUE(parse_install_checkpoint(written, CheckpointFiles::CheckedOnly)->files.empty());
    // The written text ends at its closing brace with no line break, so each shorter beginning,
    // from nothing up to all but that brace, is incomplete and must fail in each mode.
    for (std::size_t cut = 0; cut < written.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_every_reading_agrees(written.substr(0, cut), false);
    }

    // One change each to the text the writer makes.
    InstallCheckpoint plain = c;  // no escape: read without the tree
    // Drops mods\a.jar, the one string whose written form needs an escape; the 0x7f in a file name
    // is written as it is. Rows that add no escape then test the plain reading, not just the tree.
    plain.managed_paths = {"minecraft.jar"};
    const std::string base = *checkpoint_to_pretty_json(plain);
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        bool reads;
    };
    // The schema is tried on both sides of its limit: 4294967295 (2^32 - 1) reads and 4294967296
    // does not. An entry's size of 4e1 is the whole number 40 but is refused, because the form
    // counts and not the value. A second files member after the first is a repeated member and so
    // an error.
    const Case cases[] = {
        {"the text as written", "", "", true},
        {"schema beyond 32 bits", "\"schema\": 4", "\"schema\": 4294967296", false},
        {"schema at the 32-bit limit", "\"schema\": 4", "\"schema\": 4294967295", true},
        {"schema with a leading zero", "\"schema\": 4", "\"schema\": 04", false},
        {"schema as a fraction", "\"schema\": 4", "\"schema\": 4.0", false},
        {"schema as a string", "\"schema\": 4", "\"schema\": \"4\"", false},
        {"negative size_total", "\"size_total\": 18446744073709551615", "\"size_total\": -1", false},
        {"size_total beyond 64 bits", "\"size_total\": 18446744073709551615", "\"size_total\": 18446744073709551616",
         false},
        {"null channel", "\"channel\": \"stable\"", "\"channel\": null", true},
        {"channel as a number", "\"channel\": \"stable\"", "\"channel\": 1", false},
        {"game escaped", "\"game\": \"vellmoor\"", "\"game\": \"vell\\u006door\"", true},
        {"game with a bad escape", "\"game\": \"vellmoor\"", "\"game\": \"vell\\qmoor\"", false},
        {"game with a control byte", "\"game\": \"vellmoor\"", "\"game\": \"vell\tmoor\"", false},
        {"game with invalid UTF-8", "\"game\": \"vellmoor\"", "\"game\": \"vell\xffmoor\"", false},
        {"managed path as a number", "\"minecraft.jar\"\n  ]", "7\n  ]", false},
        {"managed paths with a trailing comma", "\"minecraft.jar\"\n  ]", "\"minecraft.jar\",\n  ]", false},
        {"entry's hash as a number", "\"sha256\": \"ab12\"", "\"sha256\": 12", false},
        {"entry's hash missing", "\"sha256\": \"ab12\",\n", "", false},
        {"entry's size negative", "\"size\": 42", "\"size\": -42", false},
        {"entry's size as a fraction", "\"size\": 42", "\"size\": 42.5", false},
        {"entry's size with an exponent", "\"size\": 42", "\"size\": 4e1", false},
        {"entry's size repeated", "\"size\": 42,", "\"size\": 42, \"size\": 42,", false},
        {"entry's time below 64 bits", "\"mtime_ms\": -5", "\"mtime_ms\": -9223372036854775809", false},
        {"entry's time minus zero", "\"mtime_ms\": -5", "\"mtime_ms\": -0", true},
        {"entry's time with a bare minus", "\"mtime_ms\": -5", "\"mtime_ms\": -", false},
        {"entry's time missing", ",\n      \"mtime_ms\": -5", "", false},
        {"entry with an unknown member", "\"mtime_ms\": -5", "\"mtime_ms\": -5, \"x\": [1]", true},
        {"entry as an array", "{\n      \"sha256\": \"ab12\",\n      \"size\": 42,\n      \"mtime_ms\": -5\n    }",
         "[\"ab12\", 42, -5]", true},
        {"entry as null", "{\n      \"sha256\": \"ab12\",\n      \"size\": 42,\n      \"mtime_ms\": -5\n    }", "null",
         false},
        {"files as an array", "\"files\": {", "\"files\": [", false},
        {"a member after the files", "\n  }\n}", "\n  },\n  \"files\": {}\n}", false},
        {"text after the end", "\n  }\n}", "\n  }\n}}", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string text = base;
        if (!k.from.empty()) {
            const auto at = text.find(k.from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, k.from.size(), k.to);
        }
        expect_every_reading_agrees(text, k.reads);
    }
}

TEST(InstallCheckpoint, WritesThroughTheChannelFolderAndReadsBack) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "games/vellmoor/stable";
    const auto m = sample_manifest();
    // The writer does not create the channel folder; it fails with an I/O error while the folder
    // is absent.
    auto missing = write_install_checkpoint(dir, m, {}, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<errors::Io>());

    fs::create_directories(dir);
    // No mods/a.jar is put on disk: the writer records what it is given. That is also why the
    // folder holds one entry at the end, the checkpoint.
    FileHashMap files{{"mods/a.jar", {"ab", 1, 2}}};
    ASSERT_TRUE(write_install_checkpoint(dir, m, {"mods/a.jar"}, files).has_value());
    const auto text = read_file(dir / ".tolvan-installed.json");
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_NE(text.find("\"channel\": \"stable\""), std::string::npos);
    EXPECT_EQ(previous_managed_paths(dir), (std::vector<std::string>{"mods/a.jar"}));
    EXPECT_EQ(previous_checkpoint_files(dir), files);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";

    // Half of the text leaves its braces open, so parsing fails. Both functions turn that into an
    // empty result and not an error.
    write_file(dir / ".tolvan-installed.json", text.substr(0, text.size() / 2));
    EXPECT_TRUE(previous_managed_paths(dir).empty()) << "a cut file counts as no checkpoint";
    EXPECT_TRUE(previous_checkpoint_files(dir).empty());
}

// A channel folder holding a complete install of a manifest with every kind of entry.
struct InstalledChannel {
    // Declared before dir, which is built from it: members are initialised in the order of
    // declaration.
    testing::TempDir tmp;
    fs::path dir = tmp / "games/vellmoor/stable";
    manifest::VersionManifest m = sample_manifest();
    RefusedFiles refused;
    const HostPlatform windows{"windows", "x64"};
    // Has to be the hash of the bytes written to mods/core.jar below, or the intact install would
    // be refused.
    std::string mod_hash = tolvan::sha256_hex("mod bytes");

    InstalledChannel() {
        m.client_jar = manifest::FileRef{};
        m.client_jar->path = "minecraft.jar";
        write_file(dir / "minecraft.jar", "jar");
        for (const char* p : {"libs/a.jar", "libs/render-natives-windows.jar"}) {
            manifest::Library lib;
            lib.path = p;
            write_file(dir / p, "lib");
            m.libraries.push_back(lib);
        }
        // Index 1 is the second path of the loop, the jar whose natives match the Windows host. It
        // is therefore required on disk, like libs/a.jar.
        m.libraries[1].natives = "natives-windows";
        // This library and the next two get no file on purpose. The first is for Linux, the second
        // is configuration and the third is a seed, and a complete install may lack all of them.
        manifest::Library foreign;
        foreign.path = "libs/render-natives-linux.jar";
        foreign.natives = "natives-linux";
        manifest::Library config;
        config.path = "config/game.cfg";
        manifest::Library seed;
        seed.path = "seeded/world.zip";
        m.libraries.push_back(foreign);
        m.libraries.push_back(config);
        m.libraries.push_back(seed);
        // Spelled with a leading dot and backslashes while the library has seeded/world.zip. The
        // two match once both are normalised.
        m.seeds = {".\\seeded\\world.zip"};
        manifest::Mod mod;
        mod.id = "core";
        mod.path = "mods/core.jar";
        mod.sha256 = " " + tolvan::ascii_lower(mod_hash) + " ";
        write_file(dir / "mods/core.jar", "mod bytes");
        m.mods.push_back(mod);
        m.assets = manifest::AssetsRef{};
        m.assets->index_path = "assets/indexes/1.json";
        // b/second is listed first, but the check walks names in byte order and meets a/first
        // before it. The objects hold x and y, which cannot hash to abcd and cdef: the check looks
        // for their presence, not their content.
        write_file(dir / "assets/indexes/1.json",
                   R"({"objects": {"b/second": {"hash": "cdef", "size": 1}, "a/first": {"hash": "abcd", "size": 1}}})");
        write_file(dir / "assets/objects/ab/abcd", "x");
        write_file(dir / "assets/objects/cd/cdef", "y");
        // EXPECT and not ASSERT, since a constructor cannot hold the ASSERT macros, which return
        // from the function.
        EXPECT_TRUE(write_install_checkpoint(dir, m, {}, {}).has_value());
    }
    // Takes manifest, refused files and disk as they are at the call, so a test changes one of
    // them and asks again.
    bool current() { return checkpoint_is_current(dir, m, refused, windows); }
};

TEST(CheckpointValidation, AcceptsACompleteInstall) {
    InstalledChannel c;
    testing::LogCapture logs;
    EXPECT_TRUE(c.current());
    EXPECT_TRUE(logs.at_least(log::Level::Info).empty()) << "the question itself logs nothing";
    // The size_total of 9 differs from the manifest's 123456 and is accepted, so it is no part of
    // the identity either.
    write_file(
        c.dir / ".tolvan-installed.json",
        R"({"schema":4,"game":"vellmoor","version":"1.4.2","released_at":"2026-11-02T10:00:00Z","size_total":9,"channel":"stable"})");
    EXPECT_TRUE(c.current()) << "managed_paths and files play no part";
}

TEST(CheckpointValidation, NamesTheReasonOfEachRefusal) {
    struct Case {
        const char* name;
        std::function<void(InstalledChannel&)> damage;
        const char* warning;  // null: refused without a warning (identity)
    };
    const Case cases[] = {
        {"refused file in the channel", [](InstalledChannel& c) { c.refused.add(c.dir / "mods/core.jar"); },
         "checkpoint: fichier refusé au lancement à reposer — invalidation"},
        {"client jar missing", [](InstalledChannel& c) { fs::remove(c.dir / "minecraft.jar"); },
         "checkpoint: client_jar missing on disk — invalidating"},
        {"client jar unsafe", [](InstalledChannel& c) { c.m.client_jar->path = "../x.jar"; },
         "checkpoint: client_jar path unsafe — invalidating"},
        {"library missing", [](InstalledChannel& c) { fs::remove(c.dir / "libs/a.jar"); },
         "checkpoint: expected library missing on disk — invalidating"},
        {"host natives jar missing", [](InstalledChannel& c) { fs::remove(c.dir / "libs/render-natives-windows.jar"); },
         "checkpoint: expected library missing on disk — invalidating"},
        {"library unsafe", [](InstalledChannel& c) { c.m.libraries[0].path = "/abs.jar"; },
         "checkpoint: library path unsafe — invalidating"},
        {"mod missing", [](InstalledChannel& c) { fs::remove(c.dir / "mods/core.jar"); },
         "checkpoint: expected mod missing on disk — invalidating"},
        {"mod unsafe", [](InstalledChannel& c) { c.m.mods[0].path = "..\\m.jar"; },
         "checkpoint: mod path unsafe — invalidating"},
        {"mod changed", [](InstalledChannel& c) { write_file(c.dir / "mods/core.jar", "tampered"); },
         "checkpoint: mod au contenu divergent du manifeste signé — invalidation (le nom d'un mod déclaré n'est pas "
         "un laissez-passer)"},
        {"index unsafe", [](InstalledChannel& c) { c.m.assets->index_path = "../i.json"; },
         "checkpoint: assets index path unsafe — invalidating"},
        {"index missing", [](InstalledChannel& c) { fs::remove(c.dir / "assets/indexes/1.json"); },
         "checkpoint: assets index missing/unreadable on disk — invalidating"},
        {"index invalid", [](InstalledChannel& c) { write_file(c.dir / "assets/indexes/1.json", "{\"objects\": 1}"); },
         "checkpoint: assets index parse failed — invalidating"},
        {"hash not hex",
         [](InstalledChannel& c) {
             write_file(c.dir / "assets/indexes/1.json", R"({"objects": {"a": {"hash": "", "size": 1}}})");
         },
         "checkpoint: asset hash not hex — invalidating"},
        {"hash too short",
         [](InstalledChannel& c) {
             // "0" passes the hex check, but the object's folder is named by the first two
             // characters of the hash, so one character cannot form a path.
             write_file(c.dir / "assets/indexes/1.json", R"({"objects": {"a": {"hash": "0", "size": 1}}})");
         },
         "checkpoint: asset hash too short — invalidating"},
        {"object missing", [](InstalledChannel& c) { fs::remove(c.dir / "assets/objects/cd/cdef"); },
         "checkpoint: asset object missing on disk — invalidating"},
        {"objects folder missing", [](InstalledChannel& c) { fs::remove_all(c.dir / "assets/objects"); },
         "checkpoint: asset object missing on disk — invalidating"},
        {"object is a dangling link",
         [](InstalledChannel& c) {
             fs::remove(c.dir / "assets/objects/cd/cdef");
             // The link is an entry in the folder but leads to nothing. A check that went by the
             // folder's listing alone would take it for the object.
             fs::create_symlink(c.dir / "nowhere", c.dir / "assets/objects/cd/cdef");
         },
         "checkpoint: asset object missing on disk — invalidating"},
        {"library folder missing", [](InstalledChannel& c) { fs::remove_all(c.dir / "libs"); },
         "checkpoint: expected library missing on disk — invalidating"},
        {"other release time", [](InstalledChannel& c) { c.m.released_at = "2026-11-03T10:00:00Z"; }, nullptr},
        {"other channel", [](InstalledChannel& c) { c.m.branch = "beta"; }, nullptr},
        {"null channel",
         [](InstalledChannel& c) {
             write_file(
                 c.dir / ".tolvan-installed.json",
                 R"({"schema":4,"game":"vellmoor","version":"1.4.2","released_at":"2026-11-02T10:00:00Z","size_total":1,"channel":null})");
         },
         nullptr},
        {"schema 3",
         [](InstalledChannel& c) {
             write_file(
                 c.dir / ".tolvan-installed.json",
                 R"({"schema":3,"game":"vellmoor","version":"1.4.2","released_at":"2026-11-02T10:00:00Z","size_total":1,"channel":"stable"})");
         },
         nullptr},
        {"schema 5",
         [](InstalledChannel& c) {
             // With the schema 3 row, this shows that the schema must equal 4: a newer one is
             // refused just as an older one is.
             write_file(
                 c.dir / ".tolvan-installed.json",
                 R"({"schema":5,"game":"vellmoor","version":"1.4.2","released_at":"2026-11-02T10:00:00Z","size_total":1,"channel":"stable"})");
         },
         nullptr},
        {"no checkpoint", [](InstalledChannel& c) { fs::remove(c.dir / ".tolvan-installed.json"); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledChannel channel;
        c.damage(channel);
        // Starts after the setup and the damage, so the count below covers the check alone.
        testing::LogCapture logs;
        EXPECT_FALSE(channel.current());
        const auto warnings = logs.at_least(log::Level::Warn);
        if (c.warning) {
            // Exactly one, because the check ends at the first fault. Removing the libs folder
            // takes two required jars away and still gives one warning.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].message, c.warning);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(CheckpointValidation, PassesWhatTheBuildDoesNotOwnAndDoubtfulMods) {
    InstalledChannel c;
    // A foreign natives jar, a configuration file and a seed are all absent from disk.
    c.refused.add(c.tmp / "games/vellmoor/beta/mods/x.jar");
    // Nothing is left of this hash after trimming, so there is no value to compare and any content
    // passes. The refused file added above lies under beta and does not touch the stable folder.
    c.m.mods[0].sha256 = "   ";
    write_file(c.dir / "mods/core.jar", "anything");
    EXPECT_TRUE(c.current()) << "a blank mod hash is checked for presence only";

    InstalledChannel upper;
    upper.m.mods[0].sha256 = tolvan::ascii_lower(upper.mod_hash);
    // Hex digits in upper case must compare equal. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    for (auto& ch : upper.m.mods[0].sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(upper.current());

    InstalledChannel unreadable;
    fs::remove(unreadable.dir / "mods/core.jar");
    // The file goes first, as a folder cannot be created over it. A failed read proves nothing
    // about the mod, so the install stays current and one line is logged.
    fs::create_directories(unreadable.dir / "mods/core.jar");  // exists but cannot be hashed
    testing::LogCapture logs;
    EXPECT_TRUE(unreadable.current());
    EXPECT_EQ(logs.count("checkpoint: lecture impossible pour vérifier un mod — on ne conclut pas"), 1u);
}

TEST(CheckpointValidation, LogsTheFirstBrokenObjectByName) {
    InstalledChannel c;
    fs::remove(c.dir / "assets/objects/ab/abcd");
    fs::remove(c.dir / "assets/objects/cd/cdef");
    testing::LogCapture logs;
    EXPECT_FALSE(c.current());
    const auto warned = logs.with_message("checkpoint: asset object missing on disk — invalidating");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("asset"), "a/first");
}

TEST(CheckpointValidation, MatchesManifestWithOneIdentityLine) {
    InstalledChannel c;
    testing::LogCapture logs;
    EXPECT_TRUE(checkpoint_matches_manifest(c.dir, c.m, c.refused, c.windows));
    c.m.version = "1.4.3";
    EXPECT_FALSE(checkpoint_matches_manifest(c.dir, c.m, c.refused, c.windows));
    const auto lines = logs.with_message("install: identité du checkpoint comparée à celle du manifeste servi");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].fields.at("pinned"), "true");
    EXPECT_EQ(lines[1].fields.at("pinned"), "false");
    EXPECT_EQ(lines[1].fields.at("manifest_version"), "1.4.3");
    fs::remove(c.dir / ".tolvan-installed.json");
    logs.clear();
    // Without a checkpoint there is no identity to compare, so the answer is no and no line is
    // written. The log was cleared first to keep the two earlier lines out of this count.
    EXPECT_FALSE(checkpoint_matches_manifest(c.dir, c.m, c.refused, c.windows));
    EXPECT_TRUE(logs.records().empty());
}

TEST(EntryClass, ClassifiesProtectedStateSeedsAndForeignNatives) {
    const HostPlatform windows{"windows", "x64"};
    // Both spellings reduce to config/default.cfg, so the set keeps one.
    const PathSet seeds = normalized_path_set({".\\config\\default.cfg", "config/default.cfg"});
    EXPECT_EQ(seeds.size(), 1u);
    // options.txt is not in the seeds given here, yet is classed as a seed by its path alone.
    EXPECT_EQ(classify_entry_path("options.txt", std::nullopt, seeds, windows), EntryClass::Seed);
    EXPECT_EQ(classify_entry_path("config\\default.cfg", std::nullopt, seeds, windows), EntryClass::Seed);
    EXPECT_EQ(classify_entry_path("shaderpacks/x.zip", std::nullopt, seeds, windows), EntryClass::Managed);
    EXPECT_EQ(classify_entry_path("a/b.jar", std::string("natives-linux"), seeds, windows),
              EntryClass::ForeignPlatform);
    EXPECT_EQ(classify_entry_path("a/b.jar", std::string("natives-windows"), seeds, windows), EntryClass::Managed);
}

}  // namespace
}  // namespace tolvan::runtime::install
