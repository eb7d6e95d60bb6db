#pragma once

// The system log, for what must be seen when the launcher has no window and
// its own log file may be unusable (a start-up that cannot go on).

#include <string_view>

namespace tolvan::platform {

// Writes one error line under the launcher's name; never fails.
void write_system_log_error(std::string_view text);

}  // namespace tolvan::platform
