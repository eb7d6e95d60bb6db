// The launcher's self-update in the real window: the launcher runs from an
// install root laid out by scripts/package.sh (versions/<v>, current), the
// demo backend offers the next version signed with the demo update key, the
// player accepts in the dialog, and the launcher verifies, installs, switches
// `current` and replaces itself (execv) by the new version. A tampered package
// is refused and nothing switches; a launcher run from the build tree cannot
// install. Runs under xvfb-run -a dbus-run-session; every XDG folder lives in
// a temporary folder and every process the test starts is ended in TearDown.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/crash_check.hpp"
#include "e2e/road/demo_road.hpp"
#include "e2e/road/window_driver.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct SelfUpdate : ::testing::Test, WindowDriver {
    fs::path dir;
    fs::path root;
    std::string api_port;
    pid_t devserver = -1;
    pid_t launcher_pid = -1;
    std::vector<pid_t> others;
    const std::string current_version = required_env("TOLVAN_CURRENT_VERSION");
    const std::string next_version = required_env("TOLVAN_NEXT_VERSION");

    fs::path data() const { return road_data(dir); }

    std::vector<std::string> env() const { return road_environment(dir, socket_path, api_port); }

    // The demo backend offering the release of `release_dir`, and the install
    // root of the build's launcher under <dir>/install.
    void start_demo(const fs::path& release_dir) {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        ASSERT_FALSE(current_version.empty() || next_version.empty()) << "TOLVAN_CURRENT_VERSION / TOLVAN_NEXT_VERSION";
        // The program run from the install starts the stand-in xdg-open only
        // for links; none is followed here.
        dir = make_road_folder("tolvan-selfupdate");
        socket_path = dir / "control.sock";
        root = dir / "install";
        shots = env_or("TOLVAN_E2E_SHOTS", (dir / "shots").c_str());
        fs::create_directories(shots);

        const std::string package = "bash '" + required_env("TOLVAN_PACKAGE_SCRIPT") + "' --program '" +
                                    required_env("TOLVAN_LAUNCHER") + "' --version " + current_version + " --key '" +
                                    required_env("TOLVAN_UPDATE_KEY") + "' --out '" + (dir / "package").string() +
                                    "' --root '" + root.string() + "' >'" + (dir / "package.out").string() + "' 2>&1";
        ASSERT_EQ(std::system(package.c_str()), 0) << read_file(dir / "package.out");

        const auto demo = start_demo_backend(env_or("TOLVAN_DEVSERVER", "tolvan-devserver"), dir / "demo",
                                             {"--launcher-release", release_dir.string()});
        devserver = demo.pid;
        ASSERT_TRUE(demo.error.empty()) << demo.error;
        api_port = demo.api_port;
    }

    void start_launcher(const std::string& program) {
        launcher_pid = start({program}, env(), dir / "launcher.out");
        ASSERT_GT(launcher_pid, 0);
        wait_for_page(dir / "launcher.out");
    }

    void TearDown() override {
        end_and_check_crashes(launcher_pid, "the launcher", dir);
        if (!dir.empty())
            for (const pid_t pid : processes_with_env("E2E_DIR=" + dir.string())) ::kill(pid, SIGKILL);
        for (const pid_t pid : others) kill_and_reap(pid);
        if (devserver > 0) {
            ::kill(devserver, SIGCONT);
            kill_and_reap(devserver);
        }
        keep_or_remove_road_folder(dir, ::testing::Test::HasFailure());
    }

    // What a command answers: "ok <JSON answer>" or "ok \"error <JSON error>\"".
    std::string invoke(const std::string& command, std::chrono::milliseconds timeout = 10s) {
        eval("(window.__answer = null, window.__TOLVAN__.invoke(" + nlohmann::json(command).dump() +
             ", {}).then(v => window.__answer = v, e => window.__answer = 'error ' + JSON.stringify(e)), 1)");
        std::string answer;
        eventually(
            [&] {
                answer = eval("window.__answer");
                return answer != "ok null";
            },
            timeout);
        return answer;
    }
    std::string launcher_version() { return invoke("launcher_version"); }
    std::string logs() { return road_logs(dir); }
    fs::path current_target() const {
        std::error_code ec;
        return fs::read_symlink(root / "current", ec);
    }
    // The offer the boot check opens by itself.
    void wait_for_offer() {
        ASSERT_TRUE(eventually([&] { return text_shown("NOUVELLE VERSION DISPONIBLE"); }, 30s)) << body() << logs();
        EXPECT_TRUE(text_shown("Version " + next_version)) << body();
        EXPECT_TRUE(text_shown("le launcher se relance tout seul dans sa nouvelle version")) << body();
    }
};

TEST_F(SelfUpdate, AcceptedUpdateInstallsSwitchesAndRestartsIntoTheNewVersion) {
    start_demo(required_env("TOLVAN_DEMO_RELEASE"));
    if (HasFatalFailure() || IsSkipped()) return;
    start_launcher((root / "current" / "tolvan-launcher").string());
    if (HasFatalFailure()) return;
    EXPECT_EQ(launcher_version(), "ok \"" + current_version + "\"");

    // The desktop's link handler starts the program through `current`.
    const fs::path entry = dir / "data" / "applications" / "app.tolvan.launcher.desktop";
    EXPECT_TRUE(eventually([&] { return fs::exists(entry); }, 10s));
    // A path without reserved characters is written unquoted.
    EXPECT_NE(read_file(entry).find("Exec=" + (root / "current" / "tolvan-launcher").string() + " %u"),
              std::string::npos)
        << read_file(entry);
    EXPECT_NE(read_file(root / "app.tolvan.launcher.desktop").find((root / "current" / "tolvan-launcher").string()),
              std::string::npos);

    wait_for_offer();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(text_shown("Nouveautés")) << body();
    EXPECT_TRUE(text_shown("Le paquet est vérifié (signature minisign) avant d'être installé.")) << body();
    // The offer opens as the window first shows and fits the sign-in card:
    // the first frames on screen may still be the window's first size.
    std::this_thread::sleep_for(3s);
    shot("self-update-offered");

    // Accept. The backend runs in short slices until the first progress
    // event, so the download can be seen in progress.
    listen("updater-progress");
    listen("updater-installing");
    ASSERT_EQ(::kill(devserver, SIGSTOP), 0);
    ASSERT_TRUE(click("Télécharger et installer")) << body();
    // Read while the backend is held: once it runs freely the launcher may
    // restart (and its page lose the recorded events) at any moment.
    nlohmann::json progress = nlohmann::json::array();
    const bool progressed = eventually(
        [&] {
            ::kill(devserver, SIGCONT);
            std::this_thread::sleep_for(10ms);
            ::kill(devserver, SIGSTOP);
            progress = events("updater-progress");
            return !progress.empty();
        },
        30s);
    if (progressed && text_shown("Téléchargement de la version " + next_version)) shot("self-update-downloading");
    ASSERT_EQ(::kill(devserver, SIGCONT), 0);
    ASSERT_TRUE(progressed) << body() << logs();
    EXPECT_TRUE(progress[0].contains("downloaded") && progress[0].contains("total")) << progress.dump();

    // The installed version comes back in its place, watched by the same
    // process (execv keeps the pid) until its page shows; then only it runs.
    ASSERT_TRUE(eventually([&] { return launcher_version() == "ok \"" + next_version + "\""; }, 60s))
        << launcher_version() << "\n--- logs\n"
        << logs();
    EXPECT_EQ(wait_exit(launcher_pid, 30s), std::optional<int>(0)) << logs();
    launcher_pid = -1;
    pid_t restarted = -1;
    const fs::path new_program = root / "versions" / next_version / "tolvan-launcher";
    for (const pid_t pid : processes_with_env("E2E_DIR=" + dir.string())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == new_program) restarted = pid;
    }
    ASSERT_GT(restarted, 0) << "no process runs " << new_program;
    EXPECT_EQ(current_target(), fs::path("versions") / next_version);
    EXPECT_FALSE(fs::exists(root / "trial.json")) << "its trial ended with its page";
    EXPECT_TRUE(fs::exists(root / "versions" / current_version / "tolvan-launcher")) << "the step back is kept";
    for (const auto& e : fs::directory_iterator(root / "versions"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".staging")) << e.path();
    const std::string all = logs();
    EXPECT_NE(all.find("updater: version installée version=" + next_version), std::string::npos) << all;
    EXPECT_NE(all.find("Tolvan Launcher starting (version " + next_version + ")"), std::string::npos) << all;

    // The restarted launcher holds the single-instance lock again: a second
    // start hands its command line over and leaves.
    wait_for_page(dir / "launcher.out");
    if (HasFatalFailure()) return;
    const pid_t second = start({(root / "current" / "tolvan-launcher").string()}, env(), dir / "second.out");
    others.push_back(second);
    EXPECT_EQ(wait_exit(second, 30s), std::optional<int>(0)) << read_file(dir / "second.out");
    EXPECT_EQ(::kill(restarted, 0), 0);

    // After the restart, what the installed version brings.
    EXPECT_TRUE(eventually([&] { return text_shown("Mise à jour installée"); }, 20s)) << body();
    EXPECT_TRUE(text_shown("Quoi de neuf")) << body();
    // The kicker is shown in capitals; the text itself names the version.
    EXPECT_EQ(page("document.body.textContent.includes(" + nlohmann::json("Version " + next_version).dump() + ")"),
              "ok true");
    shot("self-update-restarted");
}

TEST_F(SelfUpdate, TamperedPackageIsRefusedAndNothingSwitches) {
    // The published release with one byte of its package changed; the
    // signature is the genuine one.
    const fs::path tampered = fs::path(::testing::TempDir()) / ("tampered-release-" + std::to_string(::getpid()));
    fs::remove_all(tampered);
    fs::copy(required_env("TOLVAN_DEMO_RELEASE"), tampered, fs::copy_options::recursive);
    const auto record = nlohmann::json::parse(read_file(tampered / "release.json"));
    const fs::path package = tampered / record.at("package").get<std::string>();
    std::string bytes = read_file(package);
    ASSERT_GT(bytes.size(), 1000u);
    bytes[bytes.size() / 2] ^= 0x01;
    std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;

    start_demo(tampered);
    if (HasFatalFailure() || IsSkipped()) return;
    start_launcher((root / "current" / "tolvan-launcher").string());
    if (HasFatalFailure()) return;
    wait_for_offer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(click("Télécharger et installer")) << body();
    ASSERT_TRUE(eventually([&] { return text_shown("La mise à jour n'a pas pu s'installer"); }, 60s))
        << body() << logs();
    // What happened, in the words of a refused signature, not a network's.
    EXPECT_TRUE(text_shown("Tolvan n'a pas pu vérifier que les fichiers de cette version viennent bien de nous"))
        << body();
    shot("self-update-refused");

    // The command's own answer says why.
    EXPECT_NE(invoke("updater_install", 60s).find("signature du paquet refus"), std::string::npos);
    EXPECT_EQ(current_target(), fs::path("versions") / current_version);
    EXPECT_FALSE(fs::exists(root / "versions" / next_version));
    for (const auto& e : fs::directory_iterator(root / "versions"))
        EXPECT_EQ(e.path().filename(), current_version) << e.path();
    EXPECT_EQ(launcher_version(), "ok \"" + current_version + "\"");
    fs::remove_all(tampered);
}

TEST_F(SelfUpdate, ALauncherRunFromTheBuildTreeCannotInstall) {
    start_demo(required_env("TOLVAN_DEMO_RELEASE"));
    if (HasFatalFailure() || IsSkipped()) return;
    start_launcher(required_env("TOLVAN_LAUNCHER"));
    if (HasFatalFailure()) return;
    wait_for_offer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(click("Télécharger et installer")) << body();
    ASSERT_TRUE(eventually([&] { return text_shown("La mise à jour n'a pas pu s'installer"); }, 60s))
        << body() << logs();
    EXPECT_NE(invoke("updater_install", 60s).find("indisponible pour cette installation"), std::string::npos);
    // The install root laid out beside it is left alone.
    EXPECT_EQ(current_target(), fs::path("versions") / current_version);
    EXPECT_FALSE(fs::exists(root / "versions" / next_version));
    EXPECT_EQ(launcher_version(), "ok \"" + current_version + "\"");
}

}  // namespace
}  // namespace tolvan::e2e
