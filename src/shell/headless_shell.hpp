#pragma once

// A shell without a display, for the command-line client and tests: a virtual
// main window that remembers its state, a tray that tests click through, and
// a run loop over posted tasks. Events go to an observer instead of a page.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "shell/shell.hpp"

namespace tolvan::shell {

class HeadlessShell final : public Shell {
public:
    struct WindowState {
        bool exists = true;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        Rect rect{0, 0, 720, 500};
        bool resizable = false;
    };

    // Receives every event sent to the page, on the emitting thread.
    void set_event_observer(std::function<void(std::string_view, const Json&)> observer);

    WindowState window() const;
    void set_primary_monitor(std::optional<Rect> monitor);
    bool tray_created() const;
    // Makes create_tray fail with this text (a desktop without an indicator).
    void set_tray_failure(std::optional<std::string> text);
    // Whether a created tray counts as shown (a tray host on the desktop); true by default.
    void set_tray_host(bool present);
    const TraySpec& tray() const { return m_tray; }
    // Runs the tray's menu handler as a click on `item_id` would, on the main thread.
    void click_tray_item(const std::string& item_id);
    // Delivers a window event as the window system would; answers whether the close was prevented.
    bool simulate_window_event(WindowEventKind kind);
    std::optional<int> exit_code() const;
    // Waits (really) until exit() was called, or the timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;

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
    void exit(int code) override;
    // Runs set-up and the ready event without entering the loop (tests).
    Result<void> start();
    // Runs posted tasks until none is left (tests driving the main thread).
    void drain();

protected:
    void deliver_to_page(std::string_view event, const Json& payload) override;

private:
    Result<void> need_window() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::optional<int> m_exit_code;
    WindowState m_window;
    std::optional<Rect> m_primary{Rect{0, 0, 1920, 1080}};
    bool m_tray_created = false;
    std::optional<std::string> m_tray_failure;
    bool m_tray_host = true;
    TraySpec m_tray;
    std::function<void(std::string_view, const Json&)> m_observer;
};

}  // namespace tolvan::shell
