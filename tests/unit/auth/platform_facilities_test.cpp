/*
 * Checks the file lock and the system key store against the real file system and environment. A
 * helper thread moves the manual clock while a lock call waits, so a 10 s time-out passes quickly.
 * The key store test hides the session bus and expects both reading and writing to fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/keystore.hpp"
#include "support/files/files.hpp"

namespace tolvan::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, SecondHolderWaitsUntilReleaseOrTimeout) {
    const testing::TempDir temp;
    const fs::path file = temp / "lock";
    auto first = FileLock::try_lock(file).value();
    ASSERT_TRUE(first.has_value());
    // The outer result says whether the attempt worked, the optional inside whether the lock was
    // obtained: a busy lock is a success that holds nothing.
    EXPECT_FALSE(FileLock::try_lock(file).value().has_value());

    ManualClock clock;
    std::atomic<bool> done{false};
    // Moves the manual clock whenever the lock polls.
    std::thread mover([&] {
        while (!done.load()) {
            if (clock.waiters() > 0) clock.advance(50ms);
            else std::this_thread::sleep_for(100us);
        }
    });
    const auto start = clock.now();
    auto timed_out = FileLock::lock(file, clock, 10s);
    const auto waited = clock.now() - start;
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_FALSE(timed_out->has_value());
    EXPECT_GE(waited, 10s);

    first->release();
    auto second = FileLock::lock(file, clock, 10s).value();
    EXPECT_TRUE(second.has_value());
    second->release();
    // Must come before the join, since the mover loops until it sees the flag.
    done = true;
    mover.join();
}

TEST(FileLock, RefusesASymbolicLink) {
    const testing::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_symlink(dir / "elsewhere", dir / "lock");
    EXPECT_FALSE(FileLock::try_lock(dir / "lock").has_value());
    // Creating the lock file through the link would have made its target.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(SystemKeyStore, WithoutASessionBusFailsAtOnce) {
    // Copied into strings because the pointers from getenv may not survive the unsetenv calls.
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    // Both variables have to be gone by now: without an address, D-Bus clients can still look for
    // the bus socket in the runtime folder.
    auto store = make_system_keystore();
    EXPECT_FALSE(store->get("app.tolvan.launcher", "secret_box_test_v1").has_value());
    EXPECT_FALSE(store->set("app.tolvan.launcher", "secret_box_test_v1", "x").has_value());
    if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
}  // namespace tolvan::platform
