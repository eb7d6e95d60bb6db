#include "wiring/subsystems.hpp"

#include <atomic>
#include <cstdlib>

#include "api/api.hpp"
#include "api/commands.hpp"
#include "app_config/app_config.hpp"
#include "config/launcher_config.hpp"
#include "core/paths.hpp"
#include "crash/report.hpp"
#include "game_commands/content_root_commands.hpp"
#include "game_commands/crash_latest.hpp"
#include "game_commands/game_launch.hpp"
#include "game_commands/install_commands.hpp"
#include "game_commands/running_games.hpp"
#include "logs/cleanup/cleanup.hpp"
#include "logs/last_session_logs.hpp"
#include "logs/session_log.hpp"
#include "manifest/api_backend.hpp"
#include "manifest/fetch_command.hpp"
#include "manifest/key_cache.hpp"
#include "migration/legacy_import.hpp"
#include "platform/file_ops.hpp"
#include "platform/game_window.hpp"
#include "platform/gpu_preference.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "runtime/install/channel_lock.hpp"
#include "runtime/install/checkpoint_validation.hpp"
#include "runtime/install/disk_reclaim.hpp"
#include "runtime/install/refused_files.hpp"
#include "runtime/install/run_folder_fold.hpp"
#include "runtime/java/gpu_preference.hpp"
#include "runtime/java/java_progress.hpp"
#include "runtime/java/jvm_pool.hpp"
#include "runtime/java/ram_budget.hpp"
#include "runtime/launch/launch.hpp"
#include "runtime/preparation/disk_preparation.hpp"
#include "runtime/session/persisted_session.hpp"
#include "runtime/session/reattach.hpp"
#include "self_update/self_updater.hpp"
#include "self_update/tree_install.hpp"
#include "social/mod_session.hpp"
#include "update_checker/release_source.hpp"
#include "update_checker/update_checker.hpp"
#include "wiring/api_renewal.hpp"
#include "wiring/dev_services.hpp"
#include "wiring/realtime_wiring.hpp"
#include "wiring/self_check.hpp"
#include "wiring/sign_in.hpp"

namespace tolvan::wiring {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The shell as a shared event sink (the clock-skew module keeps one).
class ShellSink final : public EventSink {
public:
    explicit ShellSink(shell::Shell& shell) : m_shell(shell) {}
    void emit(std::string_view event, const Json& payload) override { m_shell.emit(event, payload); }

private:
    shell::Shell& m_shell;
};

bool terms_accepted(const ipc::LicenceState* licence) {
    if (!licence) return false;
    const auto record = licence->record();
    auto filled = [](const std::optional<std::string>& v) {
        return v && v->find_first_not_of(" \t\r\n") != std::string::npos;
    };
    return record && filled(record->version) && filled(record->sha256);
}

}  // namespace

struct Subsystems::State {
    explicit State(const SubsystemContext& c) : context(c), sink(std::make_shared<ShellSink>(c.shell)) {}

    SubsystemContext context;
    std::shared_ptr<ShellSink> sink;
    config::ServiceSettings services = config::ServiceSettings::defaults();
    config::LauncherConfig config = config::LauncherConfig::defaults();
    std::shared_ptr<ContentRoot> content;
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<manifest::ApiBackend> backend;
    std::shared_ptr<SignIn> sign_in;
    platform::SystemFileOps file_ops;
    install::ChannelLocks locks;
    install::RefusedFiles refused;
    launch::RefusalCounts refusal_counts;
    std::unique_ptr<platform::ProcessSpawner> spawner = platform::make_process_spawner();
    std::shared_ptr<platform::ProcessTable> processes{platform::make_process_table()};
    std::shared_ptr<platform::Memory> memory{platform::make_system_memory()};
    std::unique_ptr<runtime::java::MachineBudget> budget;
    std::unique_ptr<platform::GpuPreferenceStore> gpu_store;
    std::unique_ptr<runtime::java::JvmPool> jvm_pool;
    std::shared_ptr<preparation::PreparationDeps> preparation;
    std::shared_ptr<preparation::InstallControl> install_control = std::make_shared<preparation::InstallControl>();
    std::shared_ptr<runtime::session::ActiveGames> active = runtime::session::ActiveGames::create();
    std::shared_ptr<runtime::session::SessionServices> sessions = std::make_shared<runtime::session::SessionServices>();
    std::unique_ptr<launch::LaunchServices> launch;
    std::unique_ptr<install::RunFolderFold> fold;
    std::unique_ptr<update_checker::BackendReleaseSource> releases;
    std::shared_ptr<update_checker::UpdateChecker> checker;
    std::unique_ptr<install::DiskReclaim> reclaim;
    std::shared_ptr<self_update::SelfUpdater> self_updater;
    // Legacy imports running; the self-update restart waits for them.
    std::shared_ptr<std::atomic<int>> imports_running = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::Task> tasks;
    std::shared_ptr<social::ModSessions> mod_sessions;
    // The game sessions' tasks; joined before anything they use goes.
    rt::TaskGroup session_tasks;
    // Installs, store sweeps, game output forwarders, window placement and the presence loops.
    rt::TaskGroup background;
    // Outlives the background tasks that read into it.
    std::shared_ptr<logs::LastSessionLogs> last_sessions;

    Result<fs::path> ensure_java(const manifest::JavaRequirement& requirement, const std::string& tenant,
                                 const std::string& channel) {
        return jvm_pool->ensure_runtime(requirement, runtime::java::java_progress_reporter(*sink, tenant, channel));
    }
};

namespace {

// The self-updater over the backend client: the bearer when signed in, the
// install into the install root the program runs from, and the restart.
void wire_self_update(Subsystems::State& s, const SubsystemContext& context) {
    self_update::UpdaterConfig config;
    config.endpoint = s.services.service_origin() + std::string(self_update::kEndpointPath);
    config.service_host = s.services.service_host;
    config.public_key = s.services.updater_public_key;
    config.current_version = std::string(app_config::version());
    config.arch = detect_host_arch().kind == ArchKind::Arm64 ? "arm64" : "x86_64";

    const auto root = self_update::install_root_for(context.executable);
    const auto program = context.executable.filename();
    self_update::SelfUpdateDeps deps;
    deps.build_updater = [api = s.api, config] {
        return self_update::Updater::build(api->client(), config, api::current_access_token(api->session()));
    };
    deps.game_active = [active = s.active, processes = s.processes] { return !active->list_live(*processes).empty(); };
    deps.work_active = [control = s.install_control, content = s.content, imports = s.imports_running] {
        return control->any_registered() || content->moving() || imports->load() > 0;
    };
    deps.install = [root, program, processes = s.processes, clock = &context.clock](
                       const self_update::Release& release, std::string_view bytes) -> Result<void> {
        if (!root) return fail(error::runtime(std::string(self_update::kUnavailableText)));
        auto self_check = [&](const fs::path& installed) {
            const auto spawner = platform::make_process_spawner();
            return run_self_check(*spawner, *processes, *clock, installed);
        };
        return self_update::install_tree(*root, release.version, bytes, program, self_check);
    };
    // The restart replaces the process: what the end of a run does comes first.
    // Weak: the shell's listeners keep the updater past the subsystems, and
    // a sign-in it kept alive would leave its retry task waiting on a clock
    // already gone.
    auto before = [sign_in = std::weak_ptr(s.sign_in), release = context.before_restart] {
        if (const auto alive = sign_in.lock()) alive->before_exit();
        if (release) release();
    };
    deps.restart = [root, program, argv = context.argv, before = std::move(before),
                    after = context.after_failed_restart]() -> Result<void> {
        if (!root) return fail(error::runtime(std::string(self_update::kUnavailableText)));
        return self_update::restart_current(*root, program, argv, {before, after});
    };
    deps.events = s.sink.get();
    deps.clock = &context.clock;
    s.self_updater = std::make_shared<self_update::SelfUpdater>(std::move(deps));
    context.states.self_updater = s.self_updater;

    auto& dispatcher = context.dispatcher;
    auto updater = s.self_updater;
    dispatcher.on<ipc::cmd::SelfUpdateStatus>([updater](const ipc::CommandCall&) -> Result<Json> {
        return self_update::serialize_status(updater->status());
    });
    dispatcher.on<ipc::cmd::SelfUpdateApply>(
        [updater](const ipc::CommandCall&) -> Result<Json> { return Json(TRY(updater->apply())); });
    dispatcher.on<ipc::cmd::SelfUpdateApplyOnQuit>(
        [updater](const ipc::CommandCall&) -> Result<Json> { return Json(updater->apply_on_quit()); });
    dispatcher.on<ipc::cmd::UpdaterCheck>(
        [updater](const ipc::CommandCall&) -> Result<Json> { return updater->check_now(); });
    dispatcher.on<ipc::cmd::UpdaterInstall>([updater](const ipc::CommandCall&) -> Result<Json> {
        TRY(updater->install_now());
        return Json(nullptr);
    });
}

}  // namespace

Subsystems::Subsystems(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Subsystems::~Subsystems() {
    for (auto& task : m_state->tasks) task.request_stop();
    for (auto& task : m_state->tasks) task.join();
    m_state->session_tasks.stop_and_join();
    m_state->background.stop_and_join();
}

Result<std::unique_ptr<Subsystems>> Subsystems::create(const SubsystemContext& context) {
    auto s = std::make_unique<State>(context);
    Clock& clock = context.clock;
    error::set_service_host_name(s->services.service_host);
    apply_dev_overrides(s->services, s->config);

    s->content = std::make_shared<ContentRoot>(context.app_data);
    if (!context.content_root.empty() && context.content_root != context.app_data)
        s->content->set_override(context.content_root);

    // Backend client: pinned, and refused without pins.
    net::ClientConfig client;
    client.user_agent = "TolvanLauncher/" + std::string(app_config::version());
    client.resolve = s->services.resolve;
    client.pins = service_pins(s->services);
    client.extra_ca_pem = extra_ca_pem();
    s->api = TRY(api::ApiState::create(s->config, std::make_shared<api::SessionCell>(), client,
                                       api::make_identity(std::string(app_config::version())), clock));
    s->api->skew().set_event_sink(s->sink);
    s->backend = std::make_shared<manifest::ApiBackend>(*s->api);
    // The managed states 4 to 8, in the order set-up registers them (the
    // sign-in registers its flow state).
    context.states.api = s->api;
    s->sign_in = SignIn::create(*s->sink, s->api, context.dispatcher, context.states, context.app_data, clock,
                                context.keystore ? context.keystore : platform::make_system_keystore());
    context.states.keys = std::make_shared<manifest::KeyCache>(clock);
    context.states.install_control = s->install_control;
    context.states.active = s->active;

    // Java runtimes and machine resources.
    s->budget = std::make_unique<runtime::java::MachineBudget>(s->memory);
    s->gpu_store = platform::make_gpu_preference_store(context.app_data);
    s->jvm_pool = std::make_unique<runtime::java::JvmPool>(
        runtime::java::JvmPoolSettings{context.app_data / "jvms", s->services.adoptium_url}, *s->api->client(), clock);

    // Installs.
    s->preparation = std::make_shared<preparation::PreparationDeps>(preparation::PreparationDeps{
        preparation::InstallEnvironment{*s->content, s->locks, s->refused, s->file_ops, clock},
        s->backend,
        s->api->client(),
        renew_through_api(s->api),
        preparation::DownloadSettings{s->services.download_origin(),
                                      s->services.service_origin(),
                                      {s->services.service_host, s->services.download_host}},
    });
    auto install_deps = std::make_shared<game_commands::InstallCommandDeps>();
    install_deps->preparation = s->preparation;
    install_deps->install_control = s->install_control;
    install_deps->missing_jar_bytes = s->sign_in->jar_cache();  // emptied by sign-out
    install_deps->events = s->sink.get();
    install_deps->tasks = &s->background;
    s->preparation->env.sweep_tasks = &s->background;
    install_deps->game_running = [active = s->active, processes = s->processes](const std::string& tenant) {
        (void)active->list_live(*processes);
        return active->is_active(tenant);
    };
    State* raw = s.get();
    install_deps->ensure_java = [raw](const manifest::JavaRequirement& r, const std::string& t, const std::string& c) {
        return raw->ensure_java(r, t, c);
    };
    // What keeps launches and installs out while the games folder moves.
    auto starting = std::make_shared<game_commands::StartingWork>();
    const game_commands::MoveGuards guards{s->content, s->imports_running, starting, context.unusable_recorded_root};
    game_commands::register_install_commands(context.dispatcher, install_deps, guards);

    // Launches and game sessions.
    s->launch = std::make_unique<launch::LaunchServices>(
        launch::LaunchServices{*s->spawner,
                               s->file_ops,
                               clock,
                               *s->sink,
                               s->refused,
                               s->refusal_counts,
                               [] { return platform::make_game_windows(); },
                               [raw](const fs::path& java) {
                                   runtime::java::prefer_high_performance(*raw->gpu_store, java, raw->context.app_data);
                               },
                               {},
                               {},
                               &s->background});
    auto& sessions = *s->sessions;
    sessions.events = s->sink.get();
    sessions.api = [api = s->api](std::string_view method, const std::string& path,
                                  const nlohmann::ordered_json& body) -> Result<nlohmann::json> {
        auto answer = TRY(api::request(*api, method, path, nlohmann::json(body)));
        return nlohmann::json(answer);
    };
    sessions.crash_post = [api = s->api](const std::string& path,
                                         const nlohmann::json& body) -> Result<crash::RawAnswer> {
        auto raw_answer = TRY(api::request_raw(*api, "POST", path, body));
        return crash::RawAnswer{raw_answer.status, raw_answer.body_text};
    };
    sessions.active = s->active;
    sessions.app_data = context.app_data;
    sessions.content_root = s->content;
    sessions.processes = s->processes;
    sessions.clock = &clock;
    sessions.tasks = &s->session_tasks;
    sessions.crash_reports_anonymous = [prefs = context.states.prefs] {
        return prefs && prefs->crash_reports_anonymous.load();
    };
    s->mod_sessions = social::ModSessions::create(
        [api = s->api](std::string_view method, std::string_view path, const nlohmann::json& body)
            -> Result<nlohmann::json> { return nlohmann::json(TRY(api::request(*api, method, path, body))); },
        s->services.api_root(), clock,
        [active = s->active](const std::string& tenant) { return active->is_active(tenant); }, s->session_tasks);
    sessions.current_tokens = [api = s->api, downloads = s->preparation->recent_tokens, mods = s->mod_sessions] {
        std::vector<std::string> tokens;
        if (auto token = api::current_access_token(api->session())) tokens.push_back(*token);
        for (auto& token : downloads->all()) tokens.push_back(std::move(token));
        for (auto& token : mods->tokens()) tokens.push_back(std::move(token));
        return tokens;
    };
    if (const char* home = std::getenv("HOME")) sessions.home = home;

    s->fold = std::make_unique<install::RunFolderFold>(*s->content, s->locks, s->file_ops);
    s->releases = std::make_unique<update_checker::BackendReleaseSource>(*s->backend);
    s->checker = std::make_shared<update_checker::UpdateChecker>(*s->releases, *s->content, *s->fold, s->refused,
                                                                 *s->sink, clock);
    s->reclaim =
        std::make_unique<install::DiskReclaim>(*s->content, s->locks, clock, std::string(app_config::version()));

    auto& dispatcher = context.dispatcher;
    dispatcher.on<ipc::cmd::ManifestFetchVerify>(
        [raw](const ipc::TenantChannelArgs& args, const ipc::CommandCall&) -> Result<Json> {
            return manifest::manifest_fetch_verify(*raw->backend, args.tenant, args.channel);
        });
    dispatcher.on<ipc::cmd::ClockSkewCurrent>(
        [raw](const ipc::CommandCall&) { return api::commands::clock_skew_current(*raw->api); });
    dispatcher.on<ipc::cmd::ClockSkewProbe>(
        [raw](const ipc::CommandCall&) { return api::commands::clock_skew_probe(*raw->api); });
    dispatcher.on<ipc::cmd::SystemRamBudget>(
        [raw](const ipc::CommandCall&) -> Result<Json> { return runtime::java::system_ram_budget(*raw->budget); });
    dispatcher.on<ipc::cmd::GameListActive>([raw](const ipc::CommandCall&) -> Result<Json> {
        return game_commands::game_list_active(*raw->active, *raw->processes);
    });
    dispatcher.on<ipc::cmd::GameUnregisterActive>(
        [raw](const ipc::SlugArgs& args, const ipc::CommandCall&) -> Result<Json> {
            return game_commands::game_unregister_active(*raw->active, raw->context.app_data, args.slug);
        });
    dispatcher.on<ipc::cmd::GameKillAll>([raw](const ipc::CommandCall&) -> Result<Json> {
        return game_commands::game_kill_all(*raw->active, *raw->processes, raw->context.app_data);
    });
    dispatcher.on<ipc::cmd::CrashReportLatest>(
        [raw](const ipc::CrashLatestArgs& args, const ipc::CommandCall&) -> Result<Json> {
            const auto dir = TRY(game_dir(*raw->content, args.tenant, args.channel));
            auto secrets = raw->sessions->current_tokens();
            return game_commands::crash_report_latest(dir, args.since_ms, secrets, raw->sessions->home);
        });
    // After a restart memory holds no output of the game: its last session is
    // read back from the games folder, wherever the content root now is, once
    // and off the window's thread.
    raw->last_sessions = std::make_shared<logs::LastSessionLogs>(
        [content = raw->content](const std::string& tenant) {
            return logs::read_last_session_log(content->current_root() / "games", tenant);
        },
        [tasks = &raw->background](std::function<void()> job) {
            tasks->spawn("last-session-log", [job = std::move(job)](std::stop_token) { job(); });
        });
    dispatcher.on<ipc::cmd::LogsGame>([last_sessions = raw->last_sessions](
                                          const ipc::TenantArgs& args, const ipc::CommandCall& call) -> Result<Json> {
        const auto& tenant = args.tenant;
        if (auto records = call.states().logs->find_game_records(tenant)) return logs::to_json(*records);
        return logs::to_json(last_sessions->lines(tenant));
    });
    // The games folder follows the content root, so a moved games folder is cleaned where it now is.
    dispatcher.on<ipc::cmd::LogsCleanupScan>([raw, clk = &clock](const ipc::CommandCall&) -> Result<Json> {
        const auto folders = logs::cleanup::folders_for(raw->context.app_data, raw->content->current_root());
        return logs::cleanup::serialize_report(logs::cleanup::scan_blocking(folders, clk->system_now()));
    });
    dispatcher.on<ipc::cmd::LogsCleanupRun>([raw, clk = &clock](const ipc::CommandCall&) -> Result<Json> {
        const auto folders = logs::cleanup::folders_for(raw->context.app_data, raw->content->current_root());
        return logs::cleanup::serialize_report(logs::cleanup::run(folders, clk->system_now(), raw->file_ops));
    });
    dispatcher.on<ipc::cmd::GameLaunch>([raw, guards](const ipc::GameLaunchArgs& args,
                                                      const ipc::CommandCall& call) -> Result<Json> {
        return game_commands::start_beside_moves(guards, args.tenant, [&]() -> Result<Json> {
            game_commands::GameLaunchDeps deps;
            deps.terms_accepted = [licence = call.states().licence] { return terms_accepted(licence.get()); };
            deps.logs = call.states().logs;
            deps.app_data = raw->context.app_data;
            deps.content_root = raw->content;
            deps.fetch_manifest = [raw](const std::string& t, const std::string& c) {
                return manifest::fetch_latest_verified(*raw->backend, t, c);
            };
            deps.ensure_java = [raw](const manifest::JavaRequirement& r, const std::string& t,
                                     const std::string& c) -> Result<fs::path> {
                auto java = raw->ensure_java(r, t, c);
                if (!java)
                    return fail(game_commands::java_download_failed(java.error(), "clique à nouveau sur « Jouer »"));
                return java;
            };
            deps.prepare_disk = [raw, tenant = args.tenant, channel = args.channel](const manifest::VerifiedManifest& v,
                                                                                    std::stop_token cancel) {
                return preparation::prepare_for_launch(*raw->preparation, *raw->sink, tenant, channel, v.manifest,
                                                       cancel);
            };
            deps.checkpoint_is_current = [raw](const fs::path& dir, const manifest::VerifiedManifest& v) {
                return install::checkpoint_is_current(dir, v.manifest, raw->refused);
            };
            deps.reverse_migrate = [raw](const std::string& game, const std::string& branch) {
                raw->fold->reverse_migrate_config(game, branch);
            };
            deps.ram_budget = [raw] { return raw->budget->budget(); };
            deps.launch = [raw](std::shared_ptr<launch::JvmOutputContext> ctx, const manifest::VersionManifest& m,
                                const launch::LaunchOptions& options, std::vector<launch::LaunchNotice>& removals) {
                return launch::launch_jvm_classic(*raw->launch, std::move(ctx), m, options, &removals);
            };
            deps.events = raw->sink.get();
            deps.clock = &raw->context.clock;
            deps.sessions = raw->sessions;
            deps.install_control = raw->install_control;
            deps.mod_sessions = raw->mod_sessions;
            deps.retrigger_update_check = [updater = raw->self_updater](const LauncherError& error) {
                game_commands::retrigger_update_check(error, [&updater] {
                    if (updater) updater->wake();
                });
            };
            return game_commands::game_launch_body(args, deps);
        });
    });

    // The games-folder commands and the uninstall.
    auto root_deps = std::make_shared<game_commands::ContentRootDeps>();
    root_deps->app_data = context.app_data;
    root_deps->content = raw->content;
    root_deps->events = raw->sink.get();
    root_deps->unusable_recorded_root = context.unusable_recorded_root;
    root_deps->running = [app_data = context.app_data, processes = raw->processes,
                          active = raw->active]() -> std::optional<std::string> {
        for (const auto& record : runtime::session::load_all(app_data)) {
            const auto started = processes->start_time(record.pid);
            if (started && *started == record.process_start_time) return record.game_slug;
        }
        // A game started a moment ago has no session record yet.
        for (const auto& entry : active->snapshot()) {
            const auto started = processes->start_time(entry.pid);
            if (started && *started == entry.start_time) return entry.slug;
        }
        return std::nullopt;
    };
    root_deps->busy = game_commands::work_under_way(raw->install_control, raw->active, raw->imports_running, starting);
    dispatcher.on<ipc::cmd::ContentRootStatus>(
        [root_deps](const ipc::CommandCall&) { return game_commands::content_root_status(*root_deps); });
    dispatcher.on<ipc::cmd::ContentRootPreflight>([root_deps](const ipc::TargetArgs& args, const ipc::CommandCall&) {
        return game_commands::content_root_preflight(*root_deps, args.target);
    });
    dispatcher.on<ipc::cmd::ContentRootRelocate>([root_deps](const ipc::TargetArgs& args, const ipc::CommandCall&) {
        return game_commands::content_root_relocate(*root_deps, args.target);
    });
    dispatcher.on<ipc::cmd::ContentRootCancelRelocation>(
        [root_deps](const ipc::CommandCall&) { return game_commands::content_root_cancel_relocation(*root_deps); });
    auto uninstall = std::make_shared<game_commands::UninstallDeps>();
    uninstall->app_data = context.app_data;
    uninstall->content = raw->content;
    uninstall->game_running = install_deps->game_running;
    uninstall->installing = [control = raw->install_control](const std::string& tenant) {
        return control->is_registered(tenant);
    };
    dispatcher.on<ipc::cmd::GameUninstall>([uninstall](const ipc::TenantArgs& args, const ipc::CommandCall&) {
        return game_commands::game_uninstall(*uninstall, args.tenant);
    });
    // The former launcher's data: paths recomputed at every call.
    auto legacy = [content = raw->content, app_data = context.app_data]() {
        return migration::legacy::legacy_paths(app_data, *content, dev_legacy_root());
    };
    dispatcher.on<ipc::cmd::DetectLegacyMigration>([legacy](const ipc::CommandCall&) -> Result<Json> {
        const auto detection = migration::legacy::detect(TRY(legacy()));
        return detection ? migration::legacy::to_json(*detection) : Json(nullptr);
    });
    auto import_deps = std::make_shared<migration::legacy::ImportDeps>();
    import_deps->paths = legacy;
    import_deps->content = raw->content;
    import_deps->running = raw->imports_running;
    import_deps->events = raw->sink.get();
    import_deps->files = &raw->file_ops;
    import_deps->busy = [root_deps, control = raw->install_control]() -> std::optional<std::string> {
        // The import would write into the default folder standing in for the recorded one.
        if (root_deps->unusable_recorded_root && root_deps->content->is_default())
            return game_commands::games_folder_unavailable(*root_deps->unusable_recorded_root);
        const std::string tenant(migration::legacy::kImportTenant);
        if (const auto slug = root_deps->running(); slug && *slug == tenant)
            return "un jeu est en cours (" + tenant + ") \u2014 ferme-le avant d'importer";
        if (control->is_registered(tenant))
            return "une installation ou un lancement est en cours (" + tenant +
                   ") \u2014 attends sa fin avant d'importer";
        return std::nullopt;
    };
    dispatcher.on<ipc::cmd::RunLegacyMigration>(
        [import_deps](const ipc::LegacyRunArgs& args, const ipc::CommandCall&) -> Result<Json> {
            const auto replace =
                args.replace_options ? migration::legacy::ReplaceOptions::Yes : migration::legacy::ReplaceOptions::No;
            return migration::legacy::import_command(*import_deps, args.selection, replace);
        });
    dispatcher.on<ipc::cmd::ClearLegacyLauncher>([legacy](const ipc::CommandCall&) -> Result<Json> {
        return Json(migration::legacy::remove_old_dir(TRY(legacy()).legacy_root));
    });
    context.states.checker = s->checker;
    wire_realtime(RealtimeWiring{context, s->api, s->checker, s->sink.get(), s->sign_in->jar_cache(),
                                 s->services.service_origin(), client, *s->sessions, s->background});
    wire_self_update(*s, context);
    return std::unique_ptr<Subsystems>(new Subsystems(std::move(s)));
}

void Subsystems::before_exit() { m_state->sign_in->before_exit(); }

void Subsystems::on_oauth_callback(std::string code, std::string state) {
    m_state->sign_in->on_callback(std::move(code), std::move(state));
}

void Subsystems::start() {
    auto& s = *m_state;
    s.tasks.push_back(rt::spawn("clock-skew-probe", [api = s.api](std::stop_token stop) {
        api::clock_skew::auto_probe_loop(api->client(), api->config().base_url, api->skew(), stop);
    }));
    s.tasks.push_back(rt::spawn("disk-reclaim", [raw = &s](std::stop_token stop) {
        // A move the launcher was stopped in after switching its root finishes
        // deleting its source first; no reclaim runs while a move runs.
        content_root::RelocationIo io;
        (void)game_commands::finish_interrupted_move(raw->context.app_data, *raw->content, io);
        if (raw->content->moving()) return;
        // A killed import's temporaries, even when the player removed the
        // former folder instead of importing again.
        if (raw->imports_running->load() == 0)
            if (auto paths = migration::legacy::legacy_paths(raw->context.app_data, *raw->content, dev_legacy_root()))
                (void)migration::legacy::sweep_killed_imports(*paths);
        raw->reclaim->eager_reclaim(stop);
    }));
    s.tasks.push_back(
        rt::spawn("self-update", [updater = s.self_updater](std::stop_token stop) { updater->run_loop(stop); }));
    s.tasks.push_back(rt::spawn("update-checker", [raw = &s](std::stop_token stop) { raw->checker->run_loop(stop); }));
    // The re-attach looks at running games only once the stored session is restored.
    s.tasks.push_back(rt::spawn("reattach", [sign_in = s.sign_in, sessions = s.sessions](std::stop_token) {
        sign_in->restore();
        runtime::session::reattach_at_startup(sessions);
    }));
}

}  // namespace tolvan::wiring
