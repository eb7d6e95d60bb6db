/*
 * Turns the child's argument strings into one import run, using the same folder as application
 * data and as the content root's base.
 */
#include "kill_harness/legacy_import_operation.hpp"

#include <cstdio>
#include <filesystem>

#include "core/paths.hpp"
#include "migration/legacy_import.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::kill_harness {

int legacy_import_operation(const std::vector<std::string>& args) {
    if (args.size() < 2 || (args[1] != "0" && args[1] != "1")) {
        std::fprintf(stderr, "legacy-import: expected <app data> <0|1> <keys...>\n");
        return 2;
    }
    const std::filesystem::path app_data(args[0]);
    const ContentRoot content{app_data};
    const auto paths = migration::legacy::legacy_paths(app_data, content);
    if (!paths) return 2;
    // With only two arguments this range is empty, and the import receives an empty selection.
    const std::vector<std::string> selection(args.begin() + 2, args.end());
    const auto replace =
        args[1] == "1" ? migration::legacy::ReplaceOptions::Yes : migration::legacy::ReplaceOptions::No;
    platform::SystemFileOps files;
    (void)migration::legacy::run_migration(*paths, selection, replace, files);
    // The import's own result was dropped above, so a test must read the disk.
    return 0;
}

}  // namespace tolvan::kill_harness
