/*
 * Plays the shell without a toolkit: the window and the tray are plain fields under one mutex, and
 * the main loop is a queue of tasks. post and exit wake run, which performs the set-up, executes
 * tasks one by one until an exit code is set, then fires the closing events. start and drain let a
 * caller go through the same set-up and queue without blocking in run. Observers, handlers and
 * tasks are called with the mutex released, so they can call back into the shell.
 */
#include "shell/headless_shell.hpp"

#include "core/log.hpp"

namespace tolvan::shell {

void HeadlessShell::set_event_observer(std::function<void(std::string_view, const Json&)> observer) {
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

void HeadlessShell::deliver_to_page(std::string_view event, const Json& payload) {
    std::function<void(std::string_view, const Json&)> observer;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the call happens outside the lock. An observer replaced meanwhile can
        // still receive this event.
        observer = m_observer;
    }
    if (observer) observer(event, payload);
}

HeadlessShell::WindowState HeadlessShell::window() const {
    std::lock_guard lock(m_mutex);
    return m_window;
}

void HeadlessShell::set_primary_monitor(std::optional<Rect> monitor) {
    std::lock_guard lock(m_mutex);
    m_primary = monitor;
}

bool HeadlessShell::tray_created() const {
    std::lock_guard lock(m_mutex);
    return m_tray_created;
}

void HeadlessShell::click_tray_item(const std::string& item_id) {
    // Queued rather than called here: the handler runs once run or drain reaches it, with its own
    // copy of the id.
    post([this, item_id] {
        if (m_tray.on_menu) m_tray.on_menu(item_id);
    });
}

// Returns whether a listener prevented the event. Only an unprevented CloseRequested changes
// anything here: the window ceases to exist and the exit code becomes 0 unless one was already
// set.
bool HeadlessShell::simulate_window_event(WindowEventKind kind) {
    const bool prevented = fire_window_event({std::string(main_window_label), kind});
    if (kind == WindowEventKind::CloseRequested && !prevented) {
        {
            std::lock_guard lock(m_mutex);
            m_window.exists = false;
            m_window.visible = false;
        }
        // The last window closed: the application exits.
        exit(0);
    }
    return prevented;
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

std::optional<int> HeadlessShell::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // post signals the same condition variable, so the predicate sends the wait back to sleep
    // until a code is set. On timeout the result is empty.
    m_cv.wait_for(lock, timeout, [&] { return m_exit_code.has_value(); });
    return m_exit_code;
}

// Takes no lock itself: callers already hold m_mutex.
Result<void> HeadlessShell::need_window() const {
    if (!m_window.exists) return fail(error::runtime("window not found: main"));
    return {};
}

bool HeadlessShell::has_main_window() const {
    std::lock_guard lock(m_mutex);
    return m_window.exists;
}

// Supplies the whole function body, return included. Several assignments fit in one argument
// because semicolons separate them; a bare comma would split it.
#define TOLVAN_WINDOW_OP(body)     \
    std::lock_guard lock(m_mutex); \
    TRY(need_window());            \
    body;                          \
    return {}

Result<void> HeadlessShell::show_window() { TOLVAN_WINDOW_OP(m_window.visible = true); }
Result<void> HeadlessShell::hide_window() { TOLVAN_WINDOW_OP(m_window.visible = false; m_window.focused = false); }
Result<void> HeadlessShell::unminimize_window() { TOLVAN_WINDOW_OP(m_window.minimized = false); }
Result<void> HeadlessShell::focus_window() { TOLVAN_WINDOW_OP(m_window.focused = true); }
Result<void> HeadlessShell::minimize_window() { TOLVAN_WINDOW_OP(m_window.minimized = true); }
// Nothing is recorded, but a missing window still makes the call fail.
Result<void> HeadlessShell::toggle_maximize_window() { TOLVAN_WINDOW_OP((void)0); }
Result<void> HeadlessShell::set_window_size(int width, int height) {
    TOLVAN_WINDOW_OP(m_window.rect.width = width; m_window.rect.height = height);
}
Result<void> HeadlessShell::set_window_min_size(int, int) { TOLVAN_WINDOW_OP((void)0); }
Result<void> HeadlessShell::set_window_resizable(bool resizable) { TOLVAN_WINDOW_OP(m_window.resizable = resizable); }
Result<void> HeadlessShell::start_dragging() { TOLVAN_WINDOW_OP((void)0); }
Result<void> HeadlessShell::move_window(int x, int y) { TOLVAN_WINDOW_OP(m_window.rect.x = x; m_window.rect.y = y); }

#undef TOLVAN_WINDOW_OP

Result<void> HeadlessShell::close_window() {
    // The check releases the mutex before the event is fired, because simulate_window_event locks
    // it again. A close that a listener prevents still returns success.
    if (!has_main_window()) return fail(error::runtime("window not found: main"));
    simulate_window_event(WindowEventKind::CloseRequested);
    return {};
}

Result<std::optional<Rect>> HeadlessShell::primary_monitor() {
    std::lock_guard lock(m_mutex);
    return m_primary;
}

Result<Rect> HeadlessShell::window_outer_rect() {
    std::lock_guard lock(m_mutex);
    TRY(need_window());
    return m_window.rect;
}

void HeadlessShell::set_tray_failure(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_tray_failure = std::move(text);
}

void HeadlessShell::set_tray_host(bool present) {
    std::lock_guard lock(m_mutex);
    m_tray_host = present;
}

bool HeadlessShell::tray_shown() {
    std::lock_guard lock(m_mutex);
    return m_tray_created && m_tray_host;
}

Result<void> HeadlessShell::create_tray(TraySpec spec) {
    if (spec.icon_rgba.empty()) return fail(error::runtime("default window icon missing"));
    std::lock_guard lock(m_mutex);
    // Either refusal comes before the assignments, so an earlier tray stays as it was.
    if (m_tray_failure) return fail(error::runtime("tray icon: " + *m_tray_failure));
    m_tray = std::move(spec);
    m_tray_created = true;
    return {};
}

void HeadlessShell::pick_folder(const std::string&, PickedFolder done) {
    // Answers with no folder, and through the queue, so done never runs inside this call.
    post([done = std::move(done)] { done(std::optional<std::string>{}); });
}

void HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_cv.notify_all();
}

void HeadlessShell::exit(int code) {
    {
        std::lock_guard lock(m_mutex);
        // The first code wins: exit(0) followed by exit(3) leaves 0.
        if (m_exit_code) return;
        m_exit_code = code;
    }
    m_cv.notify_all();
}

Result<void> HeadlessShell::start() {
    // A failed set-up returns before Ready and PageShown are fired here.
    TRY(run_setup());
    fire_run_event(RunEvent::Ready);
    fire_run_event(RunEvent::PageShown);
    return {};
}

// Tasks posted by a running task are executed in the same call, so one that keeps reposting itself
// prevents the return. An exit code does not stop it.
void HeadlessShell::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

int HeadlessShell::run() {
    if (auto started = start(); !started) return fatal_setup_failure(started.error());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_exit_code.has_value() || !m_tasks.empty(); });
            // The code is tested before the queue: if the first of three tasks calls exit, the
            // other two stay queued and do not run here.
            if (m_exit_code) break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    const int code = *exit_code();
    fire_run_event(RunEvent::ExitRequested, code);
    fire_run_event(RunEvent::Exit);
    return code;
}

}  // namespace tolvan::shell
