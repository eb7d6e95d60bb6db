/*
 * Starts the game's JVM from a version manifest and the player's options, in one fixed sequence
 * that stops at the first refusal. The game folder is prepared first, then the class path and the
 * variables that fill the argument templates, and only then is the process spawned and its pid and
 * output pipes handed on. Natives, settings patches, the mods clean-up and the temporary folder
 * can go wrong without ending the launch; the store check, the class path and the spawn cannot.
 */
#include "runtime/launch/launch.hpp"

#include <system_error>

#include "core/log.hpp"
#include "logs/session_log.hpp"
#include "runtime/install/natives.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/launch/classpath.hpp"
#include "runtime/launch/command_line.hpp"
#include "runtime/launch/launch_refusal.hpp"
#include "runtime/launch/mods_cleanup.hpp"
#include "runtime/launch/options_patch.hpp"
#include "runtime/launch/templates.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

}  // namespace

// Builds the values the manifest's argument templates are expanded with. Assets and natives
// folders derive from the game folder: /g gives /g/assets and /g/natives. A missing main class
// becomes an empty text here, but launch_jvm_classic has refused such a manifest before it calls
// this.
LaunchVariables launch_variables(const LaunchOptions& options, const manifest::VersionManifest& manifest,
                                 const std::string& classpath, const std::string& ui_lang) {
    LaunchVariables v;
    v["java_path"] = options.java_path.string();
    v["min_ram"] = std::to_string(options.min_ram);
    v["max_ram"] = std::to_string(options.max_ram);
    v["game_dir"] = options.game_dir.string();
    v["assets_dir"] = (options.game_dir / "assets").string();
    v["natives_dir"] = (options.game_dir / "natives").string();
    v["os_subdir"] = runtime::install::host_os_name();
    v["branch_version"] = manifest.version;
    v["classpath"] = classpath;
    v["main_class"] = manifest.main_class.value_or("");
    v["auth_player_name"] = options.auth_player_name;
    v["auth_uuid"] = options.auth_uuid;
    v["auth_session_token"] = options.auth_session_token;
    v["ui_lang"] = ui_lang;
    return v;
}

Result<LaunchedJvm> launch_jvm_classic(LaunchServices& services, std::shared_ptr<JvmOutputContext> context,
                                       const manifest::VersionManifest& manifest, const LaunchOptions& options,
                                       std::vector<LaunchNotice>* removals) {
    const auto& game_dir = options.game_dir;
    // Checked first because the task group is dereferenced only after the spawn, when a null one
    // would be met with the game already running.
    if (!services.tasks) return fail(error::internal("launch: no task group for the game's threads"));

    // Nothing on disk is touched before this check.
    if (!manifest.main_class) return fail(error::runtime("manifest missing main_class"));

    // Natives, best effort.
    auto natives = services.extract_natives ? services.extract_natives(game_dir, manifest.libraries)
                                            : runtime::install::extract_natives(game_dir, manifest.libraries);
    if (!natives) {
        log::warn(kTarget, "natives re-extract failed at launch — JVM may fail with UnsatisfiedLinkError",
                  {{"error", natives.error().display()}});
    }

    // The game's own settings, best effort.
    if (options.width != 0 && options.height != 0) patch_window_size(game_dir, options.width, options.height);
    patch_environment(game_dir, manifest.branch);

    // Exactly the signed code: the store check refuses, the clean-up never does.
    TRY(verify_declared_files(
        manifest, game_dir,
        StoreCheckServices{services.clock, services.file_ops, services.refused_files, services.refusal_counts}));
    auto notices = strict_mods_cleanup(manifest, game_dir);
    // Handed over at once, so the caller learns of deleted files even if a later step refuses the
    // launch. On success the same notices are also in launched.notices.
    if (removals) removals->insert(removals->end(), notices.begin(), notices.end());

    // Class path.
    const auto entries = TRY(classpath_entries(game_dir, manifest));
    // Comes after the clean-up, so that presence is judged on the files the JVM will find.
    TRY(check_classpath_present(entries, game_dir));
    auto classpath = TRY(build_classpath_args(game_dir, entries, classpath_java_major(manifest)));

    // Variables and expanded arguments.
    const auto lang = services.ui_lang ? services.ui_lang() : ui_lang();
    const auto variables = launch_variables(options, manifest, classpath.classpath, lang);
    const auto platform_args = platform_jvm_args(manifest);
    if (!platform_args.empty()) {
        log::info(kTarget, "jvm_args: arguments specifiques a la plateforme appliques",
                  {{"plateforme", runtime::install::host_os_name()}, {"n", platform_args.size()}});
    }
    CommandLineParts parts;
    parts.jvm_args = expand_args(manifest.jvm_args, platform_args, variables);
    for (const auto& t : manifest.game_args) parts.game_args.push_back(expand_template(t, variables));
    // Moved only now, because launch_variables had to read classpath.classpath first.
    parts.classpath = std::move(classpath);
    parts.library_dirs = native_library_dirs(game_dir, manifest);

    // The JVM's temporary folder, inside the game folder.
    const auto tmp = game_dir / "tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    // A folder that already exists is not an error for create_directories, so this branch means a
    // real failure.
    if (ec) {
        log::warn(kTarget,
                  "jvm tmpdir: création impossible — la JVM utilisera le dossier temporaire du système, les "
                  "extractions JNI redeviendront hors préfixes du jeu",
                  {{"error", ec.message()}, {"path", log::escape_control(tmp.string())}});
    }

    // The command line; only its size is logged, never its content.
    const auto args = build_command_line(options, manifest, parts);
    log::info(kTarget, "spawning jvm-classic",
              {{"java", log::escape_control(options.java_path.string())},
               {"cwd", log::escape_control(game_dir.string())},
               {"argc", args.size()}});

    // GPU preference, never blocking.
    if (services.prefer_gpu) services.prefer_gpu(options.java_path);

    // Start.
    auto child = services.spawner.spawn(platform::SpawnRequest{options.java_path, args, game_dir, {}});
    // No process has to be stopped here, but the patched settings and the removed mods stay as
    // they are. An EACCES from the spawner, for example, reaches the caller as java_blocked.
    if (!child) return fail(spawn_failure_notice(options.java_path, child.error()));

    // Window placement (the event at once when there is no pid).
    LaunchedJvm launched;
    // The pid and both pipes must be taken while the local handle still holds the child; it is
    // moved into launched at the end.
    launched.pid = (*child)->pid();
    start_window_placement(*services.tasks, services.game_windows, services.clock, launched.pid, services.events,
                           context->tenant_slug);

    // Session log of this launch.
    auto session_log = logs::session_log_open(game_dir);

    // Forwarders: standard output first.
    launched.forwarders = std::make_shared<Forwarders>(*services.tasks);
    // Both streams share one context and one session log writer. A null pipe is ignored by start
    // and not counted, so waiting for the forwarders does not hang on it.
    launched.forwarders->start((*child)->take_stdout(), Stream::Stdout, context, session_log);
    launched.forwarders->start((*child)->take_stderr(), Stream::Stderr, context, session_log);

    launched.child = std::move(*child);
    launched.notices = std::move(notices);
    return launched;
}

}  // namespace tolvan::runtime::launch
