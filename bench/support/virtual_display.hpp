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

// Starts this program again on an Xvfb server of its own (the tests'
// on-own-display.sh) under dbus-run-session, with the same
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
    std::string runner = TOLVAN_BENCH_DISPLAY_RUNNER;
    std::vector<char*> args{runner.data(), const_cast<char*>("dbus-run-session")};
    if (!bus_config.empty()) args.push_back(bus_config.data());
    args.push_back(const_cast<char*>("--"));
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
    std::perror(runner.c_str());
    return false;
}

}  // namespace tolvan::bench
