#pragma once

// The desktop shell as the program sees it: event emission to the page and to
// in-process listeners, the main window, the tray, the run loop and exit, and
// the page's command bridge. Two implementations: the GTK/WebKitGTK window
// (shell_gtk) and a headless one for the command-line client and tests.
//
// Threads: emit(), post() and exit() may be called from any thread. Everything
// else runs on the shell's main thread (the run loop's thread), where the
// window, tray and mode S commands are served.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/result.hpp"
#include "ipc/dispatcher.hpp"

namespace tolvan::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view main_window_label = "main";

enum class WindowEventKind { CloseRequested, Focused, Blurred, Destroyed };
struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

// PageShown: the launcher's own page finished loading in the window (what
// the road tests wait for); fired once per run.
enum class RunEvent { Ready, PageShown, ExitRequested, Exit };

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct TrayItem {
    std::string id;
    std::string label;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayItem> items;
    std::span<const std::uint8_t> icon_rgba;  // square, 4 bytes per pixel
    int icon_size = 0;
    std::function<void(std::string_view item_id)> on_menu;
    // A left click released on the icon.
    std::function<void()> on_left_click;
};

// What a page answers through the bridge: a result, a rejection value (an
// error payload object or a plain text).
using BridgeResolver = ipc::Resolver;

// A message the page posts to the bridge, as text: {"cmd": name, "args": {...},
// "key": the page's key}. Anything else reads as a call without a name.
struct BridgeMessage {
    ipc::Invocation call;
    std::string key;
};
BridgeMessage read_bridge_message(std::string_view text);

class Shell : public EventSink {
public:
    using Listener = std::function<void(const Json& payload)>;

    ~Shell() override = default;

    // Delivers the event to the page's listeners (from any thread, in order of
    // emission) and runs the in-process listeners of that name on the caller's thread.
    void emit(std::string_view event, const Json& payload) final;
    // The same for a report built when the page takes it; an event with an
    // in-process listener is built at once.
    void emit_pending(std::string_view event, std::shared_ptr<PendingReport> report) final;
    // In-process listener of an application-wide event (the `game-exited` wake-ups).
    void listen(std::string event, Listener listener);

    // The command handler of the bridge.
    void attach_dispatcher(ipc::Dispatcher& dispatcher) { m_dispatcher = &dispatcher; }
    // One call from the page: program commands go to the dispatcher; plug-in
    // commands ("plugin:<plugin>|<command>") are checked against the grant and
    // run by the shell. Every call is answered once through `resolve`.
    void invoke_from_page(const ipc::Invocation& call, bool local_origin, BridgeResolver resolve);

    // Handlers the application installs before run().
    void set_window_event_handler(std::function<bool(const WindowEvent&)> handler) {  // true: prevent the close
        m_window_handler = std::move(handler);
    }
    void set_run_event_handler(std::function<void(RunEvent, std::optional<int> code)> handler) {
        m_run_handler = std::move(handler);
    }
    // Runs once when the loop is ready, after the main window exists and before
    // the ready event; a failure stops the program ("Failed to setup app: ...").
    void set_setup(std::function<Result<void>()> setup) { m_setup = std::move(setup); }

    // ---- main window ("main"); each fails when the window does not exist
    virtual bool has_main_window() const = 0;
    [[nodiscard]] virtual Result<void> show_window() = 0;
    [[nodiscard]] virtual Result<void> hide_window() = 0;
    [[nodiscard]] virtual Result<void> unminimize_window() = 0;
    [[nodiscard]] virtual Result<void> focus_window() = 0;
    [[nodiscard]] virtual Result<void> minimize_window() = 0;
    [[nodiscard]] virtual Result<void> toggle_maximize_window() = 0;
    [[nodiscard]] virtual Result<void> close_window() = 0;
    [[nodiscard]] virtual Result<void> set_window_size(int width, int height) = 0;  // logical pixels
    [[nodiscard]] virtual Result<void> set_window_min_size(int width, int height) = 0;
    [[nodiscard]] virtual Result<void> set_window_resizable(bool resizable) = 0;
    [[nodiscard]] virtual Result<void> start_dragging() = 0;
    // Physical pixels. Nothing when no monitor is the primary one.
    [[nodiscard]] virtual Result<std::optional<Rect>> primary_monitor() = 0;
    [[nodiscard]] virtual Result<Rect> window_outer_rect() = 0;
    [[nodiscard]] virtual Result<void> move_window(int x, int y) = 0;

    // Shows, unminimises and focuses the main window, ignoring each step's failure.
    void raise_main_window();

    // ---- tray
    [[nodiscard]] virtual Result<void> create_tray(TraySpec spec) = 0;
    // Whether the tray icon is on screen now, so a window hidden to it can be
    // brought back: a StatusNotifier host is registered on the session bus, or
    // an XEmbed tray owns the screen's tray selection. False without a tray.
    virtual bool tray_shown() = 0;

    // ---- folder picker (the dialog plug-in's `open`)
    // The chosen folder, nothing when cancelled. `done` runs later on the main
    // thread, once the player answered: the picker never runs a loop of its
    // own inside the caller (a bridge call comes from inside the web view's
    // message handler, which must not be re-entered).
    using PickedFolder = std::function<void(Result<std::optional<std::string>>)>;
    virtual void pick_folder(const std::string& title, PickedFolder done) = 0;

    // ---- run loop
    // Runs `task` on the main thread, after the tasks posted before it.
    virtual void post(std::function<void()> task) = 0;
    // Creates the window, runs set-up, then the loop; returns the exit code.
    virtual int run() = 0;
    // Ends the run loop with `code` (from any thread).
    virtual void exit(int code) = 0;

protected:
    // Sends one event to the page (called on any thread).
    virtual void deliver_to_page(std::string_view event, const Json& payload) = 0;
    // Sends one report to the page, built when the page takes it; a shell
    // without a paced page builds it at once.
    virtual void deliver_pending_to_page(std::string_view event, std::shared_ptr<PendingReport> report) {
        deliver_to_page(event, report->take());
    }
    // A plug-in command the grant allows; unknown ones answer a refusal.
    virtual void run_plugin_command(std::string_view plugin, std::string_view command, const Json& args,
                                    BridgeResolver resolve);

    bool fire_window_event(const WindowEvent& event) { return m_window_handler ? m_window_handler(event) : false; }
    void fire_run_event(RunEvent event, std::optional<int> code = std::nullopt) {
        if (m_run_handler) m_run_handler(event, code);
    }
    Result<void> run_setup() { return m_setup ? m_setup() : Result<void>{}; }
    // Logs the fatal set-up failure, shows its reason to the player
    // (show_fatal) and answers the exit code of a fatal error.
    int fatal_setup_failure(const LauncherError& error);
    // The log's line for a failed set-up ("Failed to setup app: ...").
    static std::string setup_failure_text(const LauncherError& error);
    // Shows why the launcher cannot start: on the console and in the system
    // log; a shell with a window also shows it to the player.
    virtual void show_fatal(const LauncherError& error);

private:
    ipc::Dispatcher* m_dispatcher = nullptr;
    std::function<bool(const WindowEvent&)> m_window_handler;
    std::function<void(RunEvent, std::optional<int>)> m_run_handler;
    std::function<Result<void>()> m_setup;
    std::mutex m_listeners_mutex;
    std::multimap<std::string, Listener, std::less<>> m_listeners;
};

// Splits "plugin:<plugin>|<command>"; nothing for a program command name.
std::optional<std::pair<std::string, std::string>> split_plugin_key(std::string_view key);

}  // namespace tolvan::shell
