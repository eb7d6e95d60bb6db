#pragma once

// Coded refusals the player can act on, and the mapping of a failed JVM start
// to `java_missing`, `java_blocked` or `java_spawn_failed`.

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tolvan::runtime::launch {

namespace fs = std::filesystem;

// A Coded error (kind "runtime") with a public code.
LauncherError launch_refusal(const char* code, std::string message, std::string detail);

// The refusal for a JVM that could not be started. `failure` is the spawner's
// error: its errno decides the code (ENOENT/ENOTDIR → java_missing, EACCES/EPERM
// → java_blocked, anything else → java_spawn_failed); the detail is always
// "spawn java (<path>): <system error text>".
LauncherError spawn_failure_notice(const fs::path& java_path, const LauncherError& failure);

}  // namespace tolvan::runtime::launch
