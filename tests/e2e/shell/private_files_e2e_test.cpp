// A first start of the launcher binary under an empty home folder (virtual
// display, every XDG variable pointing inside it): nothing it leaves in its
// data folder is open to the group or to others.

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "e2e/shell/process_helpers.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

TEST(FirstStart, LeavesNothingInTheDataFolderOpenToOthers) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    char tmpl[] = "/tmp/tolvan-e2e-private-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path home = dir / "home";
    const fs::path run = dir / "run";
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    const fs::path socket_path = dir / "control.sock";
    const fs::path output = dir / "launcher.out";
    const char* launcher = std::getenv("TOLVAN_LAUNCHER");
    // The usual umask of a desktop session: without care, files come out 0644.
    const mode_t old_mask = ::umask(022);
    const pid_t pid =
        start({launcher ? launcher : "tolvan-launcher"},
              {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
               "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_CACHE_HOME=" + (home / ".cache").string(),
               "XDG_RUNTIME_DIR=" + run.string(), "TOLVAN_DEV_CONTROL=" + socket_path.string(), "NO_COLOR=1"},
              output);
    ::umask(old_mask);
    ASSERT_GT(pid, 0);
    const fs::path data = home / ".local/share/app.tolvan.launcher";
    // Loaded page: the web view has made its folders by then.
    const bool loaded = eventually(
        [&] {
            return control(socket_path, "eval location.protocol + document.readyState") == "ok \"tolvan-app:complete\"";
        },
        30s);
    kill_and_reap(pid);
    ASSERT_TRUE(loaded) << read_file(output);

    std::vector<std::string> open_to_others;
    std::size_t seen = 0;
    auto check = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        ++seen;
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            open_to_others.push_back(std::string(mode) + " " + path.string());
        }
    };
    check(data);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
        check(it->path());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::exists(data / "logs")) << "the walk saw the logs";
    EXPECT_GE(seen, 3u);
    EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvan::e2e
