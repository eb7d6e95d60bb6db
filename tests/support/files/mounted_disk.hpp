#pragma once

// A disk image formatted and mounted for a test, as a player's disk is: a
// sparse image in a temporary folder, made by the file system's own
// formatter and mounted by its driver. A FUSE driver mounts the image file as
// whoever runs the test (an ordinary user through the setuid fusermount3,
// which needs /dev/fuse open to all, as Debian has it), except a driver that
// mounts for root alone, which an ordinary user's run has sudo start; the
// kernel's drivers mount only for root. Unmounted, and its loop device
// released, at the end of the scope whatever happened. When the disk cannot
// be made or mounted here, `refused()` says why, for the test to skip with.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/files/files.hpp"

extern char** environ;

namespace tolvan::testing {

// The program `name` names: looked up in PATH, then in the system folders,
// which an ordinary user's PATH leaves out on Debian though the formatters
// and mount helpers live there.
inline std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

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
    const std::string program = find_program(argv[0]);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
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

// How a disk is mounted.
enum class Driver {
    Fuse,        // a FUSE driver on the image file
    FuseOnLoop,  // a FUSE driver on a loop device of the image, as a desktop
                 // mounts a player's disk (a "fuseblk" mount); only root can,
                 // so an ordinary user's driver mounts the image file instead,
                 // unless it mounts for root alone (`root_only`)
    Kernel,      // the kernel's own driver: root only
};

struct DiskMount {
    // Formats the image: "{img}" stands for it. In this and the mount,
    // "{uid}" and "{gid}" inside an argument stand for the ids of whoever
    // runs the test.
    std::vector<std::string> mkfs;
    Driver driver = Driver::Fuse;
    // Mounts it: "{dev}" stands for the image or its loop device, "{mp}" for
    // the mount point.
    std::vector<std::string> mount;
    // The mount an ordinary user's run makes instead, when it needs other
    // options.
    std::vector<std::string> mount_as_user = {};
    // The driver mounts for root alone (it asks FUSE for options fusermount3
    // grants root only): an ordinary user's run has `sudo -n` mount it, from a
    // loop device, as a desktop's disk service mounts a player's disk for
    // them, and refuses when sudo would ask for a password.
    bool root_only = false;
};

// exFAT through FUSE: exfat-fuse always asks for allow_other and blkdev. For
// an ordinary user the files are theirs, as a desktop mounts the disk.
inline DiskMount exfat_through_fuse() {
    return {{"mkfs.exfat", "{img}"},
            Driver::FuseOnLoop,
            {"mount.exfat-fuse", "{dev}", "{mp}"},
            {"mount.exfat-fuse", "-o", "uid={uid},gid={gid}", "{dev}", "{mp}"},
            true};
}

class MountedDisk {
public:
    // Mounted on `at` when given (an existing folder, empty or not), else on
    // a folder of its own.
    MountedDisk(const DiskMount& how, std::uint64_t bytes, const std::filesystem::path& at = {})
        : m_driver(how.driver) {
        m_image = m_temp / "disk.img";
        m_point = at.empty() ? m_temp / "mnt" : at;
        std::filesystem::create_directories(m_point);
        const std::filesystem::path log = m_temp / "tool.log";
        const bool root = ::geteuid() == 0;
        if (m_driver == Driver::Kernel && !root) {
            m_refused = "the kernel's drivers mount a disk only for root";
            return;
        }
        m_sudo = !root && how.root_only;
        if (m_sudo && run_program({"sudo", "-n", "true"}, log) != 0) {
            m_refused =
                how.mount[0] + " mounts for root alone, and sudo -n cannot run here: " + one_line(read_file(log));
            return;
        }
        if (m_driver != Driver::Kernel && !m_sudo && ::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_refused = std::string("/dev/fuse cannot be opened for reading and writing: ") + std::strerror(errno);
            return;
        }
        std::string out;
        { std::ofstream image(m_image); }
        // Sparse: written only where used.
        std::filesystem::resize_file(m_image, bytes);
        if (run_program(fill(with_ids(how.mkfs), "{img}", m_image.string()), log, &out) != 0) {
            m_refused = how.mkfs[0] + " failed: " + one_line(out);
            return;
        }
        std::string device = m_image.string();
        if (m_driver == Driver::FuseOnLoop && (root || m_sudo)) {
            if (run_program(as_root({"losetup", "--find", "--show", m_image.string()}), log, &out) != 0) {
                m_refused = "no loop device: " + one_line(out);
                return;
            }
            m_loop = out.substr(0, out.find('\n'));
            device = m_loop;
        }
        const auto& mount = !root && !how.mount_as_user.empty() ? how.mount_as_user : how.mount;
        if (run_program(as_root(fill(fill(with_ids(mount), "{dev}", device), "{mp}", m_point.string())), log, &out) !=
            0) {
            m_refused = mount[0] + " could not mount it: " + one_line(out);
            return;
        }
        m_mounted = true;
    }
    ~MountedDisk() {
        const std::filesystem::path log = m_temp / "umount.log";
        if (m_mounted) {
            // fusermount3 unmounts what this user mounted; the kernel's mounts
            // and those sudo made are root's.
            const bool own = m_driver != Driver::Kernel && !m_sudo;
            const std::string point = m_point.string();
            if (run_program(own ? std::vector<std::string>{"fusermount3", "-u", point} : as_root({"umount", point}),
                            log) != 0)
                (void)run_program(
                    own ? std::vector<std::string>{"fusermount3", "-u", "-z", point} : as_root({"umount", "-l", point}),
                    log);
        }
        if (!m_loop.empty()) (void)run_program(as_root({"losetup", "-d", m_loop}), log);
    }
    MountedDisk(const MountedDisk&) = delete;
    MountedDisk& operator=(const MountedDisk&) = delete;

    const std::string& refused() const { return m_refused; }
    const std::filesystem::path& point() const { return m_point; }

private:
    // Replaces `key` wherever an argument holds it.
    static std::vector<std::string> fill(std::vector<std::string> argv, const std::string& key,
                                         const std::string& value) {
        for (auto& a : argv)
            for (auto at = a.find(key); at != std::string::npos; at = a.find(key, at + value.size()))
                a.replace(at, key.size(), value);
        return argv;
    }
    static std::vector<std::string> with_ids(const std::vector<std::string>& argv) {
        return fill(fill(argv, "{uid}", std::to_string(::geteuid())), "{gid}", std::to_string(::getegid()));
    }
    // `argv` run as root: through sudo when this mount needs it.
    std::vector<std::string> as_root(std::vector<std::string> argv) const {
        if (m_sudo) argv.insert(argv.begin(), {"sudo", "-n"});
        return argv;
    }
    // A tool's output as one line of a skip reason.
    static std::string one_line(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (auto& c : text)
            if (c == '\n') c = ' ';
        return text;
    }

    TempDir m_temp;
    Driver m_driver;
    bool m_sudo = false;
    std::filesystem::path m_image;
    std::filesystem::path m_point;
    std::string m_loop;
    bool m_mounted = false;
    std::string m_refused;
};

// A small disk mounted on the folder `at` for the scope, for a test of a full
// disk: a tmpfs of `bytes` for root; for an ordinary user, who may not mount
// one, an ext4 image of `bytes` through fuse2fs, without a journal or blocks
// kept for root, so that nearly all of it is free as on the tmpfs. Both keep
// hard links, modes and sparse files. `refused()` says why when it cannot be
// mounted here.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : m_at(at) {
        std::filesystem::create_directories(at);
        if (::geteuid() != 0) {
            m_fuse.emplace(DiskMount{{"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-m", "0", "-E",
                                      "root_owner={uid}:{gid}", "{img}"},
                                     Driver::Fuse,
                                     {"fuse2fs", "-o", "nonempty", "{dev}", "{mp}"}},
                           bytes, at);
            m_refused = m_fuse->refused();
            return;
        }
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tolvan-test", at.c_str(), "tmpfs", 0, size.c_str()) != 0)
            m_refused = std::string("a tmpfs: ") + std::strerror(errno);
        else m_tmpfs = true;
    }
    ~SmallDisk() {
        if (m_tmpfs) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_refused.empty(); }
    const std::string& refused() const { return m_refused; }

private:
    std::filesystem::path m_at;
    std::optional<MountedDisk> m_fuse;
    bool m_tmpfs = false;
    std::string m_refused;
};

}  // namespace tolvan::testing
