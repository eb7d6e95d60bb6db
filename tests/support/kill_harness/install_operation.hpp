#pragma once

// The operation "install" of the kill child: the install of a fixture build
// (fixtures::make_game_builds, v1 or v2, with or without its pack) into an
// application data folder, from a file host on the loopback port given. The
// kill test runs it in the child, then again in its own process with the same
// arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "fixtures/game_builds.hpp"

namespace tolvan::kill_harness {

struct InstallRun {
    std::filesystem::path root;  // the application data folder
    std::uint16_t port = 0;      // the file host, as dl.tolvan.test on 127.0.0.1
    std::string version = "v1";  // "v1" or "v2"; served under "/<version>/"
    bool pack = false;           // offer "<version>/pack/stable.pack.tar.gz"
    std::string pack_sha256;     // its digest, when offered
};

inline constexpr const char* kInstallToken = "dl-token-kill";

std::vector<std::string> install_arguments(const InstallRun& run);
std::optional<InstallRun> parse_install_arguments(const std::vector<std::string>& args);

// Answers the channel folder, or the install's error. `builds` is
// fixtures::make_game_builds(), made once by the caller: the same bytes in
// every run, and the test's own trials spend their time on the install.
[[nodiscard]] Result<std::filesystem::path> run_install(const InstallRun& run, const fixtures::GameBuildSet& builds);

// The child's entry: 0 when the install succeeded, 1 when it failed, 2 for bad arguments.
int install_operation(const std::vector<std::string>& args);

}  // namespace tolvan::kill_harness
