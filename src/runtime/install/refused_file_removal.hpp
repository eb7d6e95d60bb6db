#pragma once

// Taking a refused game file out of the game's way: up to four deletions
// (waits of 100, 200 and 400 ms through the injected clock, the read-only
// attribute cleared once after the first failure), then a rename to
// "<name>.rejete" as the last resort. Blocks the calling thread for at most
// 700 ms of clock time; holds no lock, so several removals may run at once.

#include <filesystem>
#include <stop_token>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

enum class RemovalOutcome { Removed, SetAside };

// Removed: the file no longer exists under its name (deleted or already absent).
// SetAside: renamed to its path followed by ".rejete" (replacing an earlier one).
// Failure: neither; carries the last deletion error (kind and errno kept).
// A stop request ends the waits early; the attempts still left run at once.
[[nodiscard]] Result<RemovalOutcome> retirer_fichier_refuse(const fs::path& file, platform::FileOps& files,
                                                            Clock& clock, std::stop_token stop = {});

// The set-aside name: "<file>.rejete".
fs::path set_aside_path(const fs::path& file);

}  // namespace tolvan::runtime::install
