#pragma once

// Benchmarks that open windows run on a fresh virtual display and session bus
// when none is there.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <unistd.h>

namespace tolvan::bench {

// Without DISPLAY, starts this program again under xvfb-run -a dbus-run-session
// with the same arguments; returns only when that cannot be done (false) or
// when a display is there already (true).
inline bool ensure_display(int argc, char** argv) {
    if (std::getenv("DISPLAY")) return true;
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1280x1024x24"), const_cast<char*>("dbus-run-session"),
                            const_cast<char*>("--")};
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return false;
}

}  // namespace tolvan::bench
