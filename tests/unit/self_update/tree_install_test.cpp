/*
 * Drives the tree installer, the restart and the path helpers against real temporary folders laid
 * out as an install root: a versions folder with one tree per version, and a current link naming
 * the running one. A good package must add a tree, move the link and leave the running tree alone,
 * while a refused one must leave both versions and link as they were. The restart test starts from
 * an installed version, makes it unstartable and follows the single-instance guard through release
 * and reclaim.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/single_instance.hpp"
#include "release_fixtures.hpp"
#include "self_update/tree_install.hpp"

namespace tolvan::self_update {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// An install root with 0.1.197 current and running.
struct Root {
    // The link target is relative to the link's own folder, so the tests compare read_symlink with
    // "versions/..." and not with a full path.
    Root() {
        testing::write_file(dir / "versions/0.1.197/tolvan-launcher", "old");
        fs::permissions(dir / "versions/0.1.197/tolvan-launcher", fs::perms::owner_all);
        fs::create_directory_symlink("versions/0.1.197", dir / "current");
    }
    // Members are built before the constructor body runs, so the folder already exists when the
    // body writes into it, although it is declared below.
    testing::TempDir dir;
};

TEST(TreeInstall, InstallsBesideTheRunningVersionAndSwitchesCurrent) {
    Root root;
    // A third, older tree gives the install something to prune: 0.1.197 was current and must stay,
    // 0.1.100 must go.
    testing::write_file(root.dir / "versions/0.1.100/tolvan-launcher", "older");
    ASSERT_TRUE(install_tree(root.dir.path(), "0.2.0", testing::launcher_package("0.2.0"), "tolvan-launcher",
                             testing::program_starts));
    EXPECT_EQ(fs::read_symlink(root.dir / "current"), fs::path("versions/0.2.0"));
    EXPECT_EQ(testing::read_file(root.dir / "current/share/notes.txt"), "notes of 0.2.0");
    EXPECT_EQ(testing::read_file(root.dir / "versions/0.1.197/tolvan-launcher"), "old") << "running tree untouched";
    EXPECT_FALSE(fs::exists(root.dir / "versions/0.1.100")) << "only one step back is kept";
    // stat follows the current link, so the mode checked is that of the newly installed program
    // and not of the link.
    struct stat st {};
    ASSERT_EQ(::stat((root.dir / "current/tolvan-launcher").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // The next update keeps 0.2.0 as the step back and drops 0.1.197.
    ASSERT_TRUE(install_tree(root.dir.path(), "0.3.0", testing::launcher_package("0.3.0"), "tolvan-launcher",
                             testing::program_starts));
    EXPECT_TRUE(fs::exists(root.dir / "versions/0.2.0/tolvan-launcher"));
    EXPECT_FALSE(fs::exists(root.dir / "versions/0.1.197"));
}

// Each case pairs a package with a piece of the expected error text. Where a valid program comes
// first, the refusal must come from the entry after it, possibly once something has been unpacked,
// which is why leftovers are looked for as well.
TEST(TreeInstall, HostileOrIncompletePackagesAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        std::string package;
        const char* text;
    };
    const std::string exe = "#!/bin/sh\n";
    const std::vector<Case> cases = {
        {"climbing entry", testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0755}, {"../../evil", "x"}}),
         "entrée refusée"},
        {"absolute entry", testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0755}, {"/tmp/evil", "x"}}),
         "entrée refusée"},
        {"symlink out",
         testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0755}, {"lib", "", AE_IFLNK, 0777, "/etc"}}),
         "ni fichier ni dossier"},
        {"hard link",
         testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0755}, {"copy", "", AE_IFREG, 0644, "/etc/passwd"}}),
         "ni fichier ni dossier"},
        {"device", testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0755}, {"dev", "", AE_IFCHR}}),
         "ni fichier ni dossier"},
        {"duplicate file", testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0755}, {"tolvan-launcher", "x"}}),
         "tolvan-launcher"},
        {"no program", testing::make_tar_gz({{"readme", "x"}}), "ne contient pas le programme"},
        {"program not executable", testing::make_tar_gz({{"tolvan-launcher", exe, AE_IFREG, 0644}}),
         "ne contient pas le programme"},
        {"not an archive", std::string("\x1f\x8b garbage", 10), "paquet illisible"},
        {"empty", "", "paquet illisible"},
    };
    // Every case gets a fresh Root, so a leftover from one package cannot hide or cause a failure
    // in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Root root;
        auto installed = install_tree(root.dir.path(), "0.2.0", c.package, "tolvan-launcher", testing::program_starts);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().display().find(c.text), std::string::npos) << installed.error().display();
        EXPECT_EQ(fs::read_symlink(root.dir / "current"), fs::path("versions/0.1.197"));
        EXPECT_FALSE(fs::exists(root.dir / "versions/0.2.0"));
        EXPECT_FALSE(fs::exists(root.dir.path().parent_path() / "evil"));
        // Counting what versions holds finds a leftover folder whatever its name: the one entry
        // expected is 0.1.197.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root.dir / "versions")) ++entries;
        EXPECT_EQ(entries, 1u) << "no staging folder left";
    }
    // The version becomes a folder name under versions, so one that climbs out with ".." must be
    // refused too, even with a package built by the same helper as the accepted ones.
    Root root;
    EXPECT_FALSE(install_tree(root.dir.path(), "../0.2.0", testing::launcher_package("x"), "tolvan-launcher",
                              testing::program_starts));
}

// Sets an environment variable for one scope and puts the former state back. An empty optional
// means the variable was unset, which differs from set but empty, so the destructor then unsets
// it. The environment belongs to the whole process, so other threads see the change too.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive a change to the variable.
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    // Borrowed, not copied: the name must outlive this object, as a string literal does.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(TreeInstall, AFailedRestartTakesTheSingleInstanceLockBackAndKeepsTheInstall) {
    Root root;
    ASSERT_TRUE(install_tree(root.dir.path(), "0.2.0", testing::launcher_package("0.2.0"), "tolvan-launcher",
                             testing::program_starts));
    // The installed program cannot be started: a folder stands where it should be.
    fs::remove(root.dir / "versions/0.2.0/tolvan-launcher");
    // A directory can never be executed, whatever its mode bits, so the start fails even when the
    // tests run as root.
    fs::create_directory(root.dir / "versions/0.2.0/tolvan-launcher");

    testing::TempDir run;
    // The XDG runtime folder is expected to be accessible to its owner alone, so the mode is set
    // before the first claim uses it.
    fs::permissions(run.path(), fs::perms::owner_all);
    // Declared before the claims, so on the way out the guard is dropped while the variable still
    // points at this folder.
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", run.path().string());
    const platform::SecondInstance self{{"tolvan-launcher"}, "/"};
    auto claim = platform::claim_single_instance("test.restart", self, [](platform::SecondInstance) {});
    ASSERT_TRUE(claim && claim->guard);

    std::vector<std::string> steps;
    RestartHooks hooks;
    // Both hooks capture claim by reference: release empties its guard so that another process
    // could take the lock, and reclaim overwrites it with a new claim under the same name.
    hooks.release = [&] {
        steps.emplace_back("release");
        claim->guard.reset();
    };
    hooks.reclaim = [&] {
        steps.emplace_back("reclaim");
        claim = platform::claim_single_instance("test.restart", self, [](platform::SecondInstance) {});
    };
    // The program that would watch the start cannot be run either.
    auto restarted = restart_current(root.dir.path(), "tolvan-launcher", {"tolvan-launcher", "--minimized"}, hooks,
                                     root.dir / "versions/0.2.0/tolvan-launcher");
    ASSERT_FALSE(restarted);
    EXPECT_STREQ(restarted.error().kind(), "runtime");
    // Finding execv in the text shows that the failure came from starting the program and not from
    // an earlier check.
    EXPECT_NE(restarted.error().display().find("execv"), std::string::npos) << restarted.error().display();
    // Exactly one release followed by one reclaim: the lock is given up before the start and taken
    // back only after it failed.
    EXPECT_EQ(steps, (std::vector<std::string>{"release", "reclaim"}));

    // This process is the launcher again: a later start hands over to it.
    ASSERT_TRUE(claim && claim->guard);
    auto later = platform::claim_single_instance("test.restart", {{"second"}, "/"}, [](platform::SecondInstance) {});
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->handed_over);
    // The installed version stays for the next start.
    EXPECT_EQ(fs::read_symlink(root.dir / "current"), fs::path("versions/0.2.0"));
}

// An install root is recognised by its layout: the program's folder must be a valid version name
// directly under versions. Other places give an empty result, and desktop_executable then returns
// the path it was given.
TEST(TreeInstall, OnlyAProgramInsideAVersionsFolderHasAnInstallRoot) {
    Root root;
    EXPECT_EQ(install_root_for(root.dir / "versions/0.1.197/tolvan-launcher"), root.dir.path());
    EXPECT_EQ(install_root_for(root.dir / "current/tolvan-launcher"), root.dir.path()) << "through the link";
    testing::write_file(root.dir / "build/tolvan-launcher", "x");
    EXPECT_FALSE(install_root_for(root.dir / "build/tolvan-launcher"));
    EXPECT_FALSE(install_root_for("/usr/bin/tolvan-launcher"));
    testing::write_file(root.dir / "versions/not-a-version/tolvan-launcher", "x");
    EXPECT_FALSE(install_root_for(root.dir / "versions/not-a-version/tolvan-launcher"));

    // The desktop's entries start `current`, so they follow an update; a build tree starts itself.
    EXPECT_EQ(desktop_executable(root.dir / "versions/0.1.197/tolvan-launcher"), root.dir / "current/tolvan-launcher");
    EXPECT_EQ(desktop_executable(root.dir / "build/tolvan-launcher"), root.dir / "build/tolvan-launcher");
}

}  // namespace
}  // namespace tolvan::self_update
