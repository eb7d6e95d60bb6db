#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1: one frameless main window with
// the embedded front end served from memory under the `tolvan-app` scheme, the
// bridge injected at document start, a tray (AppIndicator) and the GTK loop.
// The toolkit stays behind this header.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop_integration.hpp"
#include "platform/url_opener.hpp"
#include "shell/shell.hpp"

namespace tolvan::shell {

class ImageProxy;

struct GtkShellOptions {
    // The web view's persistent data (local storage) lives under this folder.
    std::filesystem::path data_dir;
    // Autostart entry behind the autostart plug-in commands; may be null.
    std::unique_ptr<platform::Autostart> autostart;
    // Where links the view will not show go (the system browser); may be null.
    std::shared_ptr<platform::UrlOpener> opener;
    // Fetches the page's remote images; null: every one fails.
    std::shared_ptr<ImageProxy> images;
    // Tells the player why the set-up failed (the log's "Failed to setup
    // app: ..." line), on the GTK thread, until they close it; may be null.
    std::function<void(const std::string& fatal_text)> show_start_failure;
};

class GtkShell final : public Shell {
public:
    // Initialises GTK; fails when no display can be opened.
    [[nodiscard]] static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
    ~GtkShell() override;

    bool has_main_window() const override;
    Result<void> show_window() override;
    Result<void> hide_window() override;
    Result<void> unminimize_window() override;
    Result<void> focus_window() override;
    Result<void> minimize_window() override;
    Result<void> toggle_maximize_window() override;
    Result<void> close_window() override;
    Result<void> set_window_size(int width, int height) override;
    Result<void> set_window_min_size(int width, int height) override;
    Result<void> set_window_resizable(bool resizable) override;
    Result<void> start_dragging() override;
    Result<std::optional<Rect>> primary_monitor() override;
    Result<Rect> window_outer_rect() override;
    Result<void> move_window(int x, int y) override;
    Result<void> create_tray(TraySpec spec) override;
    bool tray_shown() override;
    void pick_folder(const std::string& title, PickedFolder done) override;

    void post(std::function<void()> task) override;
    int run() override;
    // Also hides the window, whose page then never counts as shown, and
    // tells the player through the options' show_start_failure.
    void show_fatal(const LauncherError& error) override;
    void exit(int code) override;

    struct Impl;

protected:
    void deliver_to_page(std::string_view event, const Json& payload) override;
    void deliver_pending_to_page(std::string_view event, std::shared_ptr<PendingReport> report) override;
    void run_plugin_command(std::string_view plugin, std::string_view command, const Json& args,
                            BridgeResolver resolve) override;

private:
    explicit GtkShell(GtkShellOptions options);
    std::unique_ptr<Impl> m_impl;
};

// The script injected at document start: window.__TOLVAN__ = {invoke, listen, platform};
// every call it makes presents `key`, the key of this page load.
std::string bridge_script(std::string_view key);

}  // namespace tolvan::shell
