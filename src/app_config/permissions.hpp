#pragma once

// The grant of shell plug-in commands open to the page. Plug-in command keys
// read "plugin:<plugin>|<command>"; the program's own commands are not
// filtered here. The grant is compiled in and the same for every user.

#include <string_view>

namespace tolvan::app_config {

enum class Origin { Local, Remote };

// True when `key` is granted to a page of `origin` in the window `window_label`.
// Only local pages (served from the embedded assets) of the window "main" are
// granted anything.
[[nodiscard]] bool is_plugin_command_granted(std::string_view key, std::string_view window_label, Origin origin);

// Number of granted plug-in commands.
std::size_t granted_command_count();

// The text a refused plug-in command is rejected with.
std::string refusal_text(std::string_view key);

}  // namespace tolvan::app_config
