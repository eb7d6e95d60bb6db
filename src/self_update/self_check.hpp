#pragma once

// The start check of a freshly installed launcher: its program is started
// once with --self-check before `current` points at it, so a program that
// the system cannot run (another architecture, a missing library) never
// becomes the one that starts.

#include <chrono>
#include <filesystem>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace tolvan::self_update {

inline constexpr std::chrono::seconds kSelfCheckLimit{20};

// Starts `program --self-check` and waits for it up to `limit`. Succeeds when
// it exits 0. Fails (kind runtime) with why not: the system's exec error, the
// exit code or signal, or the time limit (the process group is then killed).
[[nodiscard]] Result<void> run_self_check(platform::ProcessSpawner& spawner, platform::ProcessTable& processes,
                                          Clock& clock, const std::filesystem::path& program,
                                          Clock::Duration limit = kSelfCheckLimit);

}  // namespace tolvan::self_update
