/*
 * Checks how a launch classpath is chosen, verified on disk and handed to Java. Manifest libraries
 * become an ordered list of paths, the list is compared with the files present, and the result is
 * turned into arguments whose form depends on the Java major version and on the length of the
 * text. Java 9 and later get a joined value or, when it is too long, an argument file, while Java
 * 8 gets a jar whose manifest points at the entries. Tests that need files work in their own
 * temporary folder and read back what was written, so file names, bytes and French messages are
 * compared exactly.
 */
#include <filesystem>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "runtime/launch/classpath.hpp"
#include "support/files/files.hpp"
#include "support/launch_fixtures/captures.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The path is stored exactly as given, so a test can pass backslashes or ".." and see how the code
// under test treats them. The hash is 64 filler characters, since the classpath tests compare
// paths and not contents.
manifest::Library lib(std::string path, std::optional<std::string> natives = std::nullopt) {
    manifest::Library l;
    l.path = std::move(path);
    l.sha256 = std::string(64, 'a');
    l.natives = std::move(natives);
    return l;
}

// The parent folders come first because std::ofstream does not create them, and the write would
// otherwise fail without a sign.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// The entries of a zip, name → content.
std::map<std::string, std::string> read_zip(const fs::path& path) {
    std::map<std::string, std::string> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // An archive that cannot be opened gives an empty map, so the caller's check on the number of
    // entries fails instead of the helper.
    if (archive_read_open_filename(a, path.c_str(), 4096) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        // The buffer takes its length from the size in the entry's header, so the read fills it in
        // one call.
        std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
        archive_read_data(a, content.data(), content.size());
        // Entries are keyed by name: a second entry with the same name would replace the first,
        // and the map size counts distinct names.
        out[archive_entry_pathname(e)] = content;
    }
    archive_read_free(a);
    return out;
}

TEST(ClasspathEntries, ClientJarThenLibsAndTopLevelGameJarInManifestOrder) {
    manifest::VersionManifest m;
    m.client_jar = manifest::FileRef{"bin/client.jar", std::string(64, 'b'), std::nullopt, {}};
    // Eight libraries cover the selection rules. The backslash path comes out with a slash,
    // minecraft.jar is kept at the top level but not under sub/, the Linux natives stay while the
    // Windows ones go, other/c.jar is dropped, and the second libs/b.jar is kept as a duplicate.
    m.libraries = {lib("libs/b.jar"),
                   lib("libs\\a.jar"),
                   lib("other/c.jar"),
                   lib("minecraft.jar"),
                   lib("sub/minecraft.jar"),
                   lib("libs/natives-windows.jar", "natives-windows"),
                   lib("libs/natives-linux.jar", "natives-linux"),
                   lib("libs/b.jar")};
    LogCapture logs;
    auto entries = classpath_entries("/g", m);
    ASSERT_TRUE(entries.has_value());
    const std::vector<fs::path> expected{
        "/g/bin/client.jar",         "/g/libs/b.jar", "/g/libs/a.jar", "/g/minecraft.jar",
        "/g/libs/natives-linux.jar", "/g/libs/b.jar"};
    EXPECT_EQ(*entries, expected);
    // Five libraries are kept out of eight, and the client jar, the sixth entry of the list, is
    // not counted. Three libraries are absent but lib_cp_ecartes is 1, so that figure is not
    // simply the total minus the kept ones.
    EXPECT_TRUE(logs.any_contains("lib_cp_count=5 lib_cp_ecartes=1 total_libraries=8"));

    // From /g this path climbs to /escape.jar, outside the game folder. One such library makes the
    // whole call fail; it is not skipped like an unwanted one.
    m.libraries.push_back(lib("libs/../../escape.jar"));
    EXPECT_FALSE(classpath_entries("/g", m).has_value());
}

TEST(ClasspathPresence, RefusalsNameWhatIsMissing) {
    TempDir dir;
    const auto g = dir.path();
    std::vector<fs::path> entries;
    // The nine entries are l0 to l8. Only l0 and l8 become files and l1 becomes a folder, so l1 to
    // l7 count as missing, seven in total.
    for (int i = 0; i < 9; ++i) entries.push_back(g / "libs" / ("l" + std::to_string(i) + ".jar"));
    touch(entries[0]);
    touch(entries[8]);
    fs::create_directories(entries[1]);  // a folder is not a file

    auto seven = check_classpath_present(entries, g);
    ASSERT_FALSE(seven.has_value());
    const auto* coded = seven.error().as<errors::Coded>();
    ASSERT_NE(coded, nullptr);
    EXPECT_STREQ(coded->code, "game_files_missing");
    // The message for the player stops after three names and adds an ellipsis, while the detail
    // lists five paths relative to the game folder and counts the rest: 7 - 5 = 2.
    EXPECT_EQ(coded->message,
              "Des fichiers du jeu manquent (l1.jar, l2.jar, l3.jar…). Va dans les réglages du jeu, onglet « "
              "Installation », et clique sur « Réinstaller ».");
    EXPECT_EQ(coded->detail,
              "fichier(s) du jeu manquant(s) : libs/l1.jar, libs/l2.jar, libs/l3.jar, libs/l4.jar, libs/l5.jar (et 2 "
              "autre(s)) : lancement refusé plutôt que de laisser la machine Java mourir sur une erreur illisible (ce "
              "n'est pas un défaut de RetroFuturaBootstrap)");

    // A success or an error of another type gives a default Coded, so the comparisons below fail
    // cleanly without reading through a null pointer.
    auto coded_of = [](const Result<void>& r) {
        const auto* c = r ? nullptr : r.error().as<errors::Coded>();
        return c ? *c : errors::Coded{};
    };
    const auto three = check_classpath_present({entries[0], entries[2], entries[3], entries[4]}, g);
    const auto m3 = coded_of(three).message;
    // Only the text up to the first closing parenthesis is compared. With exactly three missing
    // files there is no ellipsis.
    EXPECT_EQ(m3.substr(0, m3.find(')') + 1), "Des fichiers du jeu manquent (l2.jar, l3.jar, l4.jar)");

    // The missing files are l2 to l6, exactly the five the detail can list, so the "(et N
    // autre(s))" part must not appear.
    const auto five =
        check_classpath_present({entries[0], entries[2], entries[3], entries[4], entries[5], entries[6]}, g);
    EXPECT_EQ(coded_of(five).detail.find("(et "), std::string::npos);
    EXPECT_NE(coded_of(five).detail.find("libs/l6.jar :"), std::string::npos);

    // When not one entry exists the detail changes: it gives the number of entries and the folder
    // searched instead of a list of names.
    const auto none = check_classpath_present({entries[2], entries[3]}, g);
    EXPECT_EQ(coded_of(none).detail, "classpath introuvable sur le disque : aucune des 2 entrées n'existe sous " +
                                         g.string() + " (ce n'est pas un défaut de RetroFuturaBootstrap)");
    // An empty list is refused as well, with its own text, even though no file is missing from it.
    const auto empty = check_classpath_present({}, g);
    EXPECT_TRUE(
        coded_of(empty).detail.starts_with("classpath vide : aucune entrée à remettre à la machine Java pour "));
    EXPECT_TRUE(check_classpath_present({entries[0], entries[8]}, g).has_value());
}

TEST(ClasspathJar, ManifestLinesWrapAt72Bytes) {
    // "Class-Path: " takes 12 of the 72 bytes, which leaves 60 for the value. A continuation line
    // starts with a space, which leaves 71, so 60 + 71 = 131 bytes fill two lines exactly.
    const std::string v131(131, 'x');
    EXPECT_EQ(classpath_jar_manifest(v131), "Manifest-Version: 1.0\r\nClass-Path: " + std::string(60, 'x') + "\r\n " +
                                                std::string(71, 'x') + "\r\n\r\n");
    // One byte more than two full lines opens a third line that holds a single x.
    const auto m132 = classpath_jar_manifest(std::string(132, 'x'));
    EXPECT_TRUE(m132.ends_with("\r\n x\r\n\r\n"));
    EXPECT_EQ(classpath_jar_manifest(""), "Manifest-Version: 1.0\r\nClass-Path: \r\n\r\n");
    // A cut inside a multi-byte character keeps every byte.
    const std::string accented = std::string(59, 'a') + "é" + "b";
    const auto m = classpath_jar_manifest(accented);
    EXPECT_NE(m.find(std::string(59, 'a') + "\xC3\r\n \xA9"
                                            "b\r\n"),
              std::string::npos);
}

TEST(ClasspathJar, ItemsAreRelativeWithEscapedSpaces) {
    // Class-Path separates its items with spaces, so a space inside a path has to be written as
    // %20 or it would cut the item in two.
    EXPECT_EQ(classpath_jar_item("/Games/x", "/Games/x/libs/a b.jar"), "libs/a%20b.jar");
    EXPECT_EQ(classpath_jar_item("/Games/x/", "/Games/x/libs/a.jar"), "libs/a.jar");
    // An entry outside the base folder is still written as a relative path, by going up with "..".
    EXPECT_EQ(classpath_jar_item("/Games/x", "/Games/y/a.jar"), "../y/a.jar");
    EXPECT_EQ(classpath_jar_item("", "/a.jar"), "/a.jar");
}

TEST(BuildClasspathArgs, Java9JoinsWithColonsAndDropsTheOldArgsFile) {
    TempDir dir;
    // Both files are planted to show which one the Java 9 route removes: the .args file goes and
    // the indirection jar stays.
    std::ofstream(dir.path() / ".tolvan-classpath.args") << "old";
    std::ofstream(dir.path() / ".tolvan-classpath.jar") << "keep";
    auto args = build_classpath_args(dir.path(), {dir.path() / "a.jar", dir.path() / "libs/b.jar"}, 17);
    ASSERT_TRUE(args.has_value());
    const auto value = (dir.path() / "a.jar").string() + ":" + (dir.path() / "libs/b.jar").string();
    EXPECT_EQ(args->args, (std::vector<std::string>{"-cp", value}));
    EXPECT_EQ(args->classpath, value);
    EXPECT_FALSE(fs::exists(dir.path() / ".tolvan-classpath.args"));
    EXPECT_TRUE(fs::exists(dir.path() / ".tolvan-classpath.jar"));
}

TEST(BuildClasspathArgs, LongValueWarnsOnlyPastTheThreshold) {
    TempDir dir;
    // The length must be greater than that of the folder prefix, as the unsigned subtraction would
    // wrap otherwise. The entry is never created, so building the arguments must not depend on it
    // being on disk.
    auto length_of = [&](std::size_t n) {
        // One entry whose text is exactly n bytes.
        const auto prefix = dir.path().string() + "/";
        return fs::path(prefix + std::string(n - prefix.size(), 'a'));
    };
    // The limit itself is still accepted in silence: 24,000 bytes give no warning and 24,001 do.
    for (auto [n, warns] : {std::pair{std::size_t{24'000}, false}, std::pair{std::size_t{24'001}, true}}) {
        LogCapture logs;
        ASSERT_TRUE(build_classpath_args(dir.path(), {length_of(n)}, 9).has_value());
        EXPECT_EQ(logs.any_contains("seuil=24000"), warns) << n;
    }
}

// The longest argument Linux takes is 131,072 bytes with its NUL: a value
// one byte longer than fits goes through the argument file, quoted as the
// JDK reads it (quotes and tabs escaped; spaces, "'" and "#" kept in quotes).
TEST(BuildClasspathArgs, AValueTooLongForOneArgumentGoesThroughAnArgumentFile) {
    TempDir dir;
    const auto file = dir.path() / ".tolvan-classpath.argfile";
    // The prefix holds one double quote, an apostrophe, a space, a hash and a tab, so a single
    // entry covers the characters that matter to the quoting.
    const auto length_of = [&](std::size_t n) {
        const auto prefix = dir.path().string() + "/q\"u'o #t\tx ";
        return fs::path(prefix + std::string(n - prefix.size(), 'a'));
    };
    // 131,071 bytes and the NUL make exactly 131,072 and still go on the command line; one byte
    // more switches to the file.
    for (auto [n, through_file] : {std::pair{std::size_t{131'071}, false}, std::pair{std::size_t{131'072}, true}}) {
        SCOPED_TRACE(n);
        const auto entry = length_of(n);
        auto args = build_classpath_args(dir.path(), {entry}, 17);
        ASSERT_TRUE(args.has_value()) << args.error().display();
        // The reported classpath is the plain value on both routes, without the quoting used in
        // the file.
        EXPECT_EQ(args->classpath, entry.string());
        if (!through_file) {
            EXPECT_EQ(args->args, (std::vector<std::string>{"-cp", entry.string()}));
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        // The single @ argument stands for both "-cp" and its value, since the file contains the
        // two of them.
        EXPECT_EQ(args->args, std::vector<std::string>{"@" + file.string()});
        std::string quoted = entry.string();
        // Replacing the first match is enough because the prefix contains one quote and one tab.
        quoted.replace(quoted.find('"'), 1, "\\\"");
        quoted.replace(quoted.find('\t'), 1, "\\t");
        std::ifstream in(file);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, "-cp \"" + quoted + "\"\n");
    }
}

TEST(BuildClasspathArgs, Java8WritesTheIndirectionJar) {
    TempDir dir;
    std::ofstream(dir.path() / ".tolvan-classpath.args") << "old";
    auto args = build_classpath_args(dir.path(), {dir.path() / "bin/client.jar", dir.path() / "libs/a b.jar"}, 8);
    ASSERT_TRUE(args.has_value()) << args.error().display();
    const auto jar = dir.path() / ".tolvan-classpath.jar";
    EXPECT_EQ(args->args, (std::vector<std::string>{"-cp", jar.string()}));
    // On this route the reported classpath is the jar's own path, unlike the Java 9 routes, which
    // report the joined entries.
    EXPECT_EQ(args->classpath, jar.string());
    const auto entries = read_zip(jar);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("META-INF/MANIFEST.MF"),
              "Manifest-Version: 1.0\r\nClass-Path: bin/client.jar libs/a%20b.jar\r\n\r\n");
    // The .args file is removed only on the Java 9 route; building for Java 8 leaves it in place.
    EXPECT_TRUE(fs::exists(dir.path() / ".tolvan-classpath.args"));
}

TEST(BuildClasspathArgs, Java8JarFailureIsARuntimeError) {
    TempDir dir;
    // A folder where the jar goes: the zip cannot replace it.
    fs::create_directories(dir.path() / ".tolvan-classpath.jar" / "x");
    auto args = build_classpath_args(dir.path(), {dir.path() / "a.jar"}, 8);
    ASSERT_FALSE(args.has_value());
    // This failure arrives as a plain Runtime error with free text, not as the Coded error used
    // for missing game files.
    const auto* rt = args.error().as<errors::Runtime>();
    ASSERT_NE(rt, nullptr);
    EXPECT_TRUE(rt->text.starts_with("classpath jar ")) << rt->text;
}

TEST(ClasspathJavaMajor, ManifestRequirementElseEight) {
    manifest::VersionManifest m;
    // A manifest with no Java requirement falls back to 8, which selects the indirection jar.
    EXPECT_EQ(classpath_java_major(m), 8u);
    m.runtime.java = manifest::JavaRequirement{17, "temurin", "17", std::nullopt};
    EXPECT_EQ(classpath_java_major(m), 17u);
}

}  // namespace
}  // namespace tolvan::runtime::launch
