// tolvan-kill-child <operation> <arguments...>: runs one operation of the
// table below with the kill point named by the environment armed (see
// kill_harness.hpp). Exit 0 on success, 1 when the operation failed, 2 for an
// unknown operation or bad arguments; SIGKILL at the kill point.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kill_harness/consolidate_operation.hpp"
#include "kill_harness/install_operation.hpp"
#include "kill_harness/java_runtime_operation.hpp"
#include "kill_harness/kill_harness.hpp"
#include "kill_harness/legacy_import_operation.hpp"
#include "kill_harness/relocate_operation.hpp"
#include "kill_harness/self_update_operation.hpp"

namespace {

struct Operation {
    std::string_view name;
    int (*run)(const std::vector<std::string>& args);
};

constexpr Operation kOperations[] = {
    {"install", &tolvan::kill_harness::install_operation},
    {"consolidate", &tolvan::kill_harness::consolidate_operation},
    {"relocate", &tolvan::kill_harness::relocate_operation},
    {"self-update-install", &tolvan::kill_harness::self_update_install_operation},
    {"legacy-import", &tolvan::kill_harness::legacy_import_operation},
    {"java-runtime", &tolvan::kill_harness::java_runtime_operation},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tolvan-kill-child <operation> <arguments...>\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    tolvan::kill_harness::arm_from_environment();
    for (const auto& operation : kOperations)
        if (operation.name == name) return operation.run(args);
    std::fprintf(stderr, "unknown operation: %s\n", argv[1]);
    return 2;
}
