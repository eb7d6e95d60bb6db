/*
 * Sends one error line to syslog, copied first because a string_view need not be NUL-terminated.
 */
#include "platform/system_log.hpp"

#include <syslog.h>

#include <string>

namespace tolvan::platform {

void write_system_log_error(std::string_view text) {
    const std::string line(text);
    ::openlog("tolvan-launcher", LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%s", line.c_str());
    ::closelog();
}

}  // namespace tolvan::platform
