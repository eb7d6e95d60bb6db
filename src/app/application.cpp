/*
 * Brings the launcher up in a fixed order and then answers window, tray and timer events from the
 * state it built. attach() must run first, since it hands the shell the callbacks, setup() among
 * them. setup() settles the data folder, then the content root, then the preferences, and passes
 * all three on to the game subsystems, which start last. Event handlers read m_states, whose
 * entries may still be null, so each one is tested before use. The preference flags are atomics
 * shared between the event handlers and the tray's watchdog tasks.
 */
#include "app/application.hpp"

#include "app/placement.hpp"
#include "app_config/app_config.hpp"
#include "content_root/target.hpp"
#include "core/atomic_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/rt.hpp"
#include "ipc/local_commands.hpp"
#include "platform/desktop_integration.hpp"
#include "self_update/self_updater.hpp"
#include "update_checker/update_checker.hpp"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tolvan_launcher_lib";
constexpr std::string_view kContentRootTarget = "tolvan_launcher_lib::content_root";
// The limit is inclusive: 29,999 ms away from the window is ignored, 30,000 ms triggers a refresh.
constexpr std::uint64_t kLongBlurMs = 30'000;

// An absent root is a valid record and means the default folder, which is why it is optional
// rather than an empty string.
struct PersistedContentRoot {
    std::uint32_t schema = 0;
    std::optional<std::string> root;
};

// A failed finish() returns before `out` is handed over, so the caller gets either a complete
// record or an error to log, never a half-filled one.
Result<PersistedContentRoot> parse_content_root(std::string_view text) {
    return json::read<PersistedContentRoot>(text, [](const json::Value& v) -> Result<PersistedContentRoot> {
        PersistedContentRoot out;
        json::Record r(v, "struct PersistedContentRoot");
        r.required("schema", out.schema).optional("root", out.root);
        TRY(r.finish());
        return out;
    });
}

}  // namespace

// Only stores its arguments; folders and states are touched in setup(). The shell and the clock
// are held by reference and must outlive this object.
Application::Application(shell::Shell& shell, Clock& clock, ApplicationOptions options)
    : m_shell(shell), m_clock(clock), m_options(std::move(options)) {}

// Both waits have to happen in the body, before members are destroyed. m_subsystems is declared
// after m_dispatcher and so is destroyed before it; a command still running at that point would
// lose the subsystems under it.
Application::~Application() {
    m_watchdogs.stop_and_join();
    m_dispatcher.finish_commands();
}

// m_subsystems is null when the options turn the game subsystems off, or when setup() did not get
// as far as building them.
void Application::before_exit() {
    if (m_subsystems) m_subsystems->before_exit();
}

// The callbacks capture `this`, so the shell must not call them once this object is gone. setup()
// is only registered here; the shell runs it later.
void Application::attach() {
    m_shell.attach_dispatcher(m_dispatcher);
    m_shell.set_window_event_handler([this](const shell::WindowEvent& e) { return on_window_event(e); });
    m_shell.set_setup([this] { return setup(); });

    ipc::register_local_commands(m_dispatcher, {[this](int code) { m_shell.exit(code); }});
    ipc::register_log_commands(m_dispatcher);
    register_placement_commands(m_dispatcher, m_shell);
}

// Needs m_app_data to be set already. The default is assigned first, so each early return below
// leaves a usable content root; only a record that passes every check replaces it.
void Application::decide_content_root() {
    m_content_root = m_app_data;
    const auto text = read_stored_record(m_app_data / "content-root.json");
    if (!text) return;
    auto persisted = parse_content_root(*text);
    if (!persisted) {
        log::warn(kContentRootTarget, "content-root: pr\u00e9f\u00e9rence illisible \u2014 repli sur app_data",
                  {{"error", persisted.error().display()}});
        return;
    }
    // Only schema 1 is understood. A record with schema 2 is not read any further, even if its
    // root looks usable, because the meaning of its fields is unknown here.
    if (persisted->schema != 1) {
        log::warn(kContentRootTarget,
                  "content-root: sch\u00e9ma de pr\u00e9f\u00e9rence inconnu \u2014 repli sur app_data",
                  {{"schema", persisted->schema}});
        return;
    }
    // A readable record without a root is a normal choice of the default, so nothing is logged.
    if (!persisted->root) return;
    const auto valid = content_root::validate_target(m_app_data, fs::path(*persisted->root));
    if (const auto* refused = std::get_if<content_root::TargetError>(&valid)) {
        log::error(
            kContentRootTarget,
            "content-root: racine persist\u00e9e inutilisable \u2014 repli sur app_data (les jeux y seront vus comme "
            "non install\u00e9s tant que la racine n'est pas re-valid\u00e9e)",
            {{"root", log::escape_control(*persisted->root)}, {"error", content_root::target_error_message(*refused)}});
        // Kept so that setup() can pass the refusal to the subsystems; m_content_root itself stays
        // on the data folder.
        m_unusable_root = UnusableRoot{fs::path(*persisted->root), content_root::target_error_message(*refused)};
        return;
    }
    // std::get throws when the variant holds another alternative; the return in the refusal branch
    // is what makes this access valid.
    const auto& root = std::get<fs::path>(valid);
    log::info(kContentRootTarget, "content-root: racine personnalis\u00e9e active", {{"root", root.string()}});
    m_content_root = root;
}

// The order of the steps matters, as later ones read what earlier ones stored. Each TRY returns
// its error at once and leaves the remaining steps undone, whereas failures that are merely logged
// let the start continue.
Result<void> Application::setup() {
    // The log buffers, shared with the logging pipeline's ring.
    m_states.logs = m_options.log_buffers ? m_options.log_buffers : std::make_shared<logs::LogBuffers>();

    // The application data folder.
    m_app_data = m_options.app_data.empty() ? TRY(app_data_dir()) : m_options.app_data;
    // Comes before the sweep and the loads below, which all work inside this folder.
    TRY(create_private_dirs(m_app_data));
    // What a writer killed mid-write left in the launcher's own folders.
    for (const auto& folder : {m_app_data, m_app_data / "secrets", m_app_data / "active-sessions"})
        if (const auto removed = sweep_stale_temporaries(folder); removed > 0)
            log::info(kTarget, "startup: fichiers temporaires orphelins retir\u00e9s",
                      {{"folder", folder.string()}, {"count", removed}});

    // The content root, from content-root.json.
    decide_content_root();

    // Centre the main window on the primary screen.
    if (m_shell.has_main_window()) center_on_primary_screen(m_shell);

    // Start-up preferences.
    auto prefs = ipc::StartupState::load(m_app_data);
    // The window is only hidden, not closed, so the tray's open entry and a left click can still
    // raise it.
    if (prefs->start_minimized.load() && m_shell.has_main_window()) {
        (void)m_shell.hide_window();  // a failure to hide is ignored
        log::info(kTarget, "startup: start_minimized=true \u2192 window hidden, tray only");
    }
    // Must come after decide_content_root(), because the cleanup is given the content root as it
    // stands at this moment.
    if (prefs->auto_clean_logs.load() && m_options.startup_log_cleanup) {
        // Holds only values (the cleanup itself, two paths): nothing it uses can go first.
        rt::spawn_detached("log-cleanup", [cleanup = m_options.startup_log_cleanup, dir = m_app_data,
                                           root = m_content_root] { cleanup(dir, root); });
    }
    // Until this assignment on_window_event() finds no preferences and lets a close request
    // through.
    m_states.prefs = prefs;

    // Terms-of-use record.
    m_states.licence = ipc::LicenceState::load(m_app_data);

    // Tray.
    const auto& icon = app_config::default_window_icon();
    // The item ids are the strings on_tray_menu_event() compares against, so a renamed id must
    // change in both places or its entry does nothing.
    shell::TraySpec tray;
    tray.id = "main-tray";
    tray.tooltip = std::string(app_config::product_name);
    tray.items = {{"tray_open", "Ouvrir Tolvan Launcher"},
                  {"tray_check_updates", "V\u00e9rifier les mises \u00e0 jour"},
                  {"tray_quit", "Quitter"}};
    tray.icon_rgba = icon;
    tray.icon_size = app_config::icon_size;
    tray.on_menu = [this](std::string_view id) { on_tray_menu_event(id); };
    tray.on_left_click = [this] { on_tray_icon_left_click(); };
    // The tray is a convenience: without it (no icon file, no indicator) the
    // window still serves.
    if (auto created = m_shell.create_tray(std::move(tray)); !created)
        log::warn(kTarget, "tray: icône de la zone de notification indisponible, lancement poursuivi sans elle",
                  {{"error", created.error().display()}});

    // Folders.
    TRY(create_private_dirs(m_content_root / "games"));
    // Runtimes stay in the data folder even when a custom content root is active; only `games`
    // follows the content root.
    TRY(create_private_dirs(m_app_data / "runtimes"));

    // The backend client, the sign-in flow, the key cache, the install
    // control and the running games: the game subsystems build and register them.
    if (m_options.game_subsystems) {
        wiring::SubsystemContext context{m_shell, m_clock, m_states, m_dispatcher, m_app_data, m_content_root};
        // Empty unless decide_content_root() refused the recorded folder.
        context.unusable_recorded_root = m_unusable_root;
        context.executable = m_options.executable;
        context.argv = m_options.argv;
        context.before_restart = m_options.before_restart;
        context.after_failed_restart = m_options.after_failed_restart;
        context.keystore = m_options.keystore;
        m_subsystems = TRY(wiring::Subsystems::create(context));
        // The callback holds a plain pointer, so it may only be called while m_subsystems is
        // alive. Without game subsystems no callback is set, and a sign-in link then ends in an
        // auth-error event instead.
        m_deep_links.set_oauth_callback([subsystems = m_subsystems.get()](std::string code, std::string state) {
            subsystems->on_oauth_callback(std::move(code), std::move(state));
        });
    } else {
        ipc::register_without_game_subsystems(m_dispatcher);
    }

    // The realtime service, the update checker and the presence come
    // with the game subsystems (they need the backend client).
    if (m_states.realtime) log::info(kTarget, "realtime: service registered (endpoint resolved on connect)");
    // These entries stay null when the game subsystems are off, hence the tests before each use.
    if (m_states.checker) {
        // The listener captures the checker itself rather than `this`, so it does not go back
        // through m_states when a game exits.
        m_shell.listen("game-exited", [checker = m_states.checker](const Json&) {
            log::info(kTarget, "update_checker: game-exited re\u00e7u, trigger refresh");
            checker->wake();
        });
    }
    // The self-updater is built with the game subsystems too.
    if (m_states.self_updater)
        m_shell.listen("game-exited", [updater = m_states.self_updater](const Json&) {
            log::info(kTarget, "self_update: game-exited re\u00e7u, trigger refresh");
            updater->wake();
        });

    // Deep links: the scheme is registered with the desktop; links reach
    // the handler through the second-instance hand-over.
    if (m_options.register_scheme) {
        // entry_executable wins when it is given; otherwise the desktop entry starts the
        // launcher's own executable.
        const platform::DesktopApp desktop{
            std::string(app_config::identifier), std::string(app_config::product_name),
            m_options.entry_executable.empty() ? m_options.executable : m_options.entry_executable,
            m_options.entry_only_while_present};
        // The entry is written here; making it the default runs xdg-mime and
        // its helper processes, which would hold the window's loop while the
        // page is waiting for its files.
        if (auto written = platform::write_url_scheme_entry(desktop, app_config::deep_link_scheme); !written) {
            // A failed registration is logged and start-up goes on, since sign-in links are the
            // only thing the entry serves that the window does not.
            log::warn(kTarget, "deep link scheme registration failed", {{"error", written.error().display()}});
        } else {
            // The thread takes copies because `desktop` goes out of scope while it may still be
            // running.
            rt::spawn_detached("url-scheme", [desktop, scheme = std::string(app_config::deep_link_scheme)] {
                if (auto registered = platform::make_default_url_scheme_handler(desktop, scheme); !registered)
                    log::warn(kTarget, "deep link scheme registration failed",
                              {{"error", registered.error().display()}});
            });
        }
    }
    // Started last, so that the folders, the states and the game-exited listeners are already in
    // place for whatever the subsystems do from here on.
    if (m_subsystems) m_subsystems->start();
    return {};
}

// Returns true only for a close request that was turned into hiding or minimising; every other
// event returns false and takes its normal course.
bool Application::on_window_event(const shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::CloseRequested: {
            const auto& prefs = m_states.prefs;
            if (!prefs) return false;
            // exit_in_progress overrides close_to_tray. Without that test, a close request
            // arriving during a forced exit would be turned into a hidden window.
            if (prefs->close_to_tray.load() && !prefs->exit_in_progress.load()) {
                // Hidden only where the tray can bring the window back; a
                // desktop without a tray host would leave no way back to it.
                // Failures to hide or minimise are ignored: the window stays.
                if (m_shell.tray_shown()) {
                    (void)m_shell.hide_window();
                } else {
                    log::info(kTarget,
                              "fermeture : aucune zone de notification pour rouvrir le launcher, fenêtre réduite");
                    (void)m_shell.minimize_window();
                }
                // The close is prevented even when hiding or minimising failed.
                return true;
            }
            return false;
        }
        // Records the start of the absence that wake_on_long_blur() measures when the focus
        // returns.
        case shell::WindowEventKind::Blurred: m_last_blur_ms.store(m_clock.now_ms()); return false;
        case shell::WindowEventKind::Focused: wake_on_long_blur(); return false;
        case shell::WindowEventKind::Destroyed:
            log::warn(kTarget, "shell window destroyed event", {{"window", event.label}});
            return false;
    }
    return false;
}

// Measures the time since the last blur. With a blur at 1,000,000 ms, a focus at 1,029,999 gives
// 29,999 and returns, while one at 1,030,000 gives 30,000 and wakes both updaters.
void Application::wake_on_long_blur() {
    const std::uint64_t blur = m_last_blur_ms.load();
    if (blur == 0) return;
    const std::uint64_t now = m_clock.now_ms();
    // The values are unsigned, so if the clock was set back a bare subtraction would wrap to a
    // huge number and count as a long absence. Zero makes it a short one.
    const std::uint64_t elapsed = now > blur ? now - blur : 0;
    if (elapsed < kLongBlurMs) return;
    if (m_states.checker) {
        log::info(kTarget, "update_checker: focus retrouv\u00e9 apr\u00e8s blur long, refresh",
                  {{"blur_duration_ms", elapsed}});
        m_states.checker->wake();
    }
    // Tested apart from the checker, so either updater can be present without the other.
    if (m_states.self_updater) m_states.self_updater->wake();
}

// An id that matches none of the entries is ignored.
void Application::on_tray_menu_event(std::string_view item_id) {
    if (item_id == "tray_open") {
        m_shell.raise_main_window();
    } else if (item_id == "tray_check_updates") {
        m_shell.raise_main_window();
        m_shell.emit("tray-check-updates", nullptr);
    } else if (item_id == "tray_quit") {
        // The window is raised first because the quit request is handed to the page, which may be
        // hidden in the tray at this point.
        m_shell.raise_main_window();
        m_shell.emit("tray-quit-requested", nullptr);
        if (m_states.prefs) {
            // Cleared for this click; an acknowledgement left from an earlier quit request would
            // otherwise end the new watchdog without an exit.
            m_states.prefs->quit_acknowledged.store(false);
            m_watchdogs.spawn("tray-quit-watchdog", [this](std::stop_token stop) { tray_quit_watchdog(stop); });
        }
    }
}

void Application::on_tray_icon_left_click() { m_shell.raise_main_window(); }

// Forces the exit when quit_acknowledged is still false after the wait, so that a page that no
// longer answers cannot keep the launcher open. An acknowledgement in time leaves the quitting to
// the page.
void Application::tray_quit_watchdog(std::stop_token stop) {
    const auto prefs = m_states.prefs;
    // sleep_for() yields false when the stop token cuts the wait short, as happens when the
    // destructor stops the group.
    if (!m_clock.sleep_for(3s, stop)) return;
    if (prefs->quit_acknowledged.load()) return;
    log::warn(kTarget,
              "tray: aucun accuse de reception du front en 3 s,                                              "
              "sortie forcee (webview probablement mort)");
    // Set before exit() so that a close request caused by the exit is let through by
    // on_window_event() instead of hiding the window.
    prefs->exit_in_progress.store(true);
    m_shell.exit(0);
}

}  // namespace tolvan::app
