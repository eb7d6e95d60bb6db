#pragma once

// The application: its managed states, the command dispatcher, the set-up
// sequence and the handlers of the main window, the tray, deep links and a
// second instance. One instance per process, built by the process entry (or
// the command-line client) around a shell.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/deep_link.hpp"
#include "core/clock.hpp"
#include "core/rt.hpp"
#include "ipc/app_states.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/shell.hpp"
#include "wiring/subsystems.hpp"

namespace tolvan::app {

struct ApplicationOptions {
    // The application data folder; empty: resolved from the XDG variables at set-up.
    std::filesystem::path app_data;
    // The launcher's executable (through <root>/current from an install root).
    std::filesystem::path executable;
    // What the scheme and autostart entries start: the executable, or the
    // package's start command, which they then name as TryExec.
    std::filesystem::path entry_executable;
    bool entry_only_while_present = false;
    // Register the deep-link scheme with the desktop (off for the headless client).
    bool register_scheme = true;
    // The ring the logging pipeline fills; set-up registers it (a new one when empty).
    std::shared_ptr<logs::LogBuffers> log_buffers;
    // The start-up log housekeeping, run on a thread of its own when automatic
    // clean-up is on, with the data folder and the content root. The log
    // subsystem provides it.
    std::function<void(const std::filesystem::path& app_data, const std::filesystem::path& content_root)>
        startup_log_cleanup;
    // Build the game subsystems (backend client, installs, launches, sessions).
    // Tests of the shell layer alone turn them off.
    bool game_subsystems = true;
    // The command line, for the restart into an installed update.
    std::vector<std::string> argv;
    // Releases what the next process must take (the single-instance lock)
    // just before the restart, and takes it back when the restart failed.
    std::function<void()> before_restart;
    std::function<void()> after_failed_restart;
    // The secret store of the sign-in's boxes; empty: the desktop's own.
    // Tests give a fake one so they never reach the developer's keyring.
    std::shared_ptr<platform::KeyStore> keystore;
};

class Application {
public:
    Application(shell::Shell& shell, Clock& clock, ApplicationOptions options);
    // Waits for running commands and the watchdogs before the subsystems and
    // states they use go.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Attaches the dispatcher and the handlers to the shell and registers the
    // command bodies this layer owns. Call once before the shell runs.
    void attach();

    // The set-up sequence, run by the shell once its loop is ready. Fails only
    // for a missing data folder, a tray that cannot be built, or a `games` or
    // `runtimes` folder that cannot be created.
    [[nodiscard]] Result<void> setup();

    // After the shell's loop ended, before the process ends without its
    // destructors: the subsystems' last writes.
    void before_exit();

    // Main-window events; true prevents the close.
    bool on_window_event(const shell::WindowEvent& event);
    void on_tray_menu_event(std::string_view item_id);
    void on_tray_icon_left_click();
    // The body of the tray's quit watchdog task (3 s on the injected clock; a
    // stop ends it without exiting).
    void tray_quit_watchdog(std::stop_token stop);

    ipc::AppStates& states() { return m_states; }
    ipc::Dispatcher& dispatcher() { return m_dispatcher; }
    DeepLinkHandler& deep_links() { return m_deep_links; }
    const std::filesystem::path& app_data() const { return m_app_data; }

private:
    void decide_content_root();
    void wake_on_long_blur();

    shell::Shell& m_shell;
    Clock& m_clock;
    ApplicationOptions m_options;
    ipc::AppStates m_states;
    ipc::Dispatcher m_dispatcher{m_states};
    DeepLinkHandler m_deep_links{m_shell};
    // The game subsystems; built by set-up, stopped before the states they use.
    std::unique_ptr<wiring::Subsystems> m_subsystems;
    std::filesystem::path m_app_data;
    std::filesystem::path m_content_root;
    // The recorded games folder refused at start, shown by content_root_status.
    std::optional<UnusableRoot> m_unusable_root;
    // Unix ms of the last loss of focus, 0 until the first one.
    std::atomic<std::uint64_t> m_last_blur_ms{0};
    // The tray's quit watchdogs (they use the shell, the clock and the states).
    rt::TaskGroup m_watchdogs;
};

}  // namespace tolvan::app
