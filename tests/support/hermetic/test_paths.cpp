/*
 * Returns the two folders that the build defines as macros.
 */
#include "hermetic/test_paths.hpp"

namespace tolvan::testing {

std::filesystem::path source_dir() { return TOLVAN_TEST_SOURCE_DIR; }
std::filesystem::path build_dir() { return TOLVAN_TEST_BUILD_DIR; }

}  // namespace tolvan::testing
