#pragma once

// Tells a player who did not start the launcher from a terminal that it
// could not start: a GTK dialog, or a desktop notification (libnotify)
// where no window can open. Blocks until the dialog is closed.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvan::shell {

// Whether this start's log file is being written in its folder.
enum class LogFile { Written, NotWritten };

// The player's words for a start stopped by `fatal_text` (a "FATAL [...]" line
// or the reason a set-up step gave).
std::string start_failure_words(const std::string& fatal_text);

// What the dialog says under its title: the player's words, the detail and
// where the log is. A log folder nothing could be written in is named as
// such, never as the place to look.
std::string start_failure_text(const std::string& fatal_text, const std::optional<std::filesystem::path>& log_folder,
                               LogFile log_file);

// Shows `body` under `title` in a dialog (or a notification), unless the
// standard error is a terminal.
void show_notice(const std::string& title, const std::string& body);

// Shows why the start failed and where the log is. Does nothing when the
// standard error is a terminal: the reason is written there.
void show_start_failure(const std::string& fatal_text, const std::optional<std::filesystem::path>& log_folder,
                        LogFile log_file);

}  // namespace tolvan::shell
