#pragma once

// The class path of the game's JVM: the client jar and the libraries under
// "libs/" (plus a top-level "minecraft.jar"), in manifest order, never sorted
// or de-duplicated. Java 9 and later get a plain "-cp a:b", or, when that
// does not fit in one argument, "@<game folder>/.tolvan-classpath.argfile"
// holding it (the JDK's argument file); Java 8 and older
// get ".tolvan-classpath.jar" in the game folder, whose manifest Class-Path
// names the entries relative to it (a short command line whatever the count).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "manifest/manifest.hpp"

namespace tolvan::runtime::launch {

namespace fs = std::filesystem;

inline constexpr std::string_view kClasspathJarName = ".tolvan-classpath.jar";
inline constexpr std::string_view kOldClasspathArgsName = ".tolvan-classpath.args";
inline constexpr std::string_view kClasspathArgFileName = ".tolvan-classpath.argfile";

struct ClasspathArgs {
    std::vector<std::string> args;  // "-cp" and the value, or "@" and the argument file holding both
    std::string classpath;          // the value again, for the `classpath` variable
};

// The entries as absolute paths. Natives jars of another platform are set
// aside. Fails with the safe_join error for an unsafe path.
[[nodiscard]] Result<std::vector<fs::path>> classpath_entries(const fs::path& game_dir,
                                                              const manifest::VersionManifest& manifest);

// Refuses with the coded error `game_files_missing` when the list is empty or
// an entry is not a regular file on disk.
[[nodiscard]] Result<void> check_classpath_present(const std::vector<fs::path>& entries, const fs::path& game_dir);

// The Java major the class path is built for: the manifest's Java requirement,
// else 8. Never measured from the runtime.
std::uint32_t classpath_java_major(const manifest::VersionManifest& manifest);

// Java ≥ 9: deletes a leftover ".tolvan-classpath.args" and joins the entries
// with ":"; a value too long for one argument is written (replaced whole,
// never through a link) to the argument file, whose writing can fail (Io).
// Java ≤ 8: writes the indirection jar (Io error when its folder
// cannot be made, Runtime "classpath jar ...: <reason>" when the zip cannot be
// written).
[[nodiscard]] Result<ClasspathArgs> build_classpath_args(const fs::path& game_dir, const std::vector<fs::path>& entries,
                                                         std::uint32_t java_major);

// The entry as the jar manifest names it: relative to `base` when they share
// at least their first component, "\" → "/", spaces as "%20".
std::string classpath_jar_item(const fs::path& base, const fs::path& entry);
// "Manifest-Version: 1.0", then "Class-Path: " with the value wrapped at 72
// bytes a line (continuations start with one space), CRLF line ends, and the
// empty line that ends the main section.
std::string classpath_jar_manifest(std::string_view value);

}  // namespace tolvan::runtime::launch
