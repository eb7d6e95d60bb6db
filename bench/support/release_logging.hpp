#pragma once

// The logging a release installs, for a bench that measures what a release
// does: the console, the daily file and the ring at the program's default
// level (TOLVAN_LOG chooses otherwise, as for the program), with standard
// output a pipe that a thread of this process reads and throws away, as
// under `make run`. The figures keep the bench's real standard output.
// Lives until the process ends: the sinks' workers write to the pipe to the
// last record.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "logs/logging_setup.hpp"
#include "support/figure.hpp"

namespace tolvan::bench {

inline bool install_release_logging(const std::filesystem::path& logs_folder) {
    std::fflush(stdout);
    const int figures = ::dup(STDOUT_FILENO);
    int ends[2];
    if (figures < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return false;
    if (::dup2(ends[1], STDOUT_FILENO) < 0) return false;
    ::close(ends[1]);
    std::thread([fd = ends[0]] {
        static char sink[1 << 16];
        while (::read(fd, sink, sizeof sink) > 0) {}
    }).detach();
    figure_fd = figures;
    static const auto handles = logs::init_logging(logs_folder);
    (void)handles;
    return true;
}

}  // namespace tolvan::bench
