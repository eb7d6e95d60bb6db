#pragma once

// The power-cut file system (tolvan-powercut-fs) mounted for a test, on an
// empty folder of a temporary folder, unmounted at the end of the scope.
// Mounted as whoever runs the test, an ordinary user through the setuid
// fusermount3 (/dev/fuse open to all); when it cannot be mounted,
// `refused()` says why. `cut(seed)` turns what the disk holds into what a
// power cut at this moment leaves, as the next start finds it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/files/files.hpp"
#include "support/files/mounted_disk.hpp"

extern char** environ;

namespace tolvan::testing {

class PowercutMount {
public:
    PowercutMount() {
        m_point = m_temp.path() / "mnt";
        std::filesystem::create_directories(m_point);
        const std::filesystem::path log = m_temp.path() / "powercut.log";
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            m_refused = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string program = TOLVAN_POWERCUT_FS_PATH;
        const std::string point = m_point.string();
        std::vector<const char*> args{program.c_str(),          point.c_str(), "-f", "-s", "-o",
                                      "fsname=tolvan-powercut", nullptr};
        const int spawned =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, const_cast<char**>(args.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            m_pid = -1;
            m_refused = program + ": " + std::strerror(spawned);
            return;
        }
        // "ready" once mounted; end of file when the driver gave up. The
        // bound only matters when it hangs.
        std::string said;
        pollfd wait{ready[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && ::poll(&wait, 1, 20000) > 0) {
            char buffer[64];
            const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (said.starts_with("ready")) {
            m_mounted = true;
            return;
        }
        stop();
        m_refused = "the power-cut file system could not be mounted: " + read_file(log);
    }
    ~PowercutMount() { stop(); }
    PowercutMount(const PowercutMount&) = delete;
    PowercutMount& operator=(const PowercutMount&) = delete;

    const std::string& refused() const { return m_refused; }
    const std::filesystem::path& point() const { return m_point; }

    // Cuts the power now; `seed` chooses what the disk had written by itself
    // of what was not synced. Answers what the cut kept.
    std::string cut(std::uint64_t seed) {
        const std::string value = std::to_string(seed);
        if (::setxattr(m_point.c_str(), "user.powercut.cut", value.data(), value.size(), 0) != 0)
            return std::string("cut refused: ") + std::strerror(errno);
        char last[256] = {};
        const ssize_t n = ::getxattr(m_point.c_str(), "user.powercut.last", last, sizeof last - 1);
        return n < 0 ? std::string("cut done") : std::string(last, static_cast<std::size_t>(n));
    }

    // Keeps what the disk and the running programs hold now, before a cut;
    // restore() brings it back after the cut, for another cut of the same
    // moment (another crash state of it).
    bool save() { return control("user.powercut.save"); }
    bool restore() { return control("user.powercut.restore"); }

    // From now on, syncs of a file named `name`, and syncfs, fail with EIO
    // ("": none do).
    bool fail_syncs_of(const std::string& name) {
        return ::setxattr(m_point.c_str(), "user.powercut.fail-sync", name.data(), name.size(), 0) == 0;
    }

private:
    bool control(const char* name) { return ::setxattr(m_point.c_str(), name, "1", 1, 0) == 0; }

    void stop() {
        if (m_mounted) {
            const std::filesystem::path log = m_temp.path() / "umount.log";
            if (run_program({"fusermount3", "-u", m_point.string()}, log) != 0)
                (void)run_program({"umount", "-l", m_point.string()}, log);
            m_mounted = false;
        }
        if (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGTERM);
                while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
            }
            m_pid = -1;
        }
    }

    TempDir m_temp;
    std::filesystem::path m_point;
    pid_t m_pid = -1;
    bool m_mounted = false;
    std::string m_refused;
};

}  // namespace tolvan::testing
