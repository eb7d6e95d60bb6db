// Process entry of tolvan-launcher: environment clean-up, the developer .env
// file, logging, the start-up record, the signing-key check, the single
// instance, then the GTK shell with the application until the loop ends.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "app/application.hpp"
#include "app/dotenv.hpp"
#include "app_config/app_config.hpp"
#include "config/launcher_config.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "logs/cleanup/cleanup.hpp"
#include "logs/logging_setup.hpp"
#include "manifest/signature.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/file_ops.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_log.hpp"
#include "self_update/start_trial.hpp"
#include "self_update/tree_install.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/start_failure.hpp"
#include "shell/image_proxy.hpp"
#include "shell/web_renderer.hpp"
#include "wiring/dev_services.hpp"

using namespace tolvan;

namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib";

// Second launcher processes may hand their command line over before the
// window exists; they wait here until the application can take them.
class SecondInstanceMailbox {
public:
    void deliver(platform::SecondInstance second) {
        std::lock_guard lock(m_mutex);
        if (m_shell) return forward(std::move(second));
        m_pending.push_back(std::move(second));
    }
    void open(shell::Shell& shell, app::Application& application) {
        std::lock_guard lock(m_mutex);
        m_shell = &shell;
        m_app = &application;
        for (auto& second : m_pending) forward(std::move(second));
        m_pending.clear();
    }

private:
    void forward(platform::SecondInstance second) {
        m_shell->post([app = m_app, argv = std::move(second.argv)] { app->deep_links().on_second_instance(argv); });
    }
    std::mutex m_mutex;
    shell::Shell* m_shell = nullptr;
    app::Application* m_app = nullptr;
    std::deque<platform::SecondInstance> m_pending;
};

void on_run_event(shell::RunEvent event, std::optional<int> code) {
    switch (event) {
        case shell::RunEvent::Ready:
            log::info(kTarget, "shell ready: the run loop is ready and the web view is mounted");
            break;
        case shell::RunEvent::PageShown:
            log::info(kTarget, "page shown: the launcher's page is loaded in its window");
            // A program watching this start (a version on trial) learns it started.
            self_update::report_start();
            break;
        // A quit the player chose ends with code 0 and is no warning: the
        // terminal of a desktop session shows only warnings and errors.
        case shell::RunEvent::ExitRequested:
            if (code && *code == 0)
                log::info(kTarget, "shell exit requested: the process is about to exit", {{"code", 0}});
            else if (code) log::warn(kTarget, "shell exit requested: the process is about to exit", {{"code", *code}});
            else log::warn(kTarget, "shell exit requested: the process is about to exit", {{"code", "none"}});
            break;
        case shell::RunEvent::Exit: log::info(kTarget, "shell exit: the runtime has stopped, flushing the logs"); break;
    }
}

double clock_scale() {
#ifdef TOLVAN_DEV
    if (const char* scale = std::getenv("TOLVAN_DEV_CLOCK_SCALE")) {
        const double value = std::atof(scale);
        if (value >= 1.0) return value;
    }
#endif
    return 1.0;
}

// The page's remote images go through a client of their own: the addresses
// it pins for strangers' hosts stay out of the backend client's DNS cache.
// It trusts what the backend client trusts (the demo's CA and addresses).
std::shared_ptr<shell::ImageProxy> make_image_proxy(Clock& clock) {
    auto services = config::ServiceSettings::defaults();
    auto launcher = config::LauncherConfig::defaults();
    wiring::apply_dev_overrides(services, launcher);
    net::ClientConfig client;
    client.user_agent = "TolvanLauncher/" + std::string(app_config::version());
    client.pins = wiring::service_pins(services);
    client.extra_ca_pem = wiring::extra_ca_pem();
    client.resolve = services.resolve;
    auto http = net::make_curl_client(std::move(client), clock);
    if (!http) {
        log::warn(kTarget, "images: no HTTP client, remote images stay blank", {{"error", http.error().display()}});
        return nullptr;
    }
    net::ImageFetchSettings settings;
    settings.trusted_hosts = {services.service_host, services.download_host};
    return std::make_shared<shell::ImageProxy>(std::move(*http), net::system_resolver(), std::move(settings));
}

constexpr const char* kProgramFile = "tolvan-launcher";

// `--start-in <root> <arguments...>`: starts <root>/current's program with
// the arguments. While that version is on trial, this program (which did
// start) watches its start and goes back to the previous version when it
// does not show its page; the start that then runs shows why.
int start_in(const std::filesystem::path& root, std::vector<std::string> args) {
    ::umask(077);
    if (self_update::current_on_trial(root)) {
        auto spawner = platform::make_process_spawner();
        auto processes = platform::make_process_table();
        SystemClock clock;
        auto outcome = self_update::run_trial_start({root, kProgramFile, args}, *spawner, *processes, clock);
        if (!outcome)
            std::fprintf(stderr, "tolvan-launcher: start not watched: %s\n", outcome.error().display().c_str());
        else if (outcome->verdict != self_update::TrialVerdict::RolledBack) return 0;
        else std::fprintf(stderr, "tolvan-launcher: %s\n", outcome->failure->message.c_str());
    }
    const auto program = root / "current" / kProgramFile;
    for (const std::filesystem::path& run : {program, std::filesystem::path("/proc/self/exe")}) {
        std::vector<std::string> argv_text{run == program ? program.string() : std::string(kProgramFile)};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& arg : argv_text) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(run.c_str(), raw.data());
    }
    std::fprintf(stderr, "tolvan-launcher: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], self_update::kStartInFlag.data()) == 0)
        return start_in(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    // The updater starts a new version this way before switching to it:
    // reaching here means the system ran the program and loaded every
    // library it links. No folder, log or window is touched.
    if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) {
        return manifest::pinned_signing_key() ? 0 : 1;
    }
    platform::limit_allocator_retention();
    self_update::adopt_start_report();
    // Everything the launcher writes (its data folder, logs, the web view's
    // storage, the games' files) is the player's alone, from the first file
    // on: logging starts before any folder could be made private by hand.
    ::umask(077);
    for (const char* name : {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"}) {
        if (::unsetenv(name) != 0) {
            std::fprintf(stderr, "failed to remove environment variable `\"%s\"`: %s\n", name, std::strerror(errno));
            return 101;
        }
    }
#ifdef TOLVAN_DEV
    app::apply_dotenv(std::filesystem::path(TOLVAN_SOURCE_ROOT) / ".env");
#endif
    if (shell::choose_web_renderer()) shell::keep_gl_drivers_out_of_window_process();

    const auto data_dir = app_data_dir();
    std::optional<std::filesystem::path> logs_folder;
    if (data_dir) logs_folder = *data_dir / "logs";
    const auto logging = logs::init_logging(logs_folder);
    logs::install_panic_hook(logging.file, logging.console);
    auto stop = [&](int code) {
        // Bounded: a terminal or pipe that stopped reading keeps the rest.
        (void)logging.console->flush_for(std::chrono::seconds(2));
        if (logging.file) logging.file->shutdown();
        std::fflush(nullptr);
        std::_Exit(code);
    };
    // A player who started it from the menu or a link sees why, and where
    // the log is (or that none could be written).
    const auto log_file = logging.file ? shell::LogFile::Written : shell::LogFile::NotWritten;
    auto tell_player = [&](const std::string& text) {
        self_update::report_start(text);
        if (logging.file) (void)logging.file->flush_for(std::chrono::seconds(2));
        shell::show_start_failure(text, logs_folder, log_file);
    };
    // Before a window exists: the console has the line, the system log keeps it.
    auto fatal = [&](const std::string& text) {
        log::error(kTarget, text);
        platform::write_system_log_error(text);
        tell_player(text);
        stop(101);
    };

    log::info(kTarget, "Tolvan Launcher starting (version " + std::string(app_config::version()) + ")");

    if (auto key = manifest::pinned_signing_key(); !key) {
        fatal("FATAL [SEC-001]: pinned manifest signing pubkey is malformed: " + key.error().display());
    }
    if (!data_dir) {
        fatal("Failed to setup app: " + data_dir.error().display());
    }

    std::error_code ec;
    const auto running = std::filesystem::read_symlink("/proc/self/exe", ec);
    // From an install root the desktop's entries start <root>/current's
    // program, so they follow updates; the running version may be removed
    // two updates later.
    const auto executable = self_update::desktop_executable(running);
    const auto install_root = self_update::install_root_for(running);
    const auto packaged = install_root ? self_update::packaged_copy(*install_root) : std::nullopt;
    // A copy the package seeded starts through the package's command, which
    // goes with the package; the entries name it, so a removed package
    // leaves none that starts this copy.
    platform::DesktopApp entry{std::string(app_config::identifier), std::string(app_config::product_name),
                               packaged ? packaged->command : executable, packaged.has_value()};
    if (packaged && !std::filesystem::exists(packaged->command, ec) &&
        !std::filesystem::exists(packaged->program, ec)) {
        if (auto removed = platform::remove_desktop_entries(entry); !removed)
            log::warn(kTarget, "package removed: desktop entries not removed", {{"error", removed.error().display()}});
        const std::string text = "Tolvan Launcher a été désinstallé de cet ordinateur : la copie restée dans " +
                                 install_root->string() + " ne démarre plus. Tes jeux et tes données restent dans " +
                                 data_dir->string() + " (le README dit comment les supprimer).";
        log::warn(kTarget, "package removed: the copy left in the data folder does not start",
                  {{"root", install_root->string()}});
        std::fprintf(stderr, "%s\n", text.c_str());
        shell::show_notice("Tolvan Launcher est désinstallé", text);
        stop(1);
    }

    platform::SecondInstance self;
    for (int i = 0; i < argc; ++i) self.argv.emplace_back(argv[i]);
    if (char* cwd = ::getcwd(nullptr, 0)) {
        self.cwd = cwd;
        std::free(cwd);
    }
    SecondInstanceMailbox mailbox;
    auto claim = platform::claim_single_instance(
        std::string(app_config::identifier), self,
        [&mailbox](platform::SecondInstance second) { mailbox.deliver(std::move(second)); });
    if (claim && claim->handed_over && claim->arguments_dropped) {
        std::size_t length = 0;
        for (std::size_t i = 1; i < self.argv.size(); ++i) length += self.argv[i].size();
        log::error(kTarget,
                   "second instance: command line too long for the running launcher, dropped before the hand-over",
                   {{"length", length}});
        stop(1);
    }
    if (claim && claim->handed_over) stop(0);
    if (claim && claim->held_elsewhere) {
        log::error(kTarget, "second instance: another launcher holds the instance lock but took no hand-over, exiting");
        stop(1);
    }
    if (!claim) log::warn(kTarget, "single instance unavailable", {{"error", claim.error().display()}});

    SystemClock clock(clock_scale());
    shell::GtkShellOptions shell_options;
    shell_options.images = make_image_proxy(clock);
    shell_options.data_dir = *data_dir;
    shell_options.opener = platform::make_system_url_opener();
    shell_options.autostart = platform::make_autostart(entry);
    shell_options.show_start_failure = tell_player;
    auto shell = shell::GtkShell::create(std::move(shell_options));
    if (!shell) {
        fatal("error while building Tolvan Launcher: " + shell.error().display());
    }

    app::ApplicationOptions options;
    options.app_data = *data_dir;
    options.executable = executable;
    options.entry_executable = entry.executable;
    options.entry_only_while_present = entry.only_while_present;
    options.argv = self.argv;
    options.before_restart = [&claim, &logging] {
        if (claim) claim->guard.reset();
        // The new program replaces this one: the lines still queued go out first.
        (void)logging.console->flush_for(std::chrono::seconds(2));
        if (logging.file) (void)logging.file->flush_for(std::chrono::seconds(2));
    };
    options.after_failed_restart = [&claim, &mailbox, &self] {
        claim = platform::claim_single_instance(
            std::string(app_config::identifier), self,
            [&mailbox](platform::SecondInstance second) { mailbox.deliver(std::move(second)); });
        if (!claim) log::warn(kTarget, "single instance unavailable", {{"error", claim.error().display()}});
        else if (claim->handed_over || claim->held_elsewhere)
            log::warn(kTarget, "single instance taken by another launcher while the restart failed");
    };
    options.log_buffers = logging.buffers;
    options.startup_log_cleanup = [](const std::filesystem::path& app_data, const std::filesystem::path& root) {
        platform::SystemFileOps files;
        // Best effort: the report is logged, and a failed deletion is tried again next start.
        (void)logs::cleanup::run_at_startup(logs::cleanup::folders_for(app_data, root),
                                            std::chrono::system_clock::now(), files);
    };
    app::Application application(**shell, clock, options);
    application.attach();
    (*shell)->set_run_event_handler(on_run_event);
    mailbox.open(**shell, application);

    const int code = (*shell)->run();
    application.before_exit();
    stop(code);
}
