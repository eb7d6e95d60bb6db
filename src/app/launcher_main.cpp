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
#include "platform/file_ops.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_log.hpp"
#include "self_update/tree_install.hpp"
#include "shell/gtk/gtk_shell.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    // The updater starts a new version this way before switching to it:
    // reaching here means the system ran the program and loaded every
    // library it links. No folder, log or window is touched.
    if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) {
        return manifest::pinned_signing_key() ? 0 : 1;
    }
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
    // Before a window exists: the console has the line, the system log keeps it.
    auto fatal = [&](const std::string& text) {
        log::error(kTarget, text);
        platform::write_system_log_error(text);
        stop(101);
    };

    log::info(kTarget, "Tolvan Launcher starting (version " + std::string(app_config::version()) + ")");

    if (auto key = manifest::pinned_signing_key(); !key) {
        fatal("FATAL [SEC-001]: pinned manifest signing pubkey is malformed: " + key.error().display());
    }
    if (!data_dir) {
        fatal("Failed to setup app: " + data_dir.error().display());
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

    std::error_code ec;
    // From an install root the desktop's entries start <root>/current's
    // program, so they follow updates; the running version may be removed
    // two updates later.
    const auto executable = self_update::desktop_executable(std::filesystem::read_symlink("/proc/self/exe", ec));
    SystemClock clock(clock_scale());
    shell::GtkShellOptions shell_options;
    shell_options.images = make_image_proxy(clock);
    shell_options.data_dir = *data_dir;
    shell_options.opener = platform::make_system_url_opener();
    shell_options.autostart = platform::make_autostart(
        {std::string(app_config::identifier), std::string(app_config::product_name), executable});
    auto shell = shell::GtkShell::create(std::move(shell_options));
    if (!shell) {
        fatal("error while building Tolvan Launcher: " + shell.error().display());
    }

    app::ApplicationOptions options;
    options.app_data = *data_dir;
    options.executable = executable;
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
