#pragma once

// A folder of the run's own under the temporary folder, for what a bench
// writes (gigabytes, for the install), removed when the program ends however
// it ends: a return from main, an exit on a failed pass, or a signal (Ctrl-C,
// a kill). A folder left by each failed or stopped run filled the disk of a
// shared machine.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvan::bench {

// A killed program runs no destructor, so a watcher process removes the
// folder once this one is gone: it waits for the end of a pipe whose writing
// end only this process holds (closed on exec, so the hosts it starts do not
// keep it), then runs rm, which never follows a link. It leaves the process
// group so that the Ctrl-C that stops the bench does not stop it too. After a
// normal end the folder is already gone and rm finds nothing.
inline void watch_folder(const std::string& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        // Only async-signal-safe calls until the exec: the parent may have threads.
        ::close(ends[1]);
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        char byte;
        ssize_t got;
        do got = ::read(ends[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        ::execlp("rm", "rm", "-rf", "--", folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[0]);
    if (watcher < 0) ::close(ends[1]);
    // Otherwise the writing end stays open for the life of the process.
}

inline std::filesystem::path work_folder(const std::string& name) {
    // Destroyed at exit, after main's own objects (the hosts serving from the
    // folder) on a return.
    static struct Removal {
        std::vector<std::filesystem::path> folders;
        ~Removal() {
            std::error_code ec;
            for (const auto& folder : folders) std::filesystem::remove_all(folder, ec);
        }
    } removal;
    std::string path = (std::filesystem::temp_directory_path() / ("tolvan-bench-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(path.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    removal.folders.emplace_back(path);
    watch_folder(path);
    return path;
}

}  // namespace tolvan::bench
