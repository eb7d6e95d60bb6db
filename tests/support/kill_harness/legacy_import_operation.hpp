#pragma once

// The operation "legacy-import" of the kill child: the import of the former
// launcher's data, arguments <application data folder> <replace options: 0|1>
// <category keys...>.

#include <string>
#include <vector>

namespace tolvan::kill_harness {

// 0 once the import answered (whatever its report), 2 for bad arguments.
int legacy_import_operation(const std::vector<std::string>& args);

}  // namespace tolvan::kill_harness
