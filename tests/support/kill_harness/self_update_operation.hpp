#pragma once

// The operation "self-update-install" of the kill child: installs a launcher
// package into an install root, arguments <install root> <version> <package file>.

#include <string>
#include <vector>

namespace tolvan::kill_harness {

// 0 once installed, 1 when the install failed, 2 for bad arguments.
int self_update_install_operation(const std::vector<std::string>& args);

}  // namespace tolvan::kill_harness
