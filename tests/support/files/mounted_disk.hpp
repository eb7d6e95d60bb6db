#pragma once

// A disk image formatted and mounted for a test, as a player's disk is: a
// sparse image in a temporary folder, made by the file system's own
// formatter and mounted by its driver (a FUSE one, or the kernel's), from a
// loop device when asked. Unmounted, and its loop device released, at the
// end of the scope whatever happened. Needs root and /dev/fuse; when the
// disk cannot be made or mounted here, `refused()` says why, for the test to
// skip with.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files/files.hpp"

extern char** environ;

namespace tolvan::testing {

// Runs a program without a shell; answers its exit status, its output in `out`.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log,
                       std::string* out = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A file, not a pipe: a FUSE driver that stays behind as a daemon would
    // hold a pipe open forever.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        if (out) *out = argv[0] + ": " + std::strerror(spawned);
        return 127;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (out) *out = read_file(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class MountedDisk {
public:
    // `mkfs` formats the image ("{img}" stands for it); `mount` mounts it
    // ("{dev}" the image or its loop device, "{mp}" the mount point).
    MountedDisk(const std::vector<std::string>& mkfs, bool loop, const std::vector<std::string>& mount,
                std::uint64_t bytes) {
        m_image = m_temp / "disk.img";
        m_point = m_temp / "mnt";
        std::filesystem::create_directories(m_point);
        const std::filesystem::path log = m_temp / "tool.log";
        std::string out;
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_refused = "needs root and /dev/fuse";
            return;
        }
        { std::ofstream image(m_image); }
        // Sparse: written only where used.
        std::filesystem::resize_file(m_image, bytes);
        if (run_program(fill(mkfs, "{img}", m_image.string()), log, &out) != 0) {
            m_refused = mkfs[0] + " failed: " + out;
            return;
        }
        std::string device = m_image.string();
        if (loop) {
            if (run_program({"losetup", "--find", "--show", m_image.string()}, log, &out) != 0) {
                m_refused = "no loop device: " + out;
                return;
            }
            m_loop = out.substr(0, out.find('\n'));
            device = m_loop;
        }
        if (run_program(fill(fill(mount, "{dev}", device), "{mp}", m_point.string()), log, &out) != 0) {
            m_refused = mount[0] + " could not mount it: " + out;
            return;
        }
        m_mounted = true;
    }
    ~MountedDisk() {
        const std::filesystem::path log = m_temp / "umount.log";
        if (m_mounted && run_program({"umount", m_point.string()}, log) != 0)
            (void)run_program({"umount", "-l", m_point.string()}, log);
        if (!m_loop.empty()) (void)run_program({"losetup", "-d", m_loop}, log);
    }
    MountedDisk(const MountedDisk&) = delete;
    MountedDisk& operator=(const MountedDisk&) = delete;

    const std::string& refused() const { return m_refused; }
    const std::filesystem::path& point() const { return m_point; }

private:
    static std::vector<std::string> fill(std::vector<std::string> argv, const std::string& key,
                                         const std::string& value) {
        for (auto& a : argv)
            if (a == key) a = value;
        return argv;
    }

    TempDir m_temp;
    std::filesystem::path m_image;
    std::filesystem::path m_point;
    std::string m_loop;
    bool m_mounted = false;
    std::string m_refused;
};

}  // namespace tolvan::testing
