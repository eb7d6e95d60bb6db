/*
 * Lays a runtime archive in two steps, extraction into a staging folder and then a move to the
 * final name. A failed step returns its error at once, and the entry function prints it and
 * answers 1.
 */
#include "kill_harness/java_runtime_operation.hpp"

#include <cstdio>

#include "runtime/java/runtime_archive.hpp"

namespace tolvan::kill_harness {

namespace fs = std::filesystem;

Result<void> run_java_runtime(const fs::path& archive, const fs::path& runtime_dir) {
    const fs::path staging = runtime_dir.parent_path() / (runtime_dir.filename().string() + ".extract");
    std::error_code ec;
    // Leftovers of a killed run go first, so that its files cannot mix with the new extraction.
    // create_directories sets ec again, so the check below judges the creation alone.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return fail(error::io("create " + staging.string(), ec));
    TRY(runtime::java::extract_archive(archive, staging));
    TRY(runtime::java::move_into_place(staging, runtime_dir));
    fs::remove_all(staging, ec);
    return {};
}

int java_runtime_operation(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "java-runtime: expected <archive> <runtime folder>\n");
        return 2;
    }
    if (auto laid = run_java_runtime(args[0], args[1]); !laid) {
        std::fprintf(stderr, "java-runtime: %s\n", laid.error().display().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tolvan::kill_harness
