#pragma once

// Benchmarks that open windows run on a fresh virtual display and session bus
// when none is there.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace tolvan::bench {

// Starts this program again under xvfb-run -a dbus-run-session with the same
// arguments, once: a display and session bus of its own, whatever the
// terminal it was started from has, so a bench never reaches the desktop's
// keyring or windows. The bus is the tests' private one where the build made
// it, which activates none of the machine's services. Returns only when that
// cannot be done (false) or when already restarted (true).
inline bool ensure_display(int argc, char** argv) {
    if (std::getenv("TOLVAN_BENCH_OWN_DISPLAY")) return true;
    ::setenv("TOLVAN_BENCH_OWN_DISPLAY", "1", 1);
    std::string bus_config;
#ifdef TOLVAN_BENCH_BUS_CONFIG
    if (std::filesystem::exists(TOLVAN_BENCH_BUS_CONFIG))
        bus_config = std::string("--config-file=") + TOLVAN_BENCH_BUS_CONFIG;
#endif
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1280x1024x24"), const_cast<char*>("dbus-run-session")};
    if (!bus_config.empty()) args.push_back(bus_config.data());
    args.push_back(const_cast<char*>("--"));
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
