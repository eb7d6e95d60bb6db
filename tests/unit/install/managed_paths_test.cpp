/*
 * Checks which paths a build owns on a given host and how files under a channel folder are
 * deleted. The expected list comes from a manifest and a host: client jar, then libraries, then
 * mods. Removing obsolete files compares the previous build's list with the current one and spares
 * protected player state, while manifest deletions take an explicit list and do reach player
 * state. Both kinds of deletion work on real files in a temporary folder, and captured log
 * messages tell apart the reasons for skipping an entry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "runtime/install/managed_paths.hpp"
#include "support/fake_file_ops/log_capture.hpp"
#include "support/files/files.hpp"

namespace tolvan::runtime::install {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Without a classifier the library is an ordinary jar, listed for both hosts used here; with one
// such as natives-windows it is listed when it fits the host.
manifest::Library library(std::string path, std::optional<std::string> natives = std::nullopt) {
    manifest::Library lib;
    lib.path = std::move(path);
    lib.natives = std::move(natives);
    return lib;
}

TEST(ManagedPaths, ListsClientJarHostLibrariesAndModsAsWritten) {
    manifest::VersionManifest m;
    // Four libraries give three entries on Linux: the natives-windows jar drops out, the repeated
    // libs/a.jar stays twice, and the backslash in the second path is kept. The list is neither
    // deduplicated nor normalised.
    m.libraries = {library("libs/a.jar"), library("libs\\natives-linux.jar", "natives-linux"),
                   library("libs/natives-windows.jar", "natives-windows"), library("libs/a.jar")};
    manifest::Mod mod;
    mod.path = "mods/x.jar";
    m.mods = {mod};
    const HostPlatform linux_host{"linux", "x64"};
    EXPECT_EQ(build_managed_paths(m, linux_host),
              (std::vector<std::string>{"libs/a.jar", "libs\\natives-linux.jar", "libs/a.jar", "mods/x.jar"}));
    // The same manifest now gains a client jar, which goes to the front although it was set last.
    // Before this the field was unset and added no entry, not even an empty one.
    m.client_jar = manifest::FileRef{};
    m.client_jar->path = "minecraft.jar";
    const HostPlatform windows_host{"windows", "x64"};
    EXPECT_EQ(build_managed_paths(m, windows_host),
              (std::vector<std::string>{"minecraft.jar", "libs/a.jar", "libs/natives-windows.jar", "libs/a.jar",
                                        "mods/x.jar"}));
}

TEST(ManagedPaths, ComparesAListWithTheBuildsOwnWithoutBuildingIt) {
    manifest::VersionManifest m;
    m.client_jar = manifest::FileRef{};
    m.client_jar->path = "minecraft.jar";
    m.libraries = {library("libs/a.jar"), library("libs/natives-windows.jar", "natives-windows"),
                   library("libs/b.jar")};
    manifest::Mod mod;
    mod.path = "mods/x.jar";
    m.mods = {mod};
    const HostPlatform linux_host{"linux", "x64"};
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool same;
    };
    // On Linux the manifest's own list has four paths, since the natives-windows jar is foreign
    // there. Order, length and spelling must all match: a list that stops early, runs on by one or
    // writes libs\a.jar for libs/a.jar is a different list.
    const Case cases[] = {
        {"the build's own", {"minecraft.jar", "libs/a.jar", "libs/b.jar", "mods/x.jar"}, true},
        {"another order", {"minecraft.jar", "libs/b.jar", "libs/a.jar", "mods/x.jar"}, false},
        {"one missing at the end", {"minecraft.jar", "libs/a.jar", "libs/b.jar"}, false},
        {"one more at the end", {"minecraft.jar", "libs/a.jar", "libs/b.jar", "mods/x.jar", "mods/y.jar"}, false},
        {"the foreign natives jar listed",
         {"minecraft.jar", "libs/a.jar", "libs/natives-windows.jar", "libs/b.jar", "mods/x.jar"},
         false},
        {"another spelling", {"minecraft.jar", "libs\\a.jar", "libs/b.jar", "mods/x.jar"}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(are_managed_paths(c.paths, m, linux_host), c.same);
        // Ties the comparison to build_managed_paths, so a change to the listing rules that
        // reaches just one of the two functions fails here.
        EXPECT_EQ(are_managed_paths(c.paths, m, linux_host), c.paths == build_managed_paths(m, linux_host));
    }
}

// A channel folder with the previous build's files and the player's own.
struct Fixture {
    // Must be declared before dir: members are initialised in declaration order and dir is built
    // from tmp.
    testing::TempDir tmp;
    fs::path dir = tmp / "games/t/stable";
    Fixture() {
        // Each file holds its own relative path as content. The entry folder/x makes "folder" a
        // directory, for the case of a listed path that is no file, and keep.txt leaves
        // libraries/a non-empty once b is gone.
        for (const char* rel :
             {"mods/old.jar", "mods/new.jar", "mods/a.jar", "libraries/a/b/c.jar", "libraries/a/keep.txt",
              "saves/world/level.dat", "options.txt", "shaderpacks/pack.zip", "top.jar", "folder/x"})
            write_file(dir / rel, rel);
    }
};

TEST(ManagedPaths, RemovesObsoleteBuildFilesAndKeepsProtectedPlayerState) {
    Fixture f;
    testing::LogCapture logs;
    // Of these eleven entries five are removed, two are protected (the save and options.txt), one
    // climbs out of the folder, one is a directory, one is absent and one is still in the current
    // list.
    const std::vector<std::string> previous = {
        "mods/old.jar", "mods\\a.jar",          "libraries/a/b/c.jar", "saves/world/level.dat",
        "options.txt",  "shaderpacks/pack.zip", "../outside.jar",      "folder",
        "top.jar",      "absent.jar",           "mods/new.jar"};
    // The two lists are compared as spelled. The previous mods\a.jar does not equal mods/a.jar
    // here, so it counts as obsolete and the file goes, while mods/new.jar matches exactly and
    // stays.
    const std::vector<std::string> current = {"mods/new.jar", "mods/a.jar"};
    const auto removed = remove_obsolete_managed_paths(f.dir, previous, current);
    EXPECT_EQ(removed, 5u);
    for (const char* gone : {"mods/old.jar", "mods/a.jar", "libraries/a/b/c.jar", "shaderpacks/pack.zip", "top.jar"})
        EXPECT_FALSE(fs::exists(f.dir / gone)) << gone;
    for (const char* kept :
         {"mods/new.jar", "saves/world/level.dat", "options.txt", "folder/x", "libraries/a/keep.txt"})
        EXPECT_TRUE(fs::exists(f.dir / kept)) << kept;
    EXPECT_FALSE(fs::exists(f.dir / "libraries/a/b")) << "emptied parent removed";
    EXPECT_TRUE(fs::exists(f.dir / "libraries/a")) << "only the immediate parent";
    EXPECT_TRUE(fs::exists(f.dir / "mods")) << "still holds the new mod";
    EXPECT_FALSE(fs::exists(f.dir / "shaderpacks")) << "emptied by the removal";
    EXPECT_TRUE(fs::exists(f.dir)) << "the channel folder itself stays";
    // These messages are matched by their text, so rewording one in the code means changing it
    // here too. The absent file and the still current one appear in none of the four counts.
    EXPECT_EQ(logs.count("managed_paths: player-state path — preserved (never removed)"), 2u);
    EXPECT_EQ(logs.count("managed_paths: chemin invalide rejeté par safe_join — skip"), 1u);
    EXPECT_EQ(logs.count("managed_paths: la cible n'est pas un fichier — skip"), 1u);
    EXPECT_EQ(logs.count("managed_paths: fichier de build obsolète retiré"), 5u);
}

TEST(ManagedPaths, FirstInstallRemovesNothingAndLogsNothing) {
    Fixture f;
    testing::LogCapture logs;
    // An empty previous list leaves nothing to be obsolete. No summary is logged either, unlike
    // apply_manifest_deletions, which reports even zero files.
    EXPECT_EQ(remove_obsolete_managed_paths(f.dir, {}, {"mods/new.jar"}), 0u);
    EXPECT_TRUE(logs.records().empty());
}

TEST(ManagedPaths, AppliesDeletionsToAnyFileIncludingPlayerState) {
    Fixture f;
    testing::LogCapture logs;
    const auto removed = apply_manifest_deletions(
        f.dir, {"options.txt", "libraries\\a\\b\\c.jar", "absent.jar", "../x", "folder", "saves/world/level.dat"});
    // The result holds full paths in the order of the request, with backslashes turned into
    // separators. Entries that are absent, unsafe or a folder leave no gap in it.
    EXPECT_EQ(removed, (std::vector<fs::path>{f.dir / "options.txt", f.dir / "libraries/a/b/c.jar",
                                              f.dir / "saves/world/level.dat"}));
    EXPECT_FALSE(fs::exists(f.dir / "options.txt"));
    EXPECT_FALSE(fs::exists(f.dir / "libraries/a/b"));
    EXPECT_FALSE(fs::exists(f.dir / "saves/world"));
    // saves held nothing but world, so it is empty by now and still stays: one level of emptied
    // parent is removed, not the whole chain.
    EXPECT_TRUE(fs::exists(f.dir / "saves"));
    EXPECT_EQ(logs.count("manifest.deletions: unsafe path rejected — skipping"), 1u);
    EXPECT_EQ(logs.count("manifest.deletions: target exists but is not a file — skipping"), 1u);
    const auto summary = logs.with_message("manifest.deletions applied: 3 file(s)");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].fields.at("count"), "3");

    logs.clear();
    EXPECT_TRUE(apply_manifest_deletions(f.dir, {"absent.jar"}).empty());
    EXPECT_EQ(logs.count("manifest.deletions applied: 0 file(s)"), 1u);
}

// Players link shader and resource pack folders to share them between games:
// a deletion of a listed path must not reach through such a link.
TEST(ManagedPaths, NeverDeletesThroughALinkedFolder) {
    testing::TempDir temp;
    const fs::path channel = temp / "channel";
    // The shared folder lies outside the channel, so anything lost from it was reached through a
    // link.
    const fs::path shared = temp / "Documents" / "packs";
    write_file(shared / "x.zip", "the player's own pack");
    write_file(shared / "old.jar", "another game's file");
    fs::create_directories(channel);
    fs::create_directory_symlink(shared, channel / "shaderpacks");
    write_file(channel / "mods" / "gone.jar", "obsolete");
    fs::create_symlink(shared / "old.jar", channel / "mods" / "link.jar");
    // A listed path that is a link to a folder is no file: skipped, the link kept.
    fs::create_directory_symlink(shared, channel / "mods" / "linked-folder.jar");

    // With an empty current list all four paths are obsolete. The two removed are gone.jar, a
    // plain file, and link.jar, a link to a file.
    const auto removed = remove_obsolete_managed_paths(
        channel, {"shaderpacks/x.zip", "mods/gone.jar", "mods/link.jar", "mods/linked-folder.jar"}, {});
    EXPECT_EQ(removed, 2u);
    EXPECT_TRUE(fs::is_symlink(channel / "mods" / "linked-folder.jar")) << "a link to a folder was removed";
    EXPECT_TRUE(fs::exists(shared / "x.zip")) << "deleted through the linked shaderpacks folder";
    EXPECT_FALSE(fs::exists(channel / "mods" / "gone.jar"));
    // symlink_status looks at the link itself. Plain exists would follow it, and a link left
    // dangling would then pass as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(channel / "mods" / "link.jar"))) << "a link is removed as a link";
    EXPECT_TRUE(fs::exists(shared / "old.jar"));

    // Explicit deletions may take player files, yet the rule about linked folders still holds for
    // them. x.zip is there to be tried again because the first call left it alone.
    const auto deleted = apply_manifest_deletions(channel, {"shaderpacks/x.zip"});
    EXPECT_TRUE(deleted.empty());
    EXPECT_TRUE(fs::exists(shared / "x.zip")) << "deleted through the linked shaderpacks folder";
}

}  // namespace
}  // namespace tolvan::runtime::install
