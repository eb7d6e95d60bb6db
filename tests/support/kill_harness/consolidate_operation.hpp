#pragma once

// The operation "consolidate" of the kill child: the layout consolidation of
// one slot, arguments <application data folder> <tenant> <channel>.

#include <string>
#include <vector>

namespace tolvan::kill_harness {

// 0 once the consolidation returned, 2 for bad arguments.
int consolidate_operation(const std::vector<std::string>& args);

}  // namespace tolvan::kill_harness
