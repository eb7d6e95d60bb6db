#include <gtest/gtest.h>

#include "discord/ipc_client.hpp"
#include "fake_discord/fake_discord.hpp"
#include "support/launch_fixtures/temp_dir.hpp"

namespace tolvan::discord {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using Json = nlohmann::json;

constexpr const char* kAppId = "1180000000000000001";

IpcOptions options(const testing::TempDir& dir, std::chrono::milliseconds deadline = kIoDeadline) {
    return IpcOptions{dir.path(), deadline, 4242};
}

TEST(DiscordIpc, HandshakeThenActivityAnsweredByNonce) {
    testing::TempDir dir;
    FakeDiscord peer(dir.path(), kAppId);
    auto client = IpcClient::connect(kAppId, options(dir));
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_TRUE((*client)->set_activity(Json{{"details", "Dans le launcher"}}));
    ASSERT_TRUE((*client)->set_activity(std::nullopt));
    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["args"]["pid"], 4242);
    EXPECT_EQ(commands[0]["args"]["activity"]["details"], "Dans le launcher");
    EXPECT_TRUE(commands[1]["args"]["activity"].is_null());
    EXPECT_NE(commands[0]["nonce"], commands[1]["nonce"]);
    EXPECT_EQ(peer.handshakes(), 1);
}

TEST(DiscordIpc, SocketFolderFollowsTheEnvironment) {
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* saved_tmp = std::getenv("TMPDIR");
    const std::string runtime = saved_runtime ? saved_runtime : "";
    const std::string tmp = saved_tmp ? saved_tmp : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(socket_folder(), "/run/user/7");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(socket_folder(), "/var/tmp/x");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(socket_folder(), "/tmp");
    if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    if (saved_tmp) ::setenv("TMPDIR", tmp.c_str(), 1);
}

TEST(DiscordIpc, FindsTheClientOnALaterIndex) {
    testing::TempDir dir;
    FakeDiscord peer(dir.path(), kAppId, 7);
    auto client = IpcClient::connect(kAppId, options(dir));
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_TRUE((*client)->set_activity(Json{{"details", "x"}}));
    EXPECT_EQ(peer.commands().size(), 1u);
}

TEST(DiscordIpc, FailuresAreErrorsNeverHangs) {
    struct Case {
        const char* name;
        FakeDiscord::Mode mode;
        bool connects;
    };
    const Case cases[] = {
        {"error answer", FakeDiscord::Mode::ErrorOnSet, true},
        {"closed after the handshake", FakeDiscord::Mode::CloseAfterHandshake, true},
        {"stalled on set", FakeDiscord::Mode::StallOnSet, true},
        {"stalled handshake", FakeDiscord::Mode::StallHandshake, false},
        {"bytes that are not frames", FakeDiscord::Mode::Garbage, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        FakeDiscord peer(dir.path(), kAppId);
        peer.set_mode(c.mode);
        const auto started = std::chrono::steady_clock::now();
        auto client = IpcClient::connect(kAppId, options(dir, 300ms));
        EXPECT_EQ(client.has_value(), c.connects);
        if (client) {
            EXPECT_FALSE((*client)->set_activity(Json{{"details", "x"}}));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

TEST(DiscordIpc, WrongApplicationIdIsRefusedByThePeer) {
    testing::TempDir dir;
    FakeDiscord peer(dir.path(), kAppId);
    auto client = IpcClient::connect("999", options(dir));
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().display().find("Invalid Client ID"), std::string::npos) << client.error().display();
    EXPECT_EQ(peer.refused_handshakes(), 1);
}

TEST(DiscordIpc, NoSocketIsAnError) {
    testing::TempDir dir;
    auto client = IpcClient::connect(kAppId, options(dir));
    ASSERT_FALSE(client);
}

}  // namespace
}  // namespace tolvan::discord
