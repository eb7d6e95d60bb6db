// The package's start command (packaging/debian/tolvan-launcher.sh), run as
// the menu and links run it, over a stand-in of the installed package in a
// folder of its own: the player's copy follows the package's bytes, not only
// its version; a copy that cannot start here gives way (seeded again, else
// the packaged program runs); a version on trial starts watched by the
// packaged program. The player's data stays on every road.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files/files.hpp"

namespace tolvan {
namespace {

using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;

// The package as installed under <system>: the program, its version, and
// the start command pointed at them.
struct Package {
    explicit Package(const fs::path& system) : lib(system / "usr/lib/tolvan-launcher"), command(system / "tolvan") {
        fs::create_directories(lib);
        std::string text = read_file(fs::path(TOLVAN_TEST_SOURCE_DIR) / "packaging/debian/tolvan-launcher.sh");
        text = std::regex_replace(text, std::regex("\nwrapper=/usr/games/tolvan-launcher\n"),
                                  "\nwrapper=" + command.string() + "\n");
        text = std::regex_replace(text, std::regex("\npackaged=/usr/lib/tolvan-launcher\n"),
                                  "\npackaged=" + lib.string() + "\n");
        std::ofstream(command) << text;
        fs::permissions(command, fs::perms::owner_all);
    }
    // A program that answers the start check and records how it was started.
    void put(const std::string& version, const std::string& build) {
        std::ofstream(lib / "version") << version << "\n";
        write_program(lib / "tolvan-launcher", build);
    }
    static void write_program(const fs::path& path, const std::string& build) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n# " << build << "\n[ \"$1\" = --self-check ] && exit 0\n"
                            << "printf '%s\\n' \"$0\" \"$@\" >\"$HOME/started\"\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    fs::path lib;
    fs::path command;
};

struct Player {
    explicit Player(const fs::path& home_folder) : home(home_folder) {
        fs::create_directories(home);
        testing::write_file(data() / "games/kept.txt", "the player's");
    }
    fs::path data() const { return home / ".local/share/app.tolvan.launcher"; }
    fs::path root() const { return data() / "program"; }
    // Starts the command as the menu does (with a link); what started, one word a line.
    std::string start(const Package& package) const {
        fs::remove(home / "started");
        const std::string line = "env -i HOME='" + home.string() + "' PATH=/usr/bin:/bin '" + package.command.string() +
                                 "' tolvan://join?x=1 >'" + (home / "out").string() + "' 2>&1";
        const int status = std::system(line.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(home / "out");
        return read_file(home / "started");
    }
    std::string current() const { return fs::read_symlink(root() / "current").string(); }
    // As the self-updater leaves it: `current` on versions/<version>.
    void switch_to(const std::string& version) const {
        fs::remove(root() / "current");
        fs::create_directory_symlink("versions/" + version, root() / "current");
    }
    fs::path home;
};

TEST(StartCommand, TheCopyFollowsThePackagesBytesAndANewerSelfUpdateStays) {
    TempDir dir;
    Package package(dir / "system");
    Player player(dir / "home");
    const std::string copy = (player.root() / "current/tolvan-launcher").string();
    const std::string link = "tolvan://join?x=1\n";

    package.put("1.0", "build A");
    EXPECT_EQ(player.start(package), copy + "\n" + link) << "first start: seeded, the copy runs";
    EXPECT_EQ(player.current(), "versions/1.0");

    // A rebuild of the same version (another release's build, a fix).
    package.put("1.0", "build B");
    EXPECT_EQ(player.start(package), copy + "\n" + link);
    EXPECT_EQ(read_file(copy), read_file(package.lib / "tolvan-launcher")) << "same version, other bytes";

    // A damaged copy: `apt install --reinstall` leaves the same package, and the next start repairs it.
    std::ofstream(copy, std::ios::trunc) << "#!/bin/sh\nexit 3\n";
    EXPECT_EQ(player.start(package), copy + "\n" + link);
    EXPECT_EQ(read_file(copy), read_file(package.lib / "tolvan-launcher")) << "damaged copy";

    // A newer version the self-updater installed is kept over an older package.
    Package::write_program(player.root() / "versions/1.1/tolvan-launcher", "self-updated");
    player.switch_to("1.1");
    EXPECT_EQ(player.start(package), copy + "\n" + link);
    EXPECT_EQ(player.current(), "versions/1.1");
    EXPECT_NE(read_file(copy).find("self-updated"), std::string::npos);
    EXPECT_EQ(read_file(player.data() / "games/kept.txt"), "the player's");
}

TEST(StartCommand, ACopyThatCannotStartHereGivesWayAndTheDataStays) {
    TempDir dir;
    Package package(dir / "system");
    Player player(dir / "home");
    package.put("1.0", "build A");
    (void)player.start(package);
    const std::string link = "tolvan://join?x=1\n";
    const std::string copy = (player.root() / "current/tolvan-launcher").string();

    // A self-updated version linked to a library this system no longer has
    // (a release upgrade): the loader refuses it before it runs.
    const fs::path stale = player.root() / "versions/1.1/tolvan-launcher";
    fs::create_directories(stale.parent_path());
    fs::copy_file(TOLVAN_NEEDS_GONE_LIBRARY, stale);
    player.switch_to("1.1");
    EXPECT_EQ(player.start(package), copy + "\n" + link) << read_file(player.home / "out");
    EXPECT_EQ(player.current(), "versions/1.0") << "seeded again from the package";
    EXPECT_EQ(read_file(player.data() / "games/kept.txt"), "the player's");

    // A home mounted noexec: no copy can run, the packaged program does.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a noexec home needs root";
    Player noexec(dir / "noexec-home");
    ASSERT_EQ(::mount("tmpfs", noexec.home.c_str(), "tmpfs", MS_NOEXEC, "mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{noexec.home};
    testing::write_file(noexec.data() / "games/kept.txt", "the player's");
    EXPECT_EQ(noexec.start(package), (package.lib / "tolvan-launcher").string() + "\n" + link)
        << read_file(noexec.home / "out");
    EXPECT_EQ(read_file(noexec.data() / "games/kept.txt"), "the player's");
}

TEST(StartCommand, AVersionOnTrialStartsWatchedByThePackagedProgram) {
    TempDir dir;
    Package package(dir / "system");
    Player player(dir / "home");
    package.put("1.0", "build A");
    (void)player.start(package);
    Package::write_program(player.root() / "versions/1.1/tolvan-launcher", "self-updated");
    player.switch_to("1.1");
    testing::write_file(player.root() / "trial.json", R"({"version":"1.1","previous":"1.0"})");
    EXPECT_EQ(player.start(package), (package.lib / "tolvan-launcher").string() + "\n--start-in\n" +
                                         player.root().string() + "\ntolvan://join?x=1\n");
}

}  // namespace
}  // namespace tolvan
