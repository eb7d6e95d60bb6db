/*
 * Checks the cleanup that removes undeclared mods from a game's folder before launch, and the
 * small readers it relies on. The --version game argument decides which version subfolder is in
 * scope; undeclared archives there and at the top of mods/ are deleted, and folders of loose
 * classes go only when they are recognised as mods. Uncertain cases are logged and left in place.
 * Each removal yields a notice, so the tests compare three things: the disk, the notices and the
 * logs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/launch/mods_cleanup.hpp"
#include "support/launch_fixtures/captures.hpp"
#include "support/launch_fixtures/installed_build.hpp"

namespace tolvan::runtime::launch {
namespace {

using testing::class_file;
using testing::InstalledBuild;
using testing::InStore;

// Each notice becomes its kind and its path relative to the game folder, which keeps the expected
// text free of the temporary folder's name.
std::vector<std::string> subjects(const std::vector<LaunchNotice>& notices, const fs::path& game_dir) {
    std::vector<std::string> out;
    for (const auto& n : notices)
        out.push_back(std::string(kind_name(n.kind)) + " " + fs::path(n.subject).lexically_relative(game_dir).string());
    return out;
}

TEST(StrictModsCleanup, WithVersionScopeRemovesUndeclaredAndForeignExplodedMods) {
    InstalledBuild build(InStore::No);
    build.add_mod("core", "mods/core.jar", "core");
    build.add_mod("versioned", "mods/1.6.4/declared.jar", "v");
    // This puts mods/1.6.4 in scope: the undeclared cheat.jar in it is deleted, while mods/1.7.10
    // is left alone.
    build.manifest().game_args = {"--version", "1.6.4"};
    build.write_loose("mods/extra.jar", "x");
    build.write_loose("mods/extra.zip", "x");
    build.write_loose("mods/1.6.4/cheat.jar", "x");
    build.write_loose("mods/1.7.10/other.jar", "x");  // another version: only jars, left
    build.write_loose("mods/Thumbs.DB", "x");
    build.write_loose("mods/desktop.ini", "x");
    build.write_loose("mods/big.jar.part", "x");
    build.write_loose("mods/UPPER.JAR", "x");  // not a candidate
    build.write_loose("mods/.jar", "x");       // too short a name
    // The next three folders are recognised in three ways: by a class name starting with mod_, by
    // the superclass BaseMod, and by the Mod annotation's descriptor found in the raw bytes, even
    // though that last file is not a valid class.
    build.write_loose("mods/loader/mod_Cheat.class", class_file("mod_Cheat", "java/lang/Object"));
    build.write_loose("mods/based/x/Y.class", class_file("pkg/Y", "net/minecraft/src/BaseMod"));
    build.write_loose("mods/forge/a/M.class", std::string("junk Lcpw/mods/fml/common/Mod; junk"));
    build.write_loose("mods/loose/Z.class", class_file("Z", "java/lang/Object"));  // suspicious, left

    testing::LogCapture logs;
    const auto notices = strict_mods_cleanup(build.manifest(), build.game_dir());
    const auto g = build.game_dir();
    EXPECT_TRUE(fs::exists(g / "mods/core.jar"));
    EXPECT_TRUE(fs::exists(g / "mods/1.6.4/declared.jar"));
    EXPECT_FALSE(fs::exists(g / "mods/extra.jar"));
    EXPECT_FALSE(fs::exists(g / "mods/extra.zip"));
    EXPECT_FALSE(fs::exists(g / "mods/1.6.4/cheat.jar"));
    EXPECT_TRUE(fs::exists(g / "mods/1.7.10/other.jar"));
    for (const char* kept : {"mods/Thumbs.DB", "mods/desktop.ini", "mods/big.jar.part", "mods/UPPER.JAR", "mods/.jar",
                             "mods/loose/Z.class"})
        EXPECT_TRUE(fs::exists(g / kept)) << kept;
    // The whole folder directly under mods/ goes, even when the class that gave it away lies
    // deeper, as in mods/based/x/Y.class.
    EXPECT_FALSE(fs::exists(g / "mods/loader"));
    EXPECT_FALSE(fs::exists(g / "mods/based"));
    EXPECT_FALSE(fs::exists(g / "mods/forge"));

    auto got = subjects(notices, g);
    // Sorting makes the comparison independent of the order in which the folders are walked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "unmanaged_dir_removed mods/based", "unmanaged_dir_removed mods/forge",
                       "unmanaged_dir_removed mods/loader", "unmanaged_file_removed mods/1.6.4/cheat.jar",
                       "unmanaged_file_removed mods/extra.jar", "unmanaged_file_removed mods/extra.zip"}));
    // The six are three archives and three folders. The loose class that matches no rule is
    // counted in a separate line and gives no notice.
    EXPECT_EQ(logs.count("strict cleanup: removed 6 unmanaged container(s) before launch"), 1u);
    EXPECT_EQ(
        logs.count("strict cleanup: 1 foreign subdir(s) with loose .class but not a recognised mod — reporting only"),
        1u);
}

TEST(StrictModsCleanup, WithoutVersionSubfoldersAreOnlyReported) {
    InstalledBuild build(InStore::No);
    // With no --version the top of mods/ is still cleaned, but a jar in a subfolder is only
    // counted in the logs, because the subfolder's role is not known.
    build.write_loose("mods/top.jar", "x");
    build.write_loose("mods/1.6.4/inner.jar", "x");
    testing::LogCapture logs;
    const auto notices = strict_mods_cleanup(build.manifest(), build.game_dir());
    EXPECT_FALSE(fs::exists(build.game_dir() / "mods/top.jar"));
    EXPECT_TRUE(fs::exists(build.game_dir() / "mods/1.6.4/inner.jar"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, LaunchNoticeKind::UnmanagedFileRemoved);
    EXPECT_EQ(logs.count("strict cleanup: 1 unmanaged file(s) in unresolved-scope subdir(s) — reporting only (not "
                         "deleted)"),
              1u);
    EXPECT_EQ(logs.count("strict cleanup: mods scan scope UNRESOLVED (no --version in game_args) — fell back to "
                         "scanning every mods/ subdir as a candidate version-dir"),
              1u);
}

TEST(StrictModsCleanup, NoModsFolderDoesNothing) {
    InstalledBuild build(InStore::No);
    testing::LogCapture logs;
    EXPECT_TRUE(strict_mods_cleanup(build.manifest(), build.game_dir()).empty());
    // A missing mods folder is an ordinary state, so it leaves no trace in the logs either.
    EXPECT_TRUE(logs.records().empty());
}

TEST(ClassNames, ReadsThroughTheConstantPool) {
    const auto names = class_names(class_file("net/x/mod_Foo", "net/minecraft/src/BaseMod"));
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->name, "net/x/mod_Foo");
    EXPECT_EQ(names->super_name, "net/minecraft/src/BaseMod");
    auto truncated = class_file("A", "B");
    // A class cut short must give no result at all, not a name without its superclass.
    truncated.resize(truncated.size() - 12);
    EXPECT_FALSE(class_names(truncated).has_value());
    EXPECT_FALSE(class_names("not a class").has_value());
}

TEST(IsModloaderClass, Rules) {
    // The last part of the class name is what counts, so the package "a/" does not matter. The
    // bare prefix "mod_" is not enough, and a nested class with "$" is left out. A BaseMod
    // superclass is sufficient whatever the class is called.
    EXPECT_TRUE(is_modloader_class("a/mod_X", "java/lang/Object"));
    EXPECT_FALSE(is_modloader_class("a/mod_", "java/lang/Object"));
    EXPECT_FALSE(is_modloader_class("mod_X$1", "java/lang/Object"));
    EXPECT_TRUE(is_modloader_class("Anything", "BaseMod"));
    EXPECT_FALSE(is_modloader_class("Thing", "java/lang/Object"));
}

// A player shares one mods folder between games through a link: the
// cleanup of one game's undeclared mods must not empty the shared folder.
TEST(StrictModsCleanup, NeverDeletesThroughALinkedModsFolder) {
    InstalledBuild build(InStore::No);
    build.add_mod("core", "mods/core.jar", "core");
    build.manifest().game_args = {"--version", "1.6.4"};
    const fs::path shared = build.game_dir().parent_path() / "shared-mods";
    fs::create_directories(shared / "1.6.4");
    std::ofstream(shared / "1.6.4" / "theirs.jar") << "another game's mod";
    // The link takes the place of the version folder in scope, so without a check for links
    // theirs.jar would look like one more undeclared jar. The mods folder must exist by now, as
    // creating a link makes no parent folders.
    fs::create_directory_symlink(shared / "1.6.4", build.game_dir() / "mods" / "1.6.4");
    build.write_loose("mods/extra.jar", "x");

    testing::LogCapture logs;
    (void)strict_mods_cleanup(build.manifest(), build.game_dir());
    EXPECT_TRUE(fs::exists(shared / "1.6.4" / "theirs.jar")) << "deleted through the linked folder";
    // The ordinary undeclared jar still goes, which proves that the cleanup ran and did not simply
    // give up on meeting a link.
    EXPECT_FALSE(fs::exists(build.game_dir() / "mods" / "extra.jar"));
}

TEST(FindVersionArg, FirstVersionValue) {
    // The first value wins when the flag is repeated, and a flag in last place, with no value
    // after it, counts as absent.
    EXPECT_EQ(find_version_arg({"--a", "--version", "1.6.4", "--version", "2"}), "1.6.4");
    EXPECT_EQ(find_version_arg({"--version"}), std::nullopt);
    EXPECT_EQ(find_version_arg({}), std::nullopt);
}

TEST(LaunchNotices, BlankSubjectsAreDroppedAndTextsFollowTheKind) {
    std::vector<LaunchNotice> notices;
    // A subject made only of spaces names nothing to show, so it is dropped and the list holds
    // just the second removal.
    record_removal(notices, LaunchNoticeKind::UnmanagedFileRemoved, "  ");
    record_removal(notices, LaunchNoticeKind::UnmanagedDirRemoved, "/g/mods/x");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notice_group(notices[0]), "unmanaged_dir_removed");
    EXPECT_TRUE(notice_reason(notices[0]).starts_with("Ce dossier contenait du code absent"));
}

}  // namespace
}  // namespace tolvan::runtime::launch
