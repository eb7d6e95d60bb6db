#pragma once

// Installs the process-wide logging pipeline once, before anything logs:
// filter (TOLVAN_LOG, else "info"), console, the daily UTC file in
// <app data>/logs when it can be had, and the in-memory ring.

#include <filesystem>
#include <memory>
#include <optional>

#include "logs/file_sink.hpp"
#include "logs/log_buffers.hpp"

namespace tolvan::logs {

struct LoggingHandles {
    std::shared_ptr<LogBuffers> buffers;
    // Present when a log file is in use; shutdown() writes what is queued.
    std::shared_ptr<DailyFileSink> file;
    // Its lines are written by its own thread: flush_for() before the
    // process ends.
    std::shared_ptr<ConsoleSink> console;
};

// `logs_folder`: where the daily files go (none: console and ring only).
// A folder that cannot be created or a file that cannot be opened leaves the
// file out silently, since no output exists yet to report it.
LoggingHandles init_logging(const std::optional<std::filesystem::path>& logs_folder);

// Installs std::terminate's handler: logs ERROR with the location and payload of
// an escaping exception, waits (2 s at most each) for `file` and `console`
// (when given) to take it, then lets the previous handler run.
void install_panic_hook(std::shared_ptr<DailyFileSink> file = nullptr, std::shared_ptr<ConsoleSink> console = nullptr);

}  // namespace tolvan::logs
