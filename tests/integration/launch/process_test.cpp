// The real spawner and process table against small system programs.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/files/files.hpp"

namespace tolvan::platform {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

// Reads until the end of the stream, which comes once every holder of the pipe's write end has
// closed it. A read error ends the loop too and returns what came so far, so callers compare the
// content to notice a short read.
std::string read_all(PipeReader& reader) {
    std::string out;
    char buffer[64];
    for (;;) {
        auto n = reader.read(buffer);
        if (!n || *n == 0) return out;
        out.append(buffer, *n);
    }
}

struct Run {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Runs a program to its end and returns both streams with its status. A failed start is reported
// and gives an empty result.
Run run(ProcessSpawner& spawner, const SpawnRequest& request) {
    auto child = spawner.spawn(request);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().display());
    if (!child) return {};
    auto out = (*child)->take_stdout();
    auto err = (*child)->take_stderr();
    // A stream can be taken once; the second request gives null.
    EXPECT_EQ((*child)->take_stdout(), nullptr);
    Run result;
    // Both streams are drained at the same time. Reading one to its end first could block forever:
    // the child might be stuck on the other, full pipe and never close the first.
    std::thread err_reader([&] { result.err = read_all(*err); });
    result.out = read_all(*out);
    err_reader.join();
    auto status = (*child)->wait();
    EXPECT_TRUE(status.has_value());
    if (status) result.status = *status;
    return result;
}

// A burst of output larger than a bare pipe holds (64 KiB) must not stop the
// child while nobody reads yet: a game is blocked on its write otherwise.
TEST(Spawner, ABurstOfOutputFitsWhileTheReaderIsAway) {
    auto spawner = make_process_spawner();
    auto child = spawner->spawn({"/bin/sh", {"-c", "head -c 700000 /dev/zero; head -c 700000 /dev/zero >&2"}, {}, {}});
    ASSERT_TRUE(child.has_value()) << child.error().display();
    std::optional<ExitStatus> status;
    // Polls for up to 30 seconds (600 rounds of 50 ms) without reading anything, so the child can
    // only end if both bursts fit.
    for (int poll = 0; poll < 600 && !status; ++poll) {
        auto now = (*child)->try_wait();
        ASSERT_TRUE(now.has_value());
        status = *now;
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(status.has_value()) << "the child is still blocked on its output";
    EXPECT_EQ(status->code, 0);
    // The streams are taken only after the child has ended: what it wrote stays in the pipes until
    // it is read.
    auto out = (*child)->take_stdout();
    auto err = (*child)->take_stderr();
    EXPECT_EQ(read_all(*out).size(), 700000u);
    EXPECT_EQ(read_all(*err).size(), 700000u);
}

TEST(Spawner, PipesBothStreamsAndReportsTheExitCode) {
    auto spawner = make_process_spawner();
    TempDir dir;
    // One command checks both streams, the working folder, an added variable with non-ASCII text
    // and the exit code.
    auto r = run(
        *spawner,
        {"/bin/sh", {"-c", "echo out; echo err >&2; pwd; echo \"$TOLVAN_X\"; exit 3"}, dir.path(), {"TOLVAN_X=été"}});
    EXPECT_EQ(r.out, "out\n" + dir.path().string() + "\nété\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.status.code, 3);
    EXPECT_FALSE(r.status.signaled);
}

TEST(Spawner, KilledBySignalReads128PlusTheSignal) {
    auto spawner = make_process_spawner();
    auto r = run(*spawner, {"/bin/sh", {"-c", "kill -TERM $$"}, {}, {}});
    // 128 plus 15, the number of SIGTERM. The flag below tells this apart from a program that
    // exits with 143 by itself.
    EXPECT_EQ(r.status.code, 143);
    EXPECT_TRUE(r.status.signaled);
}

TEST(Spawner, ChildGetsNoLauncherDescriptorAndNoTerminalInput) {
    // A descriptor opened without close-on-exec, as a careless library would.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // It must lie above the three standard descriptors, or the listing could not tell it from
    // them.
    ASSERT_GE(leaked, 3);
    auto spawner = make_process_spawner();
    auto r = run(*spawner, {"/bin/ls", {"/proc/self/fd"}, {}, {}});
    ::close(leaked);
    // ls itself holds 3 for the listing.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
    auto stdin_target = run(*spawner, {"/bin/readlink", {"/proc/self/fd/0"}, {}, {}});
    // The child's input is empty, so a program that reads it gets the end at once and does not
    // wait on the launcher's terminal.
    EXPECT_EQ(stdin_target.out, "/dev/null\n");
}

TEST(Spawner, StartFailuresCarryTheExecErrno) {
    TempDir dir;
    const auto plain = dir.path() / "plain";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const auto broken = dir.path() / "broken";
    // The length is given: 4 bytes of ELF mark and 18 of text. The file is executable, so only its
    // content can be refused.
    std::ofstream(broken) << std::string("\x7f\x45\x4c\x46garbage-not-an-elf", 22);
    fs::permissions(broken, fs::perms::owner_all);
    struct Case {
        const char* name;
        fs::path program;
        int expected_errno;
    };
    // A folder usually has execute bits as well, yet the system answers EACCES because it is not a
    // regular file.
    const Case cases[] = {
        {"missing", dir.path() / "nope" / "java", ENOENT},
        {"not executable", plain, EACCES},
        {"a folder", dir.path(), EACCES},
        {"not a program", broken, ENOEXEC},
    };
    auto spawner = make_process_spawner();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawner->spawn({c.program, {}, {}, {}});
        ASSERT_FALSE(child.has_value());
        const auto* io = child.error().as<errors::Io>();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->failure.os_error, c.expected_errno);
    }
}

TEST(ProcessTable, StartTimeOfALiveProcessAndNoneForAZombie) {
    auto table = make_process_table();
    const auto own = table->start_time(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own.has_value());
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // One second of slack for rounding. Together with the lower bound of an hour ago, this also
    // pins the unit: seconds since 1970, not since the machine started.
    EXPECT_LE(*own, now + 1);
    EXPECT_GT(*own, now - 3600);

    auto spawner = make_process_spawner();
    auto child = spawner->spawn({"/bin/true", {}, {}, {}});
    ASSERT_TRUE(child.has_value());
    const auto pid = (*child)->pid();
    // Not reaped yet: once it has exited it is a zombie, which counts as dead.
    bool dead = false;
    // Up to 5 seconds. Until the child is waited for, its pid stays taken, so the table cannot be
    // looking at another process.
    for (int i = 0; i < 500 && !dead; ++i) {
        dead = !table->start_time(pid).has_value();
        if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dead);
    EXPECT_TRUE((*child)->wait().has_value());
}

TEST(ProcessTable, KillsTheWholeGroupOnlyWithTheRecordedStartTime) {
    auto spawner = make_process_spawner();
    auto table = make_process_table();
    // The shell prints the pid of its background sleep and then waits, so the group holds two
    // processes.
    auto child = spawner->spawn({"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, {}, {}});
    ASSERT_TRUE(child.has_value());
    auto out = (*child)->take_stdout();
    std::string line;
    char c = 0;
    while (true) {
        // One byte at a time up to the line end. Reading to the end of the stream would wait for
        // the sleep, which holds the same pipe open for 30 seconds.
        auto n = out->read(std::span<char>(&c, 1));
        ASSERT_TRUE(n.has_value());
        if (*n == 0 || c == '\n') break;
        line += c;
    }
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(line));
    const auto pid = (*child)->pid();
    const auto start = table->start_time(pid);
    ASSERT_TRUE(start.has_value());

    // A start time that is off by one second must be refused, and the child must still be running
    // afterwards.
    EXPECT_FALSE(table->kill_group(pid, *start + 1));
    EXPECT_FALSE((*(*child)->try_wait()).has_value());

    EXPECT_TRUE(table->kill_group(pid, *start));
    auto status = (*child)->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 137);
    bool grandchild_dead = false;
    // The 5 seconds allowed here are far below the sleep's 30, so its end is due to the kill and
    // not to its own time running out.
    for (int i = 0; i < 500 && !grandchild_dead; ++i) {
        grandchild_dead = !table->start_time(grandchild).has_value();
        if (!grandchild_dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(grandchild_dead);
    // The child has been waited for and is gone, so even the right start time no longer matches
    // anything.
    EXPECT_FALSE(table->kill_group(pid, *start));
}

}  // namespace
}  // namespace tolvan::platform
