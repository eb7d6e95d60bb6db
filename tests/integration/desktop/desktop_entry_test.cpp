// The tolvan:// handler entries, as the launcher registers them and as the
// package script lays them out, checked by the desktop's own tools: every
// install root (spaces, %, $, quotes, backslashes) gives an entry that
// desktop-file-validate accepts and GIO starts with the link as one
// argument; an ordinary root also works with xdg-open when no desktop is
// recognised (its generic mode reads the Exec line by itself).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_integration.hpp"
#include "support/files/files.hpp"

namespace tolvan {
namespace {

using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLink = "tolvan://join?token=abcd-1234";

// Runs a program with exactly `env` as its environment; its exit status.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& output = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> pairs;
        for (const auto& [name, value] : env) pairs.push_back(name + "=" + value);
        std::vector<char*> envp, args;
        for (auto& p : pairs) envp.push_back(p.data());
        envp.push_back(nullptr);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (FILE* out = std::freopen(output.c_str(), "w", stdout)) (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A stand-in launcher program that writes its arguments, one a line.
void write_recorder(const fs::path& program, const fs::path& record) {
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\nmv '"
                           << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
}

// Where the installed copy of the recorder program (tests/support/recorder)
// writes its arguments: the package script reads the libraries of what it
// packages, so that test packages a real program, not the script above.
void point_recorder(const fs::path& installed, const fs::path& record) {
    std::ofstream(installed.string() + ".record") << record.string();
}

// What the recorder was started with; waits (bounded) for the program that
// a tool starts in the background.
std::string recorded(const fs::path& record) {
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
    return read_file(record);
}

// The environment of a session xdg-open does not recognise as a desktop (a
// bare compositor such as sway): no XDG_CURRENT_DESKTOP, no session bus, a
// display name (no compositor behind it: only the name tells xdg-open that a
// graphical session runs).
std::map<std::string, std::string> bare_session(const fs::path& home) {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},      {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "share").string()},  {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_DIRS", (home / "system").string()}, {"XDG_CONFIG_DIRS", (home / "system-config").string()},
            {"WAYLAND_DISPLAY", "wayland-tolvan-test"}};
}

struct EnvOverride {
    std::string name;
    std::optional<std::string> old;
    EnvOverride(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvOverride() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

struct Root {
    const char* name;
    const char* folder;
};
const Root kRoots[] = {
    {"plain", "tolvan"},    {"space", "Tolvan Launcher"},   {"percent", "50%cpu %u"},
    {"dollar", "$HOME"},    {"double quote", "say \"hi\""}, {"apostrophe", "l'installation"},
    {"backtick", "a`id`b"}, {"backslash", "back\\slash"},   {"all at once", "a b%c$d\"e`f\\g'h"},
};

// The entry the launcher registers for its own program.
fs::path register_entry(const fs::path& home, const fs::path& program) {
    EnvOverride data("XDG_DATA_HOME", (home / "share").string());
    EnvOverride config("XDG_CONFIG_HOME", (home / "config").string());
    EnvOverride dirs("XDG_DATA_DIRS", (home / "system").string());
    auto registered = platform::register_url_scheme({"app.tolvan.launcher", "Tolvan Launcher", program}, "tolvan");
    EXPECT_TRUE(registered) << registered.error().display();
    return home / "share" / "applications" / "app.tolvan.launcher.desktop";
}

TEST(DesktopEntry, TheRegisteredEntryValidatesAndGioStartsTheProgramWithTheLink) {
    TempDir dir;
    int index = 0;
    for (const auto& root : kRoots) {
        SCOPED_TRACE(root.name);
        const fs::path home = dir.path() / ("home" + std::to_string(++index));
        const fs::path program = dir.path() / root.folder / "current" / "tolvan-launcher";
        const fs::path record = dir.path() / ("opened" + std::to_string(index));
        write_recorder(program, record);
        const fs::path entry = register_entry(home, program);
        const std::string text = read_file(entry);
        EXPECT_EQ(run({"desktop-file-validate", entry.string()}, bare_session(home), dir.path() / "validate.log"), 0)
            << text << read_file(dir.path() / "validate.log");
        EXPECT_EQ(run({"gio", "launch", entry.string(), kLink}, bare_session(home), dir.path() / "gio.log"), 0)
            << text << read_file(dir.path() / "gio.log");
        EXPECT_EQ(recorded(record), std::string(kLink) + "\n") << text;
        if (std::string(root.name) == "plain") {
            EXPECT_NE(text.find("\nExec=" + program.string() + " %u\n"), std::string::npos) << "quoted for nothing:\n"
                                                                                            << text;
        }
    }
}

TEST(DesktopEntry, XdgOpenWithoutADesktopDeliversTheLinkToTheRegisteredProgram) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path program = dir.path() / "install" / "current" / "tolvan-launcher";
    const fs::path record = dir.path() / "opened";
    write_recorder(program, record);
    register_entry(home, program);
    EXPECT_EQ(run({"xdg-open", kLink}, bare_session(home), dir.path() / "xdg-open.log"), 0)
        << read_file(dir.path() / "xdg-open.log");
    EXPECT_EQ(recorded(record), std::string(kLink) + "\n") << read_file(dir.path() / "xdg-open.log");
}

// A copy the package seeded registers the package's start command, named
// as TryExec too: once the package is removed, no link starts anything.
TEST(DesktopEntry, AnEntryThroughThePackagesCommandStartsNothingOnceThatCommandIsGone) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path command = dir.path() / "usr" / "games" / "tolvan-launcher";
    const fs::path record = dir.path() / "opened";
    write_recorder(command, record);
    EnvOverride data("XDG_DATA_HOME", (home / "share").string());
    EnvOverride config("XDG_CONFIG_HOME", (home / "config").string());
    EnvOverride dirs("XDG_DATA_DIRS", (home / "system").string());
    const platform::DesktopApp app{"app.tolvan.launcher", "Tolvan Launcher", command, true};
    ASSERT_TRUE(platform::register_url_scheme(app, "tolvan"));
    auto autostart = platform::make_autostart(app);
    ASSERT_TRUE(autostart->enable());
    const fs::path entry = home / "share" / "applications" / "app.tolvan.launcher.desktop";
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("\nTryExec=" + command.string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(run({"desktop-file-validate", entry.string()}, bare_session(home), dir.path() / "validate.log"), 0)
        << text << read_file(dir.path() / "validate.log");
    EXPECT_EQ(run({"xdg-open", kLink}, bare_session(home), dir.path() / "xdg-open.log"), 0)
        << read_file(dir.path() / "xdg-open.log");
    EXPECT_EQ(recorded(record), std::string(kLink) + "\n");

    // The package goes; the entries the launcher wrote stay in the home.
    fs::remove(record);
    fs::remove(command);
    EXPECT_NE(run({"xdg-open", kLink}, bare_session(home), dir.path() / "xdg-open.log"), 0)
        << read_file(dir.path() / "xdg-open.log");
    EXPECT_NE(run({"gio", "launch", entry.string(), kLink}, bare_session(home), dir.path() / "gio.log"), 0)
        << read_file(dir.path() / "gio.log");
    EXPECT_FALSE(fs::exists(record)) << "a link started something";

    // What a copy left behind does when started by hand: its entries go.
    ASSERT_TRUE(platform::remove_desktop_entries(app));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(*autostart->is_enabled());
}

// scripts/package.sh --root lays the install out with its entry beside it.
TEST(DesktopEntry, ThePackageEntryValidatesAndOpensForEveryInstallRoot) {
    const fs::path source = TOLVAN_TEST_SOURCE_DIR;
    if (run({"sh", "-c", "command -v minisign"}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}) != 0)
        GTEST_SKIP() << "minisign missing (make deps)";
    TempDir dir;
    int index = 0;
    for (const auto& root : kRoots) {
        SCOPED_TRACE(root.name);
        const fs::path home = dir.path() / ("home" + std::to_string(++index));
        const fs::path record = dir.path() / ("opened" + std::to_string(index));
        const fs::path install = dir.path() / root.folder;
        ASSERT_EQ(run({"bash", (source / "scripts" / "package.sh").string(), "--program", TOLVAN_TEST_RECORDER,
                       "--version", "1.2.3", "--key", (source / "tests/support/test_pki/demo_update.key").string(),
                       "--out", (dir.path() / ("out" + std::to_string(index))).string(), "--root", install.string()},
                      bare_session(home), dir.path() / "package.log"),
                  0)
            << read_file(dir.path() / "package.log");
        point_recorder(install / "current" / "tolvan-launcher", record);
        const fs::path entry = install / "app.tolvan.launcher.desktop";
        const std::string text = read_file(entry);
        EXPECT_EQ(run({"desktop-file-validate", entry.string()}, bare_session(home), dir.path() / "validate.log"), 0)
            << text << read_file(dir.path() / "validate.log");
        EXPECT_EQ(run({"gio", "launch", entry.string(), kLink}, bare_session(home), dir.path() / "gio.log"), 0)
            << text << read_file(dir.path() / "gio.log");
        EXPECT_EQ(recorded(record), std::string(kLink) + "\n") << text;
        if (std::string(root.name) != "plain") continue;
        // Installed as the tolvan:// handler, xdg-open's generic mode starts it.
        fs::create_directories(home / "share" / "applications");
        fs::copy_file(entry, home / "share" / "applications" / "app.tolvan.launcher.desktop");
        ASSERT_EQ(
            run({"xdg-mime", "default", "app.tolvan.launcher.desktop", "x-scheme-handler/tolvan"}, bare_session(home)),
            0);
        fs::remove(record);
        EXPECT_EQ(run({"xdg-open", kLink}, bare_session(home), dir.path() / "xdg-open.log"), 0)
            << text << read_file(dir.path() / "xdg-open.log");
        EXPECT_EQ(recorded(record), std::string(kLink) + "\n") << text;
    }
}

}  // namespace
}  // namespace tolvan
