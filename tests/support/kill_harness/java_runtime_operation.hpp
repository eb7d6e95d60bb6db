#pragma once

// The operation "java-runtime" of the kill child: a Java runtime archive
// already downloaded (a tar.gz) laid into its runtime folder as the JVM pool
// lays one: extracted into "<runtime folder>.extract", then moved into place.
// Arguments <archive> <runtime folder>.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvan::kill_harness {

[[nodiscard]] Result<void> run_java_runtime(const std::filesystem::path& archive,
                                            const std::filesystem::path& runtime_dir);

// 0 when the runtime was laid, 1 when it failed, 2 for bad arguments.
int java_runtime_operation(const std::vector<std::string>& args);

}  // namespace tolvan::kill_harness
