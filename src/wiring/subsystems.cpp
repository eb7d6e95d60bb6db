/*
 * Builds the launcher's services in dependency order and keeps them in one State, which the
 * command handlers, the launch path and the background loops share. create runs the build steps,
 * each using what earlier ones stored, and registers the commands last; an error from the backend
 * step ends it early. start then spawns the long-running loops, and the destructor stops and joins
 * them before State's members go. Many callbacks hold raw pointers or references into State, so it
 * stays at one heap address from create to the end.
 */
#include "wiring/subsystems.hpp"

#include <atomic>
#include <cstdlib>

#include "api/api.hpp"
#include "api/commands.hpp"
#include "app_config/app_config.hpp"
#include "auth/sign_in.hpp"
#include "config/launcher_config.hpp"
#include "core/paths.hpp"
#include "crash/report.hpp"
#include "game_commands/content_root_commands.hpp"
#include "game_commands/crash_latest.hpp"
#include "game_commands/game_launch.hpp"
#include "game_commands/install_commands.hpp"
#include "game_commands/legacy_commands.hpp"
#include "game_commands/running_games.hpp"
#include "ipc/auth_commands.hpp"
#include "ipc/local_commands.hpp"
#include "ipc/missing_jar_bytes_cache.hpp"
#include "ipc/realtime_commands.hpp"
#include "ipc/self_update_commands.hpp"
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
#include "platform/url_opener.hpp"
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
#include "runtime/session/reattach.hpp"
#include "self_update/self_check.hpp"
#include "self_update/self_updater.hpp"
#include "self_update/tree_install.hpp"
#include "social/mod_session.hpp"
#include "update_checker/release_source.hpp"
#include "update_checker/update_checker.hpp"
#include "wiring/api_renewal.hpp"
#include "wiring/dev_services.hpp"
#include "wiring/realtime_wiring.hpp"

namespace tolvan::wiring {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The shell as a shared event sink (the clock-skew module keeps one).
class ShellSink final : public EventSink {
public:
    explicit ShellSink(shell::Shell& shell) : m_shell(shell) {}
    void emit(std::string_view event, const Json& payload) override { m_shell.emit(event, payload); }
    void emit_pending(std::string_view event, std::shared_ptr<PendingReport> report) override {
        m_shell.emit_pending(event, std::move(report));
    }

private:
    // Held by reference, while the sink itself is shared with the API client's skew module, so the
    // shell has to outlive each holder of the sink.
    shell::Shell& m_shell;
};

}  // namespace

// Members are destroyed in reverse order, so one that refers to another is declared after it:
// backend after api, launch after spawner, checker after releases and fold. Keep that order when
// adding or moving members. Pointers without an initialiser stay null until their build step has
// run.
struct Subsystems::State {
    explicit State(const SubsystemContext& c) : context(c), sink(std::make_shared<ShellSink>(c.shell)) {}

    SubsystemContext context;
    std::shared_ptr<ShellSink> sink;
    config::ServiceSettings services = config::ServiceSettings::defaults();
    config::LauncherConfig config = config::LauncherConfig::defaults();
    std::shared_ptr<ContentRoot> content;
    std::shared_ptr<api::ApiState> api;
    std::shared_ptr<manifest::ApiBackend> backend;
    net::ClientConfig client;
    std::shared_ptr<auth::SignIn> sign_in;
    // Emptied by sign-out; the install status fills it.
    std::shared_ptr<ipc::MissingJarBytesCache> jar_cache = std::make_shared<ipc::MissingJarBytesCache>();
    platform::SystemFileOps file_ops;
    runtime::install::ChannelLocks locks;
    runtime::install::RefusedFiles refused;
    runtime::launch::RefusalCounts refusal_counts;
    std::unique_ptr<platform::ProcessSpawner> spawner = platform::make_process_spawner();
    std::shared_ptr<platform::ProcessTable> processes{platform::make_process_table()};
    std::shared_ptr<platform::Memory> memory{platform::make_system_memory()};
    std::shared_ptr<runtime::java::MachineBudget> budget;
    std::unique_ptr<platform::GpuPreferenceStore> gpu_store;
    std::unique_ptr<runtime::java::JvmPool> jvm_pool;
    std::shared_ptr<runtime::preparation::PreparationDeps> preparation;
    std::shared_ptr<runtime::preparation::InstallControl> install_control =
        std::make_shared<runtime::preparation::InstallControl>();
    std::shared_ptr<runtime::session::ActiveGames> active = runtime::session::ActiveGames::create();
    std::shared_ptr<runtime::session::SessionServices> sessions = std::make_shared<runtime::session::SessionServices>();
    std::unique_ptr<runtime::launch::LaunchServices> launch;
    std::unique_ptr<runtime::install::RunFolderFold> fold;
    std::unique_ptr<update_checker::BackendReleaseSource> releases;
    std::shared_ptr<update_checker::UpdateChecker> checker;
    std::unique_ptr<runtime::install::DiskReclaim> reclaim;
    std::shared_ptr<self_update::SelfUpdater> self_updater;
    // Legacy imports running; the self-update restart waits for them.
    std::shared_ptr<std::atomic<int>> imports_running = std::make_shared<std::atomic<int>>(0);
    // Launches and installs between their move check and their registration.
    std::shared_ptr<game_commands::StartingWork> starting = std::make_shared<game_commands::StartingWork>();
    // The loops spawned by start; ~Subsystems stops and joins them by hand before it ends the two
    // task groups below.
    std::vector<rt::Task> tasks;
    std::shared_ptr<social::ModSessions> mod_sessions;
    // The game sessions' tasks; joined before anything they use goes.
    rt::TaskGroup session_tasks;
    // Installs, store sweeps, game output forwarders, window placement and the presence loops.
    rt::TaskGroup background;
    // Outlives the background tasks that read into it.
    std::shared_ptr<logs::LastSessionLogs> last_sessions;

    // Shared by the install commands and the launch path, so both get their runtimes from one pool
    // and report progress with the tenant and channel. Needs build_installs to have run, since
    // jvm_pool is null before that.
    Result<fs::path> ensure_java(const manifest::JavaRequirement& requirement, const std::string& tenant,
                                 const std::string& channel) {
        return jvm_pool->ensure_runtime(requirement, runtime::java::java_progress_reporter(*sink, tenant, channel));
    }
};

namespace {

// The self-updater over the backend client: the bearer when signed in, the
// install into the install root the program runs from, and the restart.
void build_self_update(Subsystems::State& s) {
    const auto& context = s.context;
    self_update::UpdaterConfig config;
    config.endpoint = s.services.service_origin() + std::string(self_update::kEndpointPath);
    config.service_host = s.services.service_host;
    config.public_key = s.services.updater_public_key;
    config.current_version = std::string(app_config::version());
    // Two values are possible: any host that is not Arm64 is reported as x86_64.
    config.arch = detect_host_arch().kind == ArchKind::Arm64 ? "arm64" : "x86_64";

    // Worked out once and copied into the callbacks below. When the program does not run from an
    // install root this is empty: install and restart then fail with kUnavailableText, and the two
    // questions about an earlier trial answer with nothing.
    const auto root = self_update::install_root_for(context.executable);
    const auto program = context.executable.filename();
    self_update::SelfUpdateDeps deps;
    // The access token is read each time an updater is built, not at set-up, so a later sign-in,
    // renewal or sign-out takes effect at the next build. The rest of the config is a fixed copy.
    deps.build_updater = [api = s.api, config] {
        return self_update::Updater::build(api->client(), config, api::current_access_token(api->session()));
    };
    // Asks the process table as well as the list of games, so an entry counts only while list_live
    // still finds it alive.
    deps.game_active = [active = s.active, processes = s.processes] { return !active->list_live(*processes).empty(); };
    // One of the three is enough to count as work: a registered install for whichever tenant, a
    // content folder on the move, or a legacy import that has not ended.
    deps.work_active = [control = s.install_control, content = s.content, imports = s.imports_running] {
        return control->any_registered() || content->moving() || imports->load() > 0;
    };
    deps.install = [root, program, processes = s.processes, clock = &context.clock](
                       const self_update::Release& release, std::string_view bytes) -> Result<void> {
        if (!root) return fail(error::runtime(std::string(self_update::kUnavailableText)));
        // Given to install_tree to try out the installed program; it makes its own process spawner
        // for the run but shares the process table with the rest of the launcher.
        auto self_check = [&](const fs::path& installed) {
            const auto spawner = platform::make_process_spawner();
            return self_update::run_self_check(*spawner, *processes, *clock, installed);
        };
        return self_update::install_tree(*root, release.version, bytes, program, self_check);
    };
    // The restart replaces the process: what the end of a run does comes first.
    // Weak: the shell's listeners keep the updater past the subsystems, and
    // a sign-in it kept alive would leave its retry task waiting on a clock
    // already gone.
    auto before = [sign_in = std::weak_ptr(s.sign_in), release = context.before_restart] {
        // The sign-in writes its unsaved session before the context's release hook runs. Both are
        // optional here: the sign-in may be gone already, and the hook may be empty.
        if (const auto alive = sign_in.lock()) alive->before_exit();
        if (release) release();
    };
    deps.restart = [root, program, argv = context.argv, before = std::move(before),
                    after = context.after_failed_restart]() -> Result<void> {
        if (!root) return fail(error::runtime(std::string(self_update::kUnavailableText)));
        return self_update::restart_current(*root, program, argv, {before, after});
    };
    deps.take_trial_failure = [root]() -> std::optional<self_update::TrialFailure> {
        if (!root) return std::nullopt;
        return self_update::take_trial_failure(*root);
    };
    deps.did_not_start = [root]() -> std::optional<std::string> {
        if (!root) return std::nullopt;
        return self_update::version_that_did_not_start(*root);
    };
    deps.events = s.sink.get();
    deps.clock = &context.clock;
    s.self_updater = std::make_shared<self_update::SelfUpdater>(std::move(deps));
    context.states.self_updater = s.self_updater;
}

using State = Subsystems::State;

// The backend client (pinned, and refused without pins), the sign-in, and
// the managed states 4 to 8 in the order set-up registers them (the
// sign-in's flow state among them).
Result<void> build_backend(State& s) {
    const auto& context = s.context;
    s.content = std::make_shared<ContentRoot>(context.app_data);
    // An override is set only for a folder other than app_data. With app_data "/a", a content_root
    // that is empty or "/a" leaves ContentRoot as constructed, while "/b" is set.
    if (!context.content_root.empty() && context.content_root != context.app_data)
        s.content->set_override(context.content_root);

    // The client settings have to be complete before ApiState::create takes them. They stay in
    // State because wire_realtime later hands the same settings to the websocket.
    s.client.user_agent = "TolvanLauncher/" + std::string(app_config::version());
    s.client.resolve = s.services.resolve;
    s.client.pins = service_pins(s.services);
    s.client.extra_ca_pem = extra_ca_pem();
    // A failure returns from here before the first managed state is registered, so context.states
    // is left untouched by this function.
    s.api = TRY(api::ApiState::create(s.config, std::make_shared<api::SessionCell>(), s.client,
                                      api::make_identity(std::string(app_config::version())), context.clock));
    s.api->skew().set_event_sink(s.sink);
    // Refers to the API client instead of sharing it, which is why State declares api ahead of
    // backend.
    s.backend = std::make_shared<manifest::ApiBackend>(*s.api);
    context.states.api = s.api;
    // A key store supplied by the context wins; the system's is made only when there is none. The
    // sign-in needs the API client, so this comes after ApiState::create, and its flow state is
    // registered just below.
    s.sign_in = auth::SignIn::create(
        *s.sink, s.api, context.app_data, app_config::identifier, context.clock,
        context.keystore ? context.keystore : platform::make_system_keystore({.clock = &context.clock}));
    context.states.pending = s.sign_in->flow();
    context.states.keys = std::make_shared<manifest::KeyCache>(context.clock);
    context.states.install_control = s.install_control;
    context.states.active = s.active;
    return {};
}

// Java runtimes, machine resources and the install's services.
void build_installs(State& s) {
    Clock& clock = s.context.clock;
    s.budget = std::make_shared<runtime::java::MachineBudget>(s.memory);
    s.gpu_store = platform::make_gpu_preference_store(s.context.app_data);
    // Runtimes are kept under app_data, not under the content root, so they stay where they are
    // when the games folder is elsewhere. The pool downloads through the API client's HTTP client,
    // so api must be built already.
    s.jvm_pool = std::make_unique<runtime::java::JvmPool>(
        runtime::java::JvmPoolSettings{s.context.app_data / "jvms", s.services.adoptium_url}, *s.api->client(), clock);
    // These braces fill the structs by position, so a field added or moved in one of them must be
    // matched here. Two fields of the same type swapped by mistake, such as the two origins, would
    // still compile.
    s.preparation = std::make_shared<runtime::preparation::PreparationDeps>(runtime::preparation::PreparationDeps{
        runtime::preparation::InstallEnvironment{*s.content, s.locks, s.refused, s.file_ops, clock},
        s.backend,
        s.api->client(),
        renew_through_api(s.api),
        runtime::preparation::DownloadSettings{s.services.download_origin(),
                                               s.services.service_origin(),
                                               {s.services.service_host, s.services.download_host}},
    });
    // Sweeps run in the background group, which the destructor joins while the locks, file
    // operations and content root they work with still exist.
    s.preparation->env.sweep_tasks = &s.background;
}

// The launch's services, the game sessions' shared services and the social
// mod's sessions.
void build_sessions(State& s) {
    Clock& clock = s.context.clock;
    // The raw pointer stays good because State lives on the heap and never moves: create hands on
    // the unique_ptr, not the object. The launch services that capture it are themselves a member
    // of that State.
    State* raw = &s;
    // Filled by position like the preparation above; the two empty braces leave their fields at
    // default values, and the last field names the task group for the launch's background work.
    s.launch = std::make_unique<runtime::launch::LaunchServices>(runtime::launch::LaunchServices{
        *s.spawner,
        s.file_ops,
        clock,
        *s.sink,
        s.refused,
        s.refusal_counts,
        [] { return platform::make_game_windows(); },
        [raw](const fs::path& java) {
            runtime::java::prefer_high_performance(*raw->gpu_store, java, raw->context.app_data);
        },
        {},
        {},
        &s.background});
    // The object was made together with State, so this fills it in place. wire_realtime adds the
    // presence hooks to the same object later, and whoever holds the shared pointer sees both.
    auto& sessions = *s.sessions;
    sessions.events = s.sink.get();
    // Takes ordered JSON from the sessions and converts it to plain nlohmann::json for the client,
    // which sorts object keys by name: {"b":1,"a":2} goes on as {"a":2,"b":1}.
    sessions.api = [api = s.api](std::string_view method, const std::string& path,
                                 const nlohmann::ordered_json& body) -> Result<nlohmann::json> {
        auto answer = TRY(api::request(*api, method, path, nlohmann::json(body)));
        return nlohmann::json(answer);
    };
    // Hands back the HTTP status and the unparsed body text, which the JSON callback above does
    // not give.
    sessions.crash_post = [api = s.api](const std::string& path,
                                        const nlohmann::json& body) -> Result<crash::RawAnswer> {
        auto raw_answer = TRY(api::request_raw(*api, "POST", path, body));
        return crash::RawAnswer{raw_answer.status, raw_answer.body_text};
    };
    sessions.active = s.active;
    sessions.app_data = s.context.app_data;
    sessions.content_root = s.content;
    sessions.processes = s.processes;
    sessions.clock = &clock;
    sessions.tasks = &s.session_tasks;
    // The prefs pointer is copied now but the flag is read at each call, so a changed setting
    // counts at once. prefs must be set before create runs; without it the answer is false for
    // good.
    sessions.crash_reports_anonymous = [prefs = s.context.states.prefs] {
        return prefs && prefs->crash_reports_anonymous.load();
    };
    // Must be built before current_tokens below, which copies the pointer and calls it without a
    // null check. Its tasks join the game sessions' group and so end with them.
    s.mod_sessions = social::ModSessions::create(
        [api = s.api](std::string_view method, std::string_view path, const nlohmann::json& body)
            -> Result<nlohmann::json> { return nlohmann::json(TRY(api::request(*api, method, path, body))); },
        s.services.api_root(), clock,
        [active = s.active](const std::string& tenant) { return active->is_active(tenant); }, s.session_tasks);
    // Collects the tokens known at the moment of the call: the bearer if somebody is signed in,
    // then the recent download tokens, then the mod sessions' tokens. Duplicates are kept, and the
    // list may be empty.
    sessions.current_tokens = [api = s.api, downloads = s.preparation->recent_tokens, mods = s.mod_sessions] {
        std::vector<std::string> tokens;
        if (auto token = api::current_access_token(api->session())) tokens.push_back(*token);
        for (auto& token : downloads->all()) tokens.push_back(std::move(token));
        for (auto& token : mods->tokens()) tokens.push_back(std::move(token));
        return tokens;
    };
    // HOME may be unset, as is usual on Windows; home then keeps its default.
    if (const char* home = std::getenv("HOME")) sessions.home = home;
}

// The run-folder fold, the update checker, the disk reclaim, and the last
// game sessions' logs.
void build_maintenance(State& s) {
    s.fold = std::make_unique<runtime::install::RunFolderFold>(*s.content, s.locks, s.file_ops);
    s.releases = std::make_unique<update_checker::BackendReleaseSource>(*s.backend);
    // Takes references to the release source and the fold, so both are made first and are declared
    // ahead of the checker in State, which destroys the checker before them.
    s.checker = std::make_shared<update_checker::UpdateChecker>(*s.releases, *s.content, *s.fold, s.refused, *s.sink,
                                                                s.context.clock);
    s.reclaim = std::make_unique<runtime::install::DiskReclaim>(*s.content, s.locks, s.context.clock,
                                                                std::string(app_config::version()));
    s.context.states.checker = s.checker;
    // After a restart memory holds no output of the game: its last session is
    // read back from the games folder, wherever the content root now is, once
    // and off the window's thread.
    s.last_sessions = std::make_shared<logs::LastSessionLogs>(
        [content = s.content](const std::string& tenant) {
            return logs::read_last_session_log(content->current_root() / "games", tenant);
        },
        [tasks = &s.background](std::function<void()> job) {
            // Run in the background group, so a read still going at shutdown is waited for. The
            // job gets no stop token and runs to its end.
            tasks->spawn("last-session-log", [job = std::move(job)](std::stop_token) { job(); });
        });
}

std::shared_ptr<game_commands::InstallCommandDeps> install_command_deps(State& s) {
    auto deps = std::make_shared<game_commands::InstallCommandDeps>();
    deps->preparation = s.preparation;
    deps->install_control = s.install_control;
    // The same cache object also goes to the auth and realtime commands, so what one of them fills
    // or empties the others see.
    deps->missing_jar_bytes = s.jar_cache;
    deps->events = s.sink.get();
    deps->tasks = &s.background;
    // Looks at both the registered games and the process table, the same probe the uninstall uses.
    deps->game_running = game_commands::game_running_probe(s.active, s.processes);
    deps->ensure_java = [raw = &s](const manifest::JavaRequirement& r, const std::string& t, const std::string& c) {
        return raw->ensure_java(r, t, c);
    };
    return deps;
}

// What a launch asks of the game subsystems, over the ones built here.
class StateLaunchSubsystems final : public game_commands::LaunchSubsystems {
public:
    // Keeps a bare reference to State, so a launch must not use this after the subsystems are
    // gone. Members are looked up at each call, not copied here.
    explicit StateLaunchSubsystems(State& s) : m_s(s) {}

    bool terms_accepted() override { return game_commands::terms_accepted(m_s.context.states.licence.get()); }
    Result<manifest::VerifiedManifest> fetch_manifest(const std::string& tenant, const std::string& channel) override {
        return manifest::fetch_latest_verified(*m_s.backend, tenant, channel);
    }
    Result<fs::path> ensure_java(const manifest::JavaRequirement& requirement, const std::string& tenant,
                                 const std::string& channel) override {
        return m_s.ensure_java(requirement, tenant, channel);
    }
    Result<void> prepare_disk(const std::string& tenant, const std::string& channel,
                              const manifest::VerifiedManifest& verified, std::stop_token cancel) override {
        return runtime::preparation::prepare_for_launch(*m_s.preparation, *m_s.sink, tenant, channel, verified.manifest,
                                                        std::move(cancel));
    }
    // Passes the refused files along with the manifest, the same record that the install
    // environment and the update checker work with.
    bool checkpoint_is_current(const fs::path& channel_dir, const manifest::VerifiedManifest& verified) override {
        return runtime::install::checkpoint_is_current(channel_dir, verified.manifest, m_s.refused);
    }
    void reverse_migrate(const std::string& game, const std::string& branch) override {
        m_s.fold->reverse_migrate_config(game, branch);
    }
    // Hands on the launch error together with a way to wake the self-updater. The pointer is null
    // until build_self_update has run, so the wake checks it first.
    void retrigger_update_check(const LauncherError& error) override {
        game_commands::retrigger_update_check(error, [updater = m_s.self_updater] {
            if (updater) updater->wake();
        });
    }
    runtime::java::RamBudget ram_budget() override { return m_s.budget->budget(); }
    // Notices about removals are written to the caller's vector through a pointer, apart from the
    // result, so they can be read even when the launch itself returns an error.
    Result<runtime::launch::LaunchedJvm> launch(std::shared_ptr<runtime::launch::JvmOutputContext> context,
                                                const manifest::VersionManifest& manifest,
                                                const runtime::launch::LaunchOptions& options,
                                                std::vector<runtime::launch::LaunchNotice>& removals) override {
        return runtime::launch::launch_jvm_classic(*m_s.launch, std::move(context), manifest, options, &removals);
    }

private:
    State& m_s;
};

std::shared_ptr<game_commands::LaunchCommandDeps> launch_command_deps(State& s) {
    auto command = std::make_shared<game_commands::LaunchCommandDeps>();
    // The same budget object answers ram_budget in StateLaunchSubsystems, so the command and the
    // launch reckon with the same machine.
    command->budget = s.budget;
    auto& deps = command->launch;
    deps.subsystems = std::make_shared<StateLaunchSubsystems>(s);
    deps.app_data = s.context.app_data;
    deps.content_root = s.content;
    deps.events = s.sink.get();
    deps.clock = &s.context.clock;
    deps.sessions = s.sessions;
    deps.install_control = s.install_control;
    deps.mod_sessions = s.mod_sessions;
    return command;
}

std::shared_ptr<game_commands::ContentRootDeps> content_root_deps(const State& s) {
    const auto& context = s.context;
    auto deps = std::make_shared<game_commands::ContentRootDeps>();
    deps->app_data = context.app_data;
    deps->content = s.content;
    deps->events = s.sink.get();
    deps->unusable_recorded_root = context.unusable_recorded_root;
    deps->running = game_commands::any_game_running_probe(context.app_data, s.processes, s.active);
    // Uses the same import counter and starting-work record as the MoveGuards in
    // register_commands. A folder move and a launch or install can therefore see each other;
    // separate copies would let both begin at once.
    deps->busy = game_commands::work_under_way(s.install_control, s.active, s.imports_running, s.starting);
    return deps;
}

std::shared_ptr<game_commands::UninstallDeps> uninstall_deps(const State& s) {
    auto deps = std::make_shared<game_commands::UninstallDeps>();
    deps->app_data = s.context.app_data;
    deps->content = s.content;
    deps->game_running = game_commands::game_running_probe(s.active, s.processes);
    // Asks about this one tenant, so an install of tenant A does not count against uninstalling
    // tenant B. The self-updater's work_active, by contrast, counts every registered install.
    deps->installing = [control = s.install_control](const std::string& tenant) {
        return control->is_registered(tenant);
    };
    return deps;
}

std::shared_ptr<migration::legacy::ImportDeps> import_deps(State& s,
                                                           std::shared_ptr<const game_commands::ContentRootDeps> root) {
    auto deps = std::make_shared<migration::legacy::ImportDeps>();
    // The former launcher's data: paths recomputed at every call.
    deps->paths = [content = s.content, app_data = s.context.app_data]() {
        return migration::legacy::legacy_paths(app_data, *content, dev_legacy_root());
    };
    deps->content = s.content;
    // The counter the self-updater, the move guards and the start-up disk tidy also read, so a
    // running import is visible to all of them.
    deps->running = s.imports_running;
    deps->events = s.sink.get();
    deps->files = &s.file_ops;
    deps->busy = game_commands::import_busy_probe(std::move(root), s.install_control);
    return deps;
}

// Every command of the game subsystems, by the subsystem that owns it; each
// registration applies its own guards.
void register_commands(State& s) {
    auto& d = s.context.dispatcher;
    // Holds shared pointers, so the install and launch commands registered with it go by one view
    // of moves, imports and starting work.
    const game_commands::MoveGuards guards{s.content, s.imports_running, s.starting, s.context.unusable_recorded_root};
    // Built once and given to both the folder commands and the legacy import, whose busy probe
    // relies on it too.
    const auto root = content_root_deps(s);
    // The keyring callback and the event sink are bare pointers into State, so no command may be
    // dispatched once the subsystems are gone.
    ipc::register_auth_commands(
        d, {s.api, s.sign_in->flow(), s.context.states.licence, platform::make_system_url_opener(), s.sink.get(),
            s.jar_cache, s.sign_in->unsaved(), [sign_in = s.sign_in.get()] { return sign_in->keyring_state(); }});
    game_commands::register_install_commands(d, install_command_deps(s), guards);
    game_commands::register_launch_commands(d, launch_command_deps(s), guards);
    game_commands::register_running_game_commands(d, s.active, s.processes, s.context.app_data);
    game_commands::register_crash_commands(d, s.content, s.sessions);
    game_commands::register_content_root_commands(d, root, uninstall_deps(s));
    game_commands::register_legacy_commands(d, import_deps(s, root));
    ipc::register_log_folder_commands(d,
                                      {s.context.app_data, s.content, s.last_sessions, &s.context.clock, &s.file_ops});
    ipc::register_realtime_commands(d, s.jar_cache);
    ipc::register_self_update_commands(d, s.self_updater);
}

}  // namespace

Subsystems::Subsystems(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Every loop is asked to stop before the first join, so they wind down side by side instead of one
// after another. They are joined before the groups because the re-attach works on sessions whose
// tasks belong to session_tasks. Everything is joined while State is whole, since loops and tasks
// reach into it through raw pointers.
Subsystems::~Subsystems() {
    for (auto& task : m_state->tasks) task.request_stop();
    for (auto& task : m_state->tasks) task.join();
    m_state->session_tasks.stop_and_join();
    m_state->background.stop_and_join();
}

Result<std::unique_ptr<Subsystems>> Subsystems::create(const SubsystemContext& context) {
    auto s = std::make_unique<State>(context);
    error::set_service_host_name(s->services.service_host);
    // Has to come before build_backend, because ApiState::create takes the config and a later
    // override of the sign-in address would miss it.
    apply_dev_overrides(s->services, s->config);
    // On an error State is dropped here and no Subsystems object ever exists; the loops of start
    // have not been spawned at this point.
    TRY(build_backend(*s));
    build_installs(*s);
    build_sessions(*s);
    build_maintenance(*s);
    // Needs the API client, the checker and the sessions object, so it follows the three steps
    // above. It runs before the commands are registered, so a game launched by a command finds its
    // presence hooks in place.
    wire_realtime(RealtimeWiring{context, s->api, s->checker, s->sink.get(), s->services.service_origin(), s->client,
                                 *s->sessions, s->background});
    build_self_update(*s);
    // Last, because the registrations copy pointers such as self_updater and mod_sessions as they
    // are now; a service built later would be null in its commands.
    register_commands(*s);
    return std::unique_ptr<Subsystems>(new Subsystems(std::move(s)));
}

// The updater's restart makes the same call to the sign-in through its own hook.
void Subsystems::before_exit() { m_state->sign_in->before_exit(); }

void Subsystems::on_oauth_callback(std::string code, std::string state) {
    m_state->sign_in->on_callback(std::move(code), std::move(state));
}

// Call once, after create: a second call would spawn another set of the same loops. Raw pointers
// to State are fine in these tasks because the destructor joins them before State goes.
void Subsystems::start() {
    auto& s = *m_state;
    s.tasks.push_back(rt::spawn("clock-skew-probe", [api = s.api](std::stop_token stop) {
        api::clock_skew::auto_probe_loop(api->client(), api->config().base_url, api->skew(), stop);
    }));
    // The legacy paths are passed as a function and so worked out when the tidy asks for them,
    // after any change of content root up to then.
    s.tasks.push_back(rt::spawn("disk-reclaim", [raw = &s](std::stop_token stop) {
        game_commands::tidy_disk_at_startup(
            raw->context.app_data, *raw->content, *raw->imports_running,
            [raw] { return migration::legacy::legacy_paths(raw->context.app_data, *raw->content, dev_legacy_root()); },
            *raw->reclaim, std::move(stop));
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
