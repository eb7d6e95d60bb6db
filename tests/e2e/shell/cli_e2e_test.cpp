// tolvan-cli against the real set-up, with its data folders in a temporary folder.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/shell/process_helpers.hpp"

namespace tolvan::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the command-line program as a child process and checks its exit code, the JSON lines it
// printed and the files it left. Every test goes through run(), which turns one set of arguments
// into a code and parsed lines. Calls within a test share its temporary folder, which TearDown
// removes.
struct Cli : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/tolvan-cli-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    struct Run {
        int code;
        std::vector<nlohmann::json> lines;
    };
    Run run(const std::vector<std::string>& args) {
        const char* cli = std::getenv("TOLVAN_CLI");
        std::vector<std::string> argv{cli ? cli : "tolvan-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path out = dir / "out.txt";
        // Output of an earlier run in the same test must not be read as this one's.
        fs::remove(out);
        const pid_t pid = start(argv, {"XDG_DATA_HOME=" + dir.string(), "TOLVAN_LOG=off"}, out);
        const auto code = wait_exit(pid, 30s);
        if (!code) kill_and_reap(pid);
        // -1 stands for no exit code within 30 seconds, so a hung run fails a check for 0 or 1.
        Run result{code.value_or(-1), {}};
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);)
            if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) result.lines.push_back(j);
        return result;
    }
};

TEST_F(Cli, PrintsTheAnswerAndExitsWithZero) {
    const auto r = run({"invoke", "launcher_version"});
    EXPECT_EQ(r.code, 0);
    // Stops the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), (nlohmann::json{{"answer", "0.1.197"}}));
    EXPECT_TRUE(fs::is_directory(dir / "app.tolvan.launcher" / "games")) << "the real set-up ran";
}

TEST_F(Cli, PrintsTheRefusalAndExitsWithOne) {
    const auto r = run({"invoke", "set_close_to_tray", R"({"enabled":"yes"})"});
    EXPECT_EQ(r.code, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(
        r.lines.back()["error"],
        "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(Cli, WritesPreferencesToTheDataFolder) {
    EXPECT_EQ(run({"invoke", "set_start_minimized", R"({"enabled":true})"}).code, 0);
    // Compared as raw text, so key order and spacing count too.
    EXPECT_EQ(
        read_file(dir / "app.tolvan.launcher" / "startup.json"),
        R"({"close_to_tray":true,"start_minimized":true,"crash_reports_anonymous":false,"auto_clean_logs":true})");
}

TEST_F(Cli, WaitsForANamedEventUntilItsTimeOut) {
    // The 3 second time-out ends well before run() would kill the process at 30.
    const auto r = run({"invoke", "app_quit_ack", "--until", "tray-quit-requested", "--timeout", "3"});
    EXPECT_EQ(r.code, 1);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], (nlohmann::json{{"answer", nullptr}}));
    EXPECT_EQ(r.lines[1], (nlohmann::json{{"error", "tolvan-cli: time-out"}}));
}

}  // namespace
}  // namespace tolvan::e2e
