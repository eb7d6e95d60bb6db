/*
 * Holds the part of the shell that does not depend on a window system: event fan-out, start-up
 * failure reports and the page's command bridge. A posted text becomes a call through
 * read_bridge_message; invoke_from_page then sends it to the dispatcher or, once the grant allows
 * it, to run_plugin_command. That method calls the virtual window and picker operations and turns
 * their results into answers. The resolver travels along by move, and whichever branch takes it
 * must answer. The listener map is shared between threads and is touched only under its mutex.
 */
#include "shell/shell.hpp"

#include <cstdio>
#include <limits>

#include "app_config/permissions.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "platform/notifications.hpp"
#include "platform/system_log.hpp"

namespace tolvan::shell {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::shell";

// Success carries no value, so the page gets null; a failure becomes a rejection with the error's
// display text.
ipc::Answer from_result(const Result<void>& done) {
    if (done) return ipc::Answer::ok(nullptr);
    return ipc::Answer::refused(done.error().display());
}

// A length in pixels: a number from 0 to what an int holds (a double beyond
// it has no int value at all).
std::optional<int> pixels(const Json& size, const char* key) {
    const auto it = size.find(key);
    if (it == size.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The check must come before the cast, which is undefined for values an int
    // cannot hold.
    if (!(value >= 0 && value <= static_cast<double>(std::numeric_limits<int>::max()))) return std::nullopt;
    // The cast drops the fraction: 800.7 becomes 800.
    return static_cast<int>(value);
}

// {"Logical": {"width": w, "height": h}} or {"Physical": {...}}, as the page sends sizes.
std::optional<std::pair<int, int>> size_arg(const Json& args) {
    const auto value = args.find("value");
    if (value == args.end() || !value->is_object() || value->empty()) return std::nullopt;
    // The first member's value is taken whatever its name. If it is not an object, find() in
    // pixels reaches the end and the size is refused without an exception.
    const Json& size = value->begin().value();
    const auto width = pixels(size, "width");
    const auto height = pixels(size, "height");
    if (!width || !height) return std::nullopt;
    return std::make_pair(*width, *height);
}

// The member `key` when it is a text, else empty.
std::string text_member(const Json& object, const char* key) {
    // find() on a value that is not an object returns end(), so callers may pass any JSON value
    // and get an empty text.
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Fills only the call's name, its arguments and the key. Nothing is rejected here: malformed JSON
// leaves the message at its defaults, and the key is read even when the command is missing, so the
// caller has to judge both.
BridgeMessage read_bridge_message(std::string_view text) {
    const auto parsed = Json::parse(text, nullptr, false);
    BridgeMessage message;
    if (!parsed.is_object()) return message;
    if (const auto cmd = parsed.find("cmd"); cmd != parsed.end() && cmd->is_string()) {
        message.call.name = cmd->get<std::string>();
        const auto args = parsed.find("args");
        // Arguments travel on as JSON text of whatever type was sent; missing ones become an empty
        // object.
        message.call.args_json = args != parsed.end() ? json::write(*args) : "{}";
    }
    if (const auto key = parsed.find("key"); key != parsed.end() && key->is_string())
        message.key = key->get<std::string>();
    return message;
}

std::optional<std::pair<std::string, std::string>> split_plugin_key(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    // Splits at the first bar: "plugin:window|show" gives "window" and "show", and any later bar
    // stays in the command. Without a bar the name counts as a program command and goes to the
    // dispatcher.
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(key.substr(0, bar)), std::string(key.substr(bar + 1)));
}

void Shell::emit(std::string_view event, const Json& payload) {
    deliver_to_page(event, payload);
    std::vector<Listener> listeners;
    {
        // The listeners are copied under the lock and run after it is released. The mutex is not
        // recursive, so a listener that calls listen() or emit() would otherwise deadlock. One
        // added during the run first hears the next event.
        std::lock_guard lock(m_listeners_mutex);
        auto [begin, end] = m_listeners.equal_range(event);
        for (auto it = begin; it != end; ++it) listeners.push_back(it->second);
    }
    for (const auto& listener : listeners) listener(payload);
}

void Shell::emit_pending(std::string_view event, std::shared_ptr<PendingReport> report) {
    bool listened = false;
    {
        // The lock must be released before emit(), which takes the same mutex.
        std::lock_guard lock(m_listeners_mutex);
        listened = m_listeners.contains(event);
    }
    if (listened) {
        // In-process listeners need the payload now, so the report is built here; without them it
        // goes on unbuilt.
        emit(event, report->take());
        return;
    }
    deliver_pending_to_page(event, std::move(report));
}

void Shell::listen(std::string event, Listener listener) {
    std::lock_guard lock(m_listeners_mutex);
    // A multimap lets several listeners share an event name; they run in the order they were
    // added.
    m_listeners.emplace(std::move(event), std::move(listener));
}

int Shell::fatal_setup_failure(const LauncherError& error) {
    log::error("tolvan_launcher_lib", setup_failure_text(error));
    show_fatal(error);
    return 101;
}

std::string Shell::setup_failure_text(const LauncherError& error) { return "Failed to setup app: " + error.display(); }

void Shell::show_fatal(const LauncherError& error) {
    const std::string text = "Tolvan Launcher ne peut pas d\u00e9marrer : " + error.display();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    platform::write_system_log_error(text);
}

void Shell::raise_main_window() {
    // Having no window is a normal case here and ends quietly.
    if (!has_main_window()) return;
    // Each step's failure is ignored on purpose: raising is best effort.
    (void)show_window();
    (void)unminimize_window();
    (void)focus_window();
}

// Plug-in names are recognised by their prefix and need a grant for this command, window label and
// origin; other names go to the dispatcher unchanged. Each path either answers at once or hands
// the resolver on.
void Shell::invoke_from_page(const ipc::Invocation& call, bool local_origin, BridgeResolver resolve) {
    if (auto plugin = split_plugin_key(call.name)) {
        const auto origin = local_origin ? app_config::Origin::Local : app_config::Origin::Remote;
        if (!app_config::is_plugin_command_granted(call.name, call.window_label, origin)) {
            log::debug(kTarget, "plug-in command refused", {{"command", call.name}});
            resolve(ipc::Answer::refused(app_config::refusal_text(call.name)));
            return;
        }
        // Parsing without exceptions turns malformed text into a discarded value, which the object
        // test below replaces with an empty object.
        Json args = call.args_json.empty() ? Json::object() : Json::parse(call.args_json, nullptr, false);
        // The page's own script sends objects; anything else reads as no arguments.
        if (!args.is_object()) args = Json::object();
        run_plugin_command(plugin->first, plugin->second, args, std::move(resolve));
        return;
    }
    // The pointer is null until attach_dispatcher is called, and it is borrowed: the dispatcher
    // must outlive the calls made here.
    if (!m_dispatcher) {
        resolve(ipc::Answer::refused(ipc::not_found_text(call.name)));
        return;
    }
    m_dispatcher->handle(call, std::move(resolve));
}

// A handled command returns from its own branch. An unknown one, even of a known plug-in, falls
// through to the refusal at the end, so a branch that moves the resolver away must return.
void Shell::run_plugin_command(std::string_view plugin, std::string_view command, const Json& args,
                               BridgeResolver resolve) {
    using ipc::Answer;
    if (plugin == "window") {
        if (command == "show") return resolve(from_result(show_window()));
        if (command == "hide") return resolve(from_result(hide_window()));
        if (command == "minimize") return resolve(from_result(minimize_window()));
        if (command == "set_focus") return resolve(from_result(focus_window()));
        if (command == "toggle_maximize" || command == "internal_toggle_maximize")
            return resolve(from_result(toggle_maximize_window()));
        if (command == "close") return resolve(from_result(close_window()));
        if (command == "start_dragging") return resolve(from_result(start_dragging()));
        if (command == "set_resizable") {
            const auto value = args.find("value");
            // The type is checked first because get<bool>() throws on other types. A missing value
            // reads as false.
            if (value != args.end() && !value->is_boolean())
                return resolve(Answer::refused("invalid value for window.set_resizable"));
            return resolve(from_result(set_window_resizable(value != args.end() && value->get<bool>())));
        }
        if (command == "set_size" || command == "set_min_size") {
            const auto size = size_arg(args);
            if (!size) return resolve(Answer::refused("invalid size for window." + std::string(command)));
            return resolve(from_result(command == "set_size" ? set_window_size(size->first, size->second)
                                                             : set_window_min_size(size->first, size->second)));
        }
        if (command == "center") {
            auto monitor = primary_monitor();
            auto rect = window_outer_rect();
            // The monitor query can fail or find no primary monitor, and the window's rectangle
            // can be unavailable. In each case the window stays put and the page still gets
            // success.
            if (!monitor || !*monitor || !rect) return resolve(Answer::ok(nullptr));
            const Rect& m = **monitor;
            // The monitor's own offset is added: for one at x 1920, 1920 wide, and a window 800
            // wide, x is 1920 + 560 = 2480. A window larger than the monitor gets a negative
            // margin and overhangs both sides evenly.
            return resolve(
                from_result(move_window(m.x + (m.width - rect->width) / 2, m.y + (m.height - rect->height) / 2)));
        }
    } else if (plugin == "path" && command == "join") {
        std::string joined;
        const auto paths = args.find("paths");
        // The conditional yields a temporary copy, which the range-for keeps alive for the whole
        // loop.
        for (const auto& part : paths != args.end() && paths->is_array() ? *paths : Json::array()) {
            if (!part.is_string()) continue;
            std::string piece = part.get<std::string>();
            if (piece.empty()) continue;
            // Adds a slash only when neither side has one: "a" and "b" give "a/b", as do "a/" and
            // "b". Dots and doubled slashes are left as they are.
            if (!joined.empty() && joined.back() != '/' && piece.front() != '/') joined += '/';
            joined += piece;
        }
        return resolve(Answer::ok(joined));
    } else if (plugin == "dialog" && command == "open") {
        const auto options = args.find("options");
        // The answer comes later, so the callback owns the resolver.
        pick_folder(options != args.end() ? text_member(*options, "title") : std::string(),
                    [resolve = std::move(resolve)](Result<std::optional<std::string>> picked) {
                        if (!picked) return resolve(Answer::refused(picked.error().display()));
                        // A cancelled picker is a success with null, distinct from the refusal for
                        // a failed one.
                        resolve(Answer::ok(*picked ? Json(**picked) : Json(nullptr)));
                    });
        return;
    } else if (plugin == "os") {
        if (command == "platform" || command == "os_type") return resolve(Answer::ok("linux"));
        if (command == "family") return resolve(Answer::ok("unix"));
    } else if (plugin == "event" && (command == "listen" || command == "unlisten")) {
        // The injected bridge keeps the page's listeners itself.
        return resolve(Answer::ok(nullptr));
    } else if (plugin == "resources" && command == "close") {
        // Acknowledged without any work, so the page's call does not end in the refusal below.
        return resolve(Answer::ok(nullptr));
    } else if (plugin == "notification") {
        // The session bus may be slow to answer: never on the caller's (UI) thread.
        // Detached on purpose: a bus call hung at exit must not hold the exit; the
        // threads hold values and the resolver, whose shell lasts until the process ends.
        if (command == "is_permission_granted" || command == "request_permission" || command == "permission_state") {
            // The command is a view into the caller's memory, which may be gone when the thread
            // runs, so only the comparison's result is captured.
            rt::spawn_detached("notification-permission",
                               [flag = command == "is_permission_granted", resolve = std::move(resolve)] {
                                   const std::string state = platform::notification_permission();
                                   // is_permission_granted expects a boolean; the other two
                                   // commands get the state's text.
                                   resolve(flag ? Answer::ok(state == "granted") : Answer::ok(state));
                               });
            return;
        }
        if (command == "notify") {
            const auto options = args.find("options");
            const Json empty = Json::object();
            const Json& o = options != args.end() && options->is_object() ? *options : empty;
            // Title and body are copied into the closure here, so the thread keeps no reference to
            // args or to the local empty object.
            rt::spawn_detached("notification", [title = text_member(o, "title"), body = text_member(o, "body"),
                                                resolve = std::move(resolve)] {
                const auto shown = platform::show_notification(title, body);
                if (shown) log::info(kTarget, "notification shown", {{"title", log::escape_control(title)}});
                else log::warn(kTarget, "notification failed", {{"error", shown.error().display()}});
                resolve(from_result(shown));
            });
            return;
        }
    }
    resolve(Answer::refused("plugin:" + std::string(plugin) + "|" + std::string(command) +
                            " is not available on this platform"));
}

}  // namespace tolvan::shell
