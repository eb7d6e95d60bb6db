#pragma once

// Asks for the high-performance GPU for the game's Java executable before each
// start, and forgets the entries left for runtimes of the pool that are gone.
// Nothing here can stop a launch: every failure is logged and the game starts.
// On Linux the store is a plain file no driver reads (see platform/gpu_preference.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/gpu_preference.hpp"

namespace tolvan::runtime::java {

namespace fs = std::filesystem;

// The value written for an executable: high performance.
inline constexpr const char* high_performance_value = "GpuPreference=2;";

// The canonical form of `path` (links, "." and ".." resolved), or `path`
// unchanged when it cannot be resolved (a missing file).
std::string canonical_path_string(const fs::path& path);

// Removes the values whose name lies under `pool_root` (a plain prefix test,
// ignoring ASCII case) and whose file no longer exists. Returns how many were
// removed; a store that cannot be read removes nothing.
std::uint32_t purge_dead_pool_entries(platform::GpuPreferenceStore& store, const fs::path& pool_root);

// Before a launch: the clean-up (when the application data folder is known,
// the pool being its "jvms" folder), then the high-performance value for
// `java_path` unless a value already exists (the player's choice is kept).
// Logs only; never fails.
void prefer_high_performance(platform::GpuPreferenceStore& store, const fs::path& java_path,
                             const std::optional<fs::path>& app_data_dir);

}  // namespace tolvan::runtime::java
