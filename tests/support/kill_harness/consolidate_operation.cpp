/*
 * Turns three text arguments into one call of the layout consolidation, working through
 * SystemFileOps. A wrong number of arguments gives 2 before any folder is touched.
 */
#include "kill_harness/consolidate_operation.hpp"

#include <cstdio>

#include "core/paths.hpp"
#include "migration/migration.hpp"
#include "platform/file_ops.hpp"

namespace tolvan::kill_harness {

int consolidate_operation(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "consolidate: expected <root> <tenant> <channel>\n");
        return 2;
    }
    const ContentRoot content{std::filesystem::path(args[0])};
    platform::SystemFileOps files;
    migration::consolidate_layout(content, args[1], args[2], files);
    return 0;
}

}  // namespace tolvan::kill_harness
