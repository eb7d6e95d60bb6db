#pragma once

// Native libraries (.dll, .so, .dylib, .jnilib) taken out of the host's natives
// jars, flat, into <channel>/natives, the folder the game's JVM loads them from.
// The folder is never cleaned: files of earlier builds stay, a same-named file
// is replaced. Every file is written directly inside the folder: an entry whose
// flat name is not a plain file name, or whose name climbs with "..", is
// absolute or is not UTF-8, is skipped. Blocking.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "manifest/manifest.hpp"
#include "runtime/install/path_rules.hpp"

namespace tolvan::runtime::install {

namespace fs = std::filesystem;

// Extracts every host natives jar of `libraries` that is on disk, in manifest
// order; a missing jar or an unsafe path is skipped with a warning. The first
// failure (Io, or Runtime "natives zip open: ..." / "natives zip entry: ...")
// stops the run; what was written stays.
[[nodiscard]] Result<void> extract_natives(const fs::path& channel_dir, const std::vector<manifest::Library>& libraries,
                                           const HostPlatform& host = host_platform());

// One jar: entries named "x.so" or "<os>/<arch>/.../x.so" for the host (META-INF/
// and folders skipped). Returns the number of files written.
[[nodiscard]] Result<std::uint32_t> extract_natives_jar(const fs::path& jar, const fs::path& natives_dir,
                                                        const HostPlatform& host = host_platform());

}  // namespace tolvan::runtime::install
