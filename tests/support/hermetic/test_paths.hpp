#pragma once

// The project's source and build folders, compiled in: a test program finds
// its fixtures however it is started (ctest, by hand, under a debugger).

#include <filesystem>

namespace tolvan::testing {

std::filesystem::path source_dir();
std::filesystem::path build_dir();

}  // namespace tolvan::testing
