/*
 * Forks real child processes that open the same secret box directory, then checks from the parent
 * what they left on disk. Children report only through exit codes: 0 for success, 2 when opening
 * the box fails, 3 when sealing fails. The parent collects both codes before it judges the final
 * content, so no writer is still running by then.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include "auth/secret_box.hpp"
#include "fake_keystore/fake_keystore.hpp"
#include "support/files/files.hpp"

namespace tolvan::auth {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process; its exit code is the result.
pid_t fork_child(const std::function<int()>& body) {
    // The child leaves through _exit, so it never returns into the test runner or runs the
    // fixture's destructors on the parent's directory.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// A child killed by a signal gives 128 plus its number, so SIGSEGV (11) on Linux yields 139; -1
// means the wait itself failed.
int wait_child(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class TwoProcesses : public ::testing::Test {
protected:
    testing::TempDir temp;
    // Must stay declared after temp, since members are initialised in declaration order.
    fs::path dir = temp.path();
    SystemClock clock;
};

TEST_F(TwoProcesses, ConcurrentWritersNeverCorruptTheBox) {
    fake::FakeKeyStore keystore;
    auto box = SecretBox::open(dir, "session", keystore, clock).value();
    // Different letters and lengths make a mixed or truncated result equal to neither text.
    const std::string a(3000, 'a'), b(7000, 'b');
    // Sealed before forking, so even the earliest read must find content.
    ASSERT_TRUE(box->seal(a).has_value());
    auto writer = [&](const std::string& text) {
        return [&, text] {
            auto mine = SecretBox::open(dir, "session", keystore, clock);
            if (!mine) return 2;
            for (int i = 0; i < 150; ++i)
                if (!(*mine)->seal(text)) return 3;
            return 0;
        };
    };
    const pid_t first = fork_child(writer(a));
    const pid_t second = fork_child(writer(b));
    int bad_reads = 0;
    for (int i = 0; i < 300; ++i) {
        auto read = box->unseal();
        // Counted rather than asserted, so the loop never returns early and both children are
        // still waited for.
        if (!read || !*read || (**read != a && **read != b)) ++bad_reads;
    }
    EXPECT_EQ(wait_child(first), 0);
    EXPECT_EQ(wait_child(second), 0);
    EXPECT_EQ(bad_reads, 0);
    auto last = box->unseal().value();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(*last == a || *last == b);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir / "secrets"))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(TwoProcesses, SimultaneousFirstOpeningsAgreeOnOneKey) {
    // No key store answers: both processes go to the key file, one after the other.
    auto opener = [&](const std::string& text) {
        return [&, text] {
            fake::FakeKeyStore unreachable;
            unreachable.refuse_writes = "no session bus";
            for (int i = 0; i < 20; ++i) unreachable.scripted_gets.push_back(fail(error::runtime("no session bus")));
            auto box = SecretBox::open(dir, "oauth_pending", unreachable, clock);
            if (!box) return 2;
            return (*box)->seal(text) ? 0 : 3;
        };
    };
    const pid_t first = fork_child(opener("first"));
    const pid_t second = fork_child(opener("second"));
    EXPECT_EQ(wait_child(first), 0);
    EXPECT_EQ(wait_child(second), 0);
    fake::FakeKeyStore unreachable;
    unreachable.refuse_writes = "no session bus";
    // A third opening must unseal whichever text was written last, which checks that the key on
    // disk matches it.
    auto box = SecretBox::open(dir, "oauth_pending", unreachable, clock).value();
    auto content = box->unseal().value();
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(*content == "first" || *content == "second");
}

}  // namespace
}  // namespace tolvan::auth
