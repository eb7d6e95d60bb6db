// The launcher installed as its package lays it out (scripts/package.sh: the
// signed tree unpacked under versions/<v>, `current`, the desktop entry),
// running in the test's virtual display: Debian's own xdg-open, with no
// desktop it recognises (its generic mode reads the registered entry's Exec
// line itself), hands it a join link through a second launcher. Every XDG
// folder and HOME live in a temporary folder; the test's private session bus
// has only what the test starts.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop/exact_env.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLink = "tolvan://join?token=xdgopen-4242";

struct InstalledLauncher : ::testing::Test {
    fs::path dir;
    fs::path root;
    fs::path socket_path;
    pid_t pid = -1;

    fs::path home() const { return dir / "home"; }
    // A session xdg-open recognises as no desktop: no XDG_CURRENT_DESKTOP nor
    // any desktop's own variable, the system's programs only.
    Env session() const {
        Env env = session_of_the_test();
        env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
        env["HOME"] = home().string();
        env["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
        env["XDG_CONFIG_HOME"] = (home() / ".config").string();
        env["XDG_CACHE_HOME"] = (home() / ".cache").string();
        env["XDG_RUNTIME_DIR"] = (dir / "run").string();
        env["XDG_DATA_DIRS"] = (dir / "system-share").string();
        env["XDG_CONFIG_DIRS"] = (dir / "system-config").string();
        env["LANG"] = "C.UTF-8";
        env["NO_COLOR"] = "1";
        return env;
    }
    std::string eval(const std::string& script) { return control(socket_path, "eval " + script).value_or("err none"); }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        char tmpl[] = "/tmp/tolvan-xdg-open-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (const char* sub : {"home", "run", "system-share", "system-config", "package"})
            fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        root = dir / "Jeux" / "tolvan";
        socket_path = dir / "control.sock";
    }
    void TearDown() override {
        kill_and_reap(pid);
        remove_unless_kept(dir);
    }
};

TEST_F(InstalledLauncher, XdgOpenWithoutADesktopHandsAJoinLinkToTheRunningLauncher) {
    const std::string launcher = std::getenv("TOLVAN_LAUNCHER");
    const std::string source = std::getenv("TOLVAN_SOURCE_DIR");
    const std::string version = std::getenv("TOLVAN_VERSION");
    // The install tree of the package, from the launcher this build made.
    const pid_t packaging = start_exact({"bash", source + "/scripts/package.sh", "--program", launcher, "--version",
                                         version, "--key", source + "/tests/support/test_pki/demo_update.key", "--out",
                                         (dir / "package").string(), "--root", root.string()},
                                        session(), dir / "package.log");
    ASSERT_EQ(wait_exit(packaging, 60s), 0) << read_file(dir / "package.log");
    const fs::path installed = root / "current" / "tolvan-launcher";
    ASSERT_TRUE(fs::exists(installed));

    // Installed as a player installs it: its entry registered as the
    // tolvan:// handler in the player's data folder.
    const fs::path applications = home() / ".local" / "share" / "applications";
    fs::create_directories(applications);
    fs::copy_file(root / "app.tolvan.launcher.desktop", applications / "app.tolvan.launcher.desktop");
    const pid_t mime = start_exact({"xdg-mime", "default", "app.tolvan.launcher.desktop", "x-scheme-handler/tolvan"},
                                   session(), dir / "xdg-mime.log");
    ASSERT_EQ(wait_exit(mime, 20s), 0) << read_file(dir / "xdg-mime.log");

    // The installed launcher runs (and registers its own entry again at start).
    Env env = session();
    env["TOLVAN_DEV_CONTROL"] = socket_path.string();
    pid = start_exact({installed.string()}, env, dir / "launcher.out");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return control(socket_path, "eval 1").has_value(); }, 30s))
        << read_file(dir / "launcher.out");
    ASSERT_TRUE(eventually(
        [&] { return eval("location.protocol + document.readyState") == "ok \"tolvan-app:complete\""; }, 30s))
        << eval("location.href");
    eval(
        "(window.__joins = [], window.__TOLVAN__.listen('join-deeplink', e => window.__joins.push(e.payload.token)), "
        "1)");
    const std::string entry = read_file(applications / "app.tolvan.launcher.desktop");
    EXPECT_NE(entry.find("\nExec=" + installed.string() + " %u\n"), std::string::npos) << entry;

    // Debian's xdg-open, in its generic mode, starts the entry's program with
    // the link: that second launcher hands it over and exits.
    const pid_t opener = start_exact({"xdg-open", kLink}, session(), dir / "xdg-open.log");
    ASSERT_GT(opener, 0);
    EXPECT_EQ(wait_exit(opener, 30s), 0) << read_file(dir / "xdg-open.log");
    EXPECT_TRUE(eventually([&] { return eval("JSON.stringify(window.__joins)") == "ok \"[\\\"xdgopen-4242\\\"]\""; }))
        << eval("JSON.stringify(window.__joins)") << "\n--- xdg-open\n"
        << read_file(dir / "xdg-open.log") << "\n--- launcher\n"
        << read_file(dir / "launcher.out") << "\n--- entry\n"
        << entry;
    EXPECT_EQ(::kill(pid, 0), 0) << "the running launcher stays";
}

}  // namespace
}  // namespace tolvan::e2e
