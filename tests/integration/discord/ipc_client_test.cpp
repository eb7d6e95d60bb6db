/*
 * Real Unix sockets in a temporary folder show how the client finds a Discord socket, shakes hands
 * and sets an activity. FakeDiscord plays the peer inside the test process, and its mode decides
 * where an exchange goes wrong. ForeignListener is a forked child under another uid, which shows
 * that such a socket is passed over without a byte sent. Failures must come back as error values
 * within a bounded time. Each test that connects has its own folder, so sockets do not leak from
 * one to the next.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "discord/ipc_client.hpp"
#include "fake_discord/fake_discord.hpp"
#include "support/files/files.hpp"

namespace tolvan::discord {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using Json = nlohmann::json;

constexpr const char* kAppId = "1180000000000000001";

// The fixed 4242 is the process id the client reports, so a test can look for it in the recorded
// command.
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
    // Both calls have succeeded by now, which means the peer has answered them, so its record can
    // be read without waiting.
    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["args"]["pid"], 4242);
    EXPECT_EQ(commands[0]["args"]["activity"]["details"], "Dans le launcher");
    // An absent activity is sent as an explicit null, which is how the client clears the display.
    EXPECT_TRUE(commands[1]["args"]["activity"].is_null());
    // The nonce pairs an answer with its command, so two commands must not share one.
    EXPECT_NE(commands[0]["nonce"], commands[1]["nonce"]);
    EXPECT_EQ(peer.handshakes(), 1);
}

TEST(DiscordIpc, SocketFolderFollowsTheEnvironment) {
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* saved_tmp = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned. From here on the
    // pointers only tell whether the variable was set at all.
    const std::string runtime = saved_runtime ? saved_runtime : "";
    const std::string tmp = saved_tmp ? saved_tmp : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(socket_folder(), "/run/user/7");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty XDG_RUNTIME_DIR counts as unset, so the search moves on to TMPDIR and then to /tmp.
    EXPECT_EQ(socket_folder(), "/var/tmp/x");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(socket_folder(), "/tmp");
    if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    // No else branch is needed, as TMPDIR is already unset at this point.
    if (saved_tmp) ::setenv("TMPDIR", tmp.c_str(), 1);
}

TEST(DiscordIpc, FindsTheClientOnALaterIndex) {
    testing::TempDir dir;
    // The peer listens at index 7 and nothing exists at the lower ones, so a search that stopped
    // at the first missing socket would fail here.
    FakeDiscord peer(dir.path(), kAppId, 7);
    auto client = IpcClient::connect(kAppId, options(dir));
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_TRUE((*client)->set_activity(Json{{"details", "x"}}));
    EXPECT_EQ(peer.commands().size(), 1u);
}

TEST(DiscordIpc, FailuresAreErrorsNeverHangs) {
    // A case whose handshake must succeed keeps the client's own deadline: a
    // short one failed the handshake on a loaded machine under the sanitizer.
    struct Case {
        const char* name;
        FakeDiscord::Mode mode;
        bool connects;
        std::chrono::milliseconds deadline;
    };
    // The first three rows get through the handshake and must fail in set_activity. The last two
    // must already fail in connect.
    const Case cases[] = {
        {"error answer", FakeDiscord::Mode::ErrorOnSet, true, kIoDeadline},
        {"closed after the handshake", FakeDiscord::Mode::CloseAfterHandshake, true, kIoDeadline},
        {"stalled on set", FakeDiscord::Mode::StallOnSet, true, kIoDeadline},
        {"stalled handshake", FakeDiscord::Mode::StallHandshake, false, 300ms},
        {"bytes that are not frames", FakeDiscord::Mode::Garbage, false, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        FakeDiscord peer(dir.path(), kAppId);
        peer.set_mode(c.mode);
        const auto started = std::chrono::steady_clock::now();
        auto client = IpcClient::connect(kAppId, options(dir, c.deadline));
        EXPECT_EQ(client.has_value(), c.connects);
        if (client) {
            EXPECT_FALSE((*client)->set_activity(Json{{"details", "x"}}));
        }
        // The limit covers connect and set_activity together. A stalled handshake, for example,
        // has 300 ms + 3 s = 3.3 s before it counts as a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.deadline + 3s);
    }
}

TEST(DiscordIpc, WrongApplicationIdIsRefusedByThePeer) {
    testing::TempDir dir;
    FakeDiscord peer(dir.path(), kAppId);
    auto client = IpcClient::connect("999", options(dir));
    ASSERT_FALSE(client);
    // The peer's own refusal text has to survive into the error, so that a wrong id can be told
    // from an absent client.
    EXPECT_NE(client.error().display().find("Invalid Client ID"), std::string::npos) << client.error().display();
    EXPECT_EQ(peer.refused_handshakes(), 1);
}

// A listener run by another local user (uid 65534) on discord-ipc-0, in a
// child process: it reports through a pipe how many bytes it was sent.
class ForeignListener {
public:
    // One pipe tells the parent that the child is listening, the other brings back the byte count.
    // If a pipe cannot be made there is no child, and listening() stays false.
    explicit ForeignListener(const std::filesystem::path& socket) {
        int ready[2], report[2];
        if (::pipe(ready) != 0 || ::pipe(report) != 0) return;
        const std::string path = socket.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(report[0]);
            // The group goes first, because once the uid is no longer root the process may not
            // change its group. All three ids are set, so root cannot be regained.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            // Binding after the change of uid makes the socket file belong to 65534. The exit
            // codes 2 and 3 tell the failed steps apart.
            if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0)
                ::_exit(3);
            (void)!::write(ready[1], "r", 1);
            long received = 0;
            pollfd wait{server, POLLIN, 0};
            // If nobody connects within 10 s the count stays 0 and is still reported.
            if (::poll(&wait, 1, 10'000) == 1) {
                const int peer = ::accept(server, nullptr, nullptr);
                char buffer[512];
                // Ends when the other side closes, on a read error or after 2 s of silence.
                for (;;) {
                    pollfd in{peer, POLLIN, 0};
                    if (::poll(&in, 1, 2'000) != 1) break;
                    const ssize_t n = ::read(peer, buffer, sizeof buffer);
                    if (n <= 0) break;
                    received += n;
                }
            }
            (void)!::write(report[1], &received, sizeof received);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(report[1]);
        char byte = 0;
        pollfd wait{ready[0], POLLIN, 0};
        // The parent has closed its own write end, so a child that exits early makes poll wake and
        // read return 0. The result is then false without the full 10 s wait.
        m_listening = ::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        m_report = report[0];
    }
    ~ForeignListener() {
        // The test matters: after a failed pipe or fork m_pid is -1, and kill with -1 would signal
        // every process the caller may reach. Waiting after the kill leaves no zombie behind.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0) ::close(m_report);
    }
    bool listening() const { return m_listening; }
    // Bytes the listener received, once its connection ended (bounded wait).
    long received() {
        // -1 means that no full report arrived, which keeps it apart from a true 0. With nothing
        // sent, the child needs at most about 10 s + 2 s, less than the 15 s allowed here.
        long count = -1;
        pollfd wait{m_report, POLLIN, 0};
        if (::poll(&wait, 1, 15'000) == 1 && ::read(m_report, &count, sizeof count) != sizeof count) count = -1;
        return count;
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    bool m_listening = false;
};

TEST(DiscordIpc, ASocketOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // A shared folder in /tmp, where the other user can create a socket (a
    // private TMPDIR would keep that user out of the folder altogether).
    testing::TempDir dir("/tmp");
    // World-writable with the sticky bit, like /tmp itself, so uid 65534 can create its socket in
    // a folder owned by root.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    ForeignListener foreign(dir.path() / "discord-ipc-0");
    ASSERT_TRUE(foreign.listening());
    // Placed one index behind the foreign socket, so connect only succeeds if it passes over index
    // 0 and goes on.
    FakeDiscord ours(dir.path(), kAppId, 1);
    auto client = IpcClient::connect(kAppId, options(dir, 500ms));
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_TRUE((*client)->set_activity(Json{{"details", "Dans le launcher"}}));
    // Destroys the client and ends its connection before the count is asked for.
    client->reset();
    EXPECT_EQ(foreign.received(), 0) << "the other user's socket was sent the handshake";
    EXPECT_EQ(ours.commands().size(), 1u);
}

TEST(DiscordIpc, OnlyASocketOfAnotherUserIsNoClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    testing::TempDir dir("/tmp");
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    ForeignListener foreign(dir.path() / "discord-ipc-0");
    ASSERT_TRUE(foreign.listening());
    auto client = IpcClient::connect(kAppId, options(dir, 500ms));
    ASSERT_FALSE(client);
    // The error names the cause, so this case does not look like a Discord that is not running.
    EXPECT_NE(client.error().display().find("another user"), std::string::npos) << client.error().display();
    EXPECT_EQ(foreign.received(), 0);
}

TEST(DiscordIpc, NoSocketIsAnError) {
    testing::TempDir dir;
    auto client = IpcClient::connect(kAppId, options(dir));
    ASSERT_FALSE(client);
}

}  // namespace
}  // namespace tolvan::discord
