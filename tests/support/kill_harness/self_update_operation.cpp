/*
 * Loads the whole package file into memory, installs it through install_tree, and turns the result
 * into an exit code.
 */
#include "kill_harness/self_update_operation.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "self_update/tree_install.hpp"

namespace tolvan::kill_harness {

int self_update_install_operation(const std::vector<std::string>& args) {
    if (args.size() != 3) return 2;
    std::ifstream in(args[2], std::ios::binary);
    if (!in) return 2;
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The callback accepts whatever it is given, so no check made there can fail the install.
    auto installed = self_update::install_tree(args[0], args[1], bytes.str(), "tolvan-launcher",
                                               [](const auto&) -> Result<void> { return {}; });
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().display().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tolvan::kill_harness
