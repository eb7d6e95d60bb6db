// The headless shell's bridge rules and the platform facilities of the shell:
// the single instance and the desktop entries.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <condition_variable>

#include <gtest/gtest.h>

#include "platform/desktop_integration.hpp"
#include "platform/single_instance.hpp"
#include "shell/headless_shell.hpp"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tolvan-shell-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Points an environment variable somewhere else for one test.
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

TEST(SingleInstance, ALaterClaimHandsItsCommandLineToTheFirst) {
    TempDir dir;
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path.string());
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<platform::SecondInstance> received;
    auto first = platform::claim_single_instance("test.instance", {{"first"}, "/"}, [&](platform::SecondInstance s) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(s));
        cv.notify_all();
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->guard);
    EXPECT_EQ(fs::status(dir.path / "test.instance.sock").permissions() & fs::perms::group_all, fs::perms::none);

    auto second = platform::claim_single_instance(
        "test.instance", {{"/usr/bin/tolvan-launcher", "tolvan://join?token=abcdefgh"}, "/home"}, [](auto) {});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->guard);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].argv, (std::vector<std::string>{"/usr/bin/tolvan-launcher", "tolvan://join?token=abcdefgh"}));
    EXPECT_EQ(received[0].cwd, "/home");
}

TEST(SingleInstance, TheLockIsReleasedWithTheGuard) {
    TempDir dir;
    EnvOverride runtime("XDG_RUNTIME_DIR", dir.path.string());
    {
        auto first = platform::claim_single_instance("test.instance", {{"a"}, "/"}, [](auto) {});
        ASSERT_TRUE(first && first->guard);
    }
    auto again = platform::claim_single_instance("test.instance", {{"b"}, "/"}, [](auto) {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->guard) << "a new first instance after the old one ended";
}

TEST(Autostart, WritesAndRemovesTheLoginEntry) {
    TempDir dir;
    EnvOverride config("XDG_CONFIG_HOME", dir.path.string());
    auto autostart = platform::make_autostart({"app.tolvan.launcher", "Tolvan Launcher", "/opt/tolvan launcher/bin"});
    EXPECT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->enable());
    EXPECT_EQ(autostart->is_enabled(), true);
    std::ifstream in(dir.path / "autostart" / "app.tolvan.launcher.desktop");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"/opt/tolvan launcher/bin\"\n"), std::string::npos) << text;
    ASSERT_TRUE(autostart->disable());
    EXPECT_EQ(autostart->is_enabled(), false);
}

TEST(HeadlessBridge, ChecksPluginCommandsAgainstTheGrant) {
    shell::HeadlessShell shell;
    struct Case {
        const char* name;
        const char* key;
        const char* args;
        ipc::Answer::Kind kind;
    };
    const Case cases[] = {
        {"granted window command", "plugin:window|show", R"({"label":"main"})", ipc::Answer::Kind::Ok},
        {"size in logical pixels", "plugin:window|set_size", R"({"label":"main","value":{"Logical":{"width":1280,"height":800}}})",
         ipc::Answer::Kind::Ok},
        {"outside the grant", "plugin:window|unminimize", "{}", ipc::Answer::Kind::Refused},
        {"file system refused", "plugin:shell|open", R"({"path":"https://x"})", ipc::Answer::Kind::Refused},
        {"program command without dispatcher", "launcher_version", "{}", ipc::Answer::Kind::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ipc::Answer> answer;
        shell.invoke_from_page({c.key, c.args}, true, [&](ipc::Answer a) { answer = std::move(a); });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, c.kind) << answer->value.dump();
    }
    EXPECT_TRUE(shell.window().visible);
    EXPECT_EQ(shell.window().rect.width, 1280);

    std::optional<ipc::Answer> remote;
    shell.invoke_from_page({"plugin:window|show", "{}"}, false, [&](ipc::Answer a) { remote = std::move(a); });
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->kind, ipc::Answer::Kind::Refused) << "a page of another origin gets nothing";
}

}  // namespace
}  // namespace tolvan
