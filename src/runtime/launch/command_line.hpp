#pragma once

// The JVM command line: launcher system properties, temporary folder, console
// encodings, memory (only without manifest JVM arguments), native library
// path, the manifest's JVM arguments, the class path, the main class, the game
// arguments, then the game arguments the manifest lacks (--username,
// --session, --width, --height, --server/--port, --assetsDir).

#include <filesystem>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "runtime/launch/classpath.hpp"
#include "runtime/launch/launch_options.hpp"

namespace tolvan::runtime::launch {

struct CommandLineParts {
    std::vector<std::string> jvm_args;   // expanded, platform arguments included
    std::vector<std::string> game_args;  // expanded
    ClasspathArgs classpath;
    std::vector<fs::path> library_dirs;  // see native_library_dirs()
};

// The folders of -Djava.library.path: `natives` when a library of this platform
// declares natives, then binaries/natives and binaries/natives/linux when they exist.
std::vector<fs::path> native_library_dirs(const fs::path& game_dir, const manifest::VersionManifest& manifest);

// The arguments after the program, in order. Requires `manifest.main_class`.
std::vector<std::string> build_command_line(const LaunchOptions& options, const manifest::VersionManifest& manifest,
                                            const CommandLineParts& parts);

}  // namespace tolvan::runtime::launch
