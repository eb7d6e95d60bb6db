/*
 * Decides whether a page may call a shell plug-in command, using a fixed list of full command
 * keys. A call is judged first by where it comes from, its origin and window, and then by an exact
 * search of the list, so whatever is not listed is refused. The same list supplies the count of
 * grants, while the refusal text is built from the key alone. Nothing here changes at run time, so
 * the functions share no mutable state and can be called in any order and from several threads.
 */
#include "app_config/permissions.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tolvan::app_config {
namespace {

// The window plug-in's `set_focus` is granted on top of the catalogue sets
// because the front end raises the window with it.
// One line per plug-in reads better than one line per grant.
// clang-format off
constexpr std::string_view kGrantList[] = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|shell_version",
    "plugin:app|version",
    "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
    "plugin:deep-link|get_current",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
    "plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body", "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|request_permission", "plugin:notification|show",
    "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
    "plugin:os|platform", "plugin:os|version",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:process|exit", "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|create_webview_window", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|center",
    "plugin:window|close", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|hide", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|minimize",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|set_focus", "plugin:window|set_min_size", "plugin:window|set_resizable", "plugin:window|set_size",
    "plugin:window|show", "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
    "plugin:window|toggle_maximize",
};
// clang-format on

}  // namespace

// Refusal is the default: a key passes only if the origin, the window and the list all agree. With
// a local origin and the window "main", "plugin:fs|read_file" is granted, while
// "plugin:fs|write_file" is refused because the list has no such entry. To open a command to the
// page, its whole key has to be added to the list.
bool is_plugin_command_granted(std::string_view key, std::string_view window_label, Origin origin) {
    // This test covers the whole list at once: no entry can be opened to another window or to a
    // remote page without changing it. The label is compared exactly, so "Main" or "main-2" gets
    // nothing.
    if (origin != Origin::Local || window_label != "main") return false;
    // Whole keys are compared, case included, with no wildcard or prefix: "plugin:fs" alone does
    // not match, and neither does an empty key. The search runs from front to back, so the list
    // needs no sorting and the order of its entries has no effect on the answer.
    return std::find(std::begin(kGrantList), std::end(kGrantList), key) != std::end(kGrantList);
}

// Counts the entries of the list, so it follows each added or removed line by itself; a key listed
// twice would count twice.
std::size_t granted_command_count() { return std::size(kGrantList); }

// Does not look at the list: the caller decides on the refusal first. The text is the same whether
// the origin, the window or the key was the cause, for example "plugin:fs|write_file not allowed.
// Command not found".
std::string refusal_text(std::string_view key) { return std::string(key) + " not allowed. Command not found"; }

}  // namespace tolvan::app_config
