#pragma once

// The table of the program's named commands: mode, arguments with their JSON
// keys and types (in decoding order), and the managed states each needs.
//
// Each command is declared once below, as a type in `ipc::cmd` naming its
// argument struct (command_args.hpp); the runtime table, the decoding and
// the typed registration (Dispatcher::on) all follow from that declaration.

#include <any>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/command_args.hpp"

namespace tolvan::ipc {

// S: runs in the dispatcher on the calling (main) thread and has answered when
// the dispatcher returns. A: runs on a task of its own and answers when it ends.
enum class Mode { S, A };

enum class ArgType {
    Text,      // JSON string
    OptText,   // string; absent or null: none
    Bool,      // true or false
    OptU16,    // whole number 0..65535; absent or null: none
    OptU32,    // whole number 0..2^32-1; absent or null: none
    OptU64,    // whole number; absent or null: none
    Bytes,     // array of numbers 0..255
    OptJson,   // any JSON value; absent or null: none
    TextList,  // array of strings
    Object,    // a structured object, checked further by its type's decoder
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    std::string_view object_name = {};  // Object only: "struct StartPkceArgs"
};

// Why an argument object was refused: the first argument, in table order,
// that is missing (no error) or does not decode.
struct ArgFailure {
    std::string_view key;
    std::optional<LauncherError> error;
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::span<const ArgSpec> args;
    // Keys of the managed states injected as arguments ("api", "prefs", ...).
    std::span<const std::string_view> states;
    // The body takes the calling window (it must be a window's main web view).
    bool takes_window = false;
    // Decodes an argument object into the command's argument struct, held in
    // `out`. Unknown members are ignored.
    std::optional<ArgFailure> (*decode)(const json::Value& object, std::any& out) = nullptr;
};

// Every command, in declaration order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive lookup by name; null when the name is not a command.
const CommandSpec* find_command(std::string_view name);

// ---- Declarations ------------------------------------------------------------

// A command name as a template argument.
template <std::size_t N>
struct CommandName {
    char text[N]{};
    constexpr CommandName(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The managed states a command needs.
template <CommandName... Keys>
struct Needs {
    static constexpr std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};
};

enum class Window { Any, Required };

template <CommandName Name, Mode M, typename ArgsT, typename States = Needs<>, Window W = Window::Any>
struct Command {
    using Args = ArgsT;
    static constexpr std::string_view name = Name.view();
    static constexpr Mode mode = M;
    static constexpr std::span<const std::string_view> states = States::keys;
    static constexpr bool takes_window = W == Window::Required;
};

namespace cmd {

using LauncherVersion = Command<"launcher_version", Mode::S, NoArgs>;
using CentrerSurEcranPrincipal = Command<"centrer_sur_ecran_principal", Mode::S, NoArgs, Needs<>, Window::Required>;
using SystemRamBudget = Command<"system_ram_budget", Mode::S, NoArgs>;
using AuthGetSession = Command<"auth_get_session", Mode::S, NoArgs, Needs<"api">>;
using AuthKeyringState = Command<"auth_keyring_state", Mode::S, NoArgs>;
using AuthSessionLost = Command<"auth_session_lost", Mode::S, NoArgs>;
using AuthStartPkce = Command<"auth_start_pkce", Mode::A, AuthStartPkceArgs, Needs<"api", "pending">>;
using AuthLogout = Command<"auth_logout", Mode::A, NoArgs, Needs<"api">>;
using ApiRequest = Command<"api_request", Mode::A, ApiRequestArgs, Needs<"api">>;
using ApiRequestRaw = Command<"api_request_raw", Mode::A, ApiRequestRawArgs, Needs<"api">>;
using ApiRequestRawUpload = Command<"api_request_raw_upload", Mode::A, ApiUploadArgs, Needs<"api">>;
using ManifestFetchVerify = Command<"manifest_fetch_verify", Mode::A, TenantChannelArgs, Needs<"api", "keys">>;
using GameInstall = Command<"game_install", Mode::A, TenantChannelArgs, Needs<"api", "keys">>;
using GameInstallProbe = Command<"game_install_probe", Mode::A, TenantChannelArgs, Needs<"api", "keys">>;
using GameInstallStatus = Command<"game_install_status", Mode::A, TenantChannelArgs, Needs<"api", "keys">>;
using GameLaunch = Command<"game_launch", Mode::A, GameLaunchArgs, Needs<"api", "keys", "licence">>;
using GameUninstall = Command<"game_uninstall", Mode::A, TenantArgs>;
using RealtimeStart = Command<"realtime_start", Mode::A, NoArgs>;
using RealtimeStop = Command<"realtime_stop", Mode::A, NoArgs>;
using PresenceSetStatus = Command<"presence_set_status", Mode::A, PresenceArgs>;
using UserIdleSeconds = Command<"user_idle_seconds", Mode::A, NoArgs>;
using DiscordRpSetEnabled = Command<"discord_rp_set_enabled", Mode::A, EnabledArgs, Needs<"api">>;
using ChatUploadImage = Command<"chat_upload_image", Mode::A, ChatUploadArgs, Needs<"api">>;
using GameInstallCancel = Command<"game_install_cancel", Mode::A, TenantArgs, Needs<"installControl">>;
using UpdateCheckerWatch = Command<"update_checker_watch", Mode::A, TenantChannelArgs, Needs<"checker">>;
using UpdateCheckerUnwatch = Command<"update_checker_unwatch", Mode::A, TenantChannelArgs, Needs<"checker">>;
using UpdaterCheck = Command<"updater_check", Mode::A, NoArgs>;
using UpdaterInstall = Command<"updater_install", Mode::A, NoArgs>;
using UpdaterTrialFailure = Command<"updater_trial_failure", Mode::A, NoArgs>;
using SelfUpdateApply = Command<"self_update_apply", Mode::A, NoArgs>;
using SelfUpdateStatus = Command<"self_update_status", Mode::A, NoArgs>;
using SelfUpdateApplyOnQuit = Command<"self_update_apply_on_quit", Mode::A, NoArgs>;
using OpenExternalUrl = Command<"open_external_url", Mode::S, UrlArgs>;
using OpenTimeSettings = Command<"open_time_settings", Mode::S, NoArgs>;
using ClockSkewCurrent = Command<"clock_skew_current", Mode::S, NoArgs>;
using ClockSkewProbe = Command<"clock_skew_probe", Mode::A, NoArgs, Needs<"api">>;
using LogsLauncher = Command<"logs_launcher", Mode::S, NoArgs, Needs<"logs">>;
using LogsGame = Command<"logs_game", Mode::S, TenantArgs, Needs<"logs">>;
using LogsClearLauncher = Command<"logs_clear_launcher", Mode::S, NoArgs, Needs<"logs">>;
using LogsClearGame = Command<"logs_clear_game", Mode::S, TenantArgs, Needs<"logs">>;
using LogsCleanupScan = Command<"logs_cleanup_scan", Mode::A, NoArgs>;
using LogsCleanupRun = Command<"logs_cleanup_run", Mode::A, NoArgs>;
using SetCloseToTray = Command<"set_close_to_tray", Mode::S, EnabledArgs, Needs<"prefs">>;
using SetStartMinimized = Command<"set_start_minimized", Mode::S, EnabledArgs, Needs<"prefs">>;
using SetCrashReportsAnonymous = Command<"set_crash_reports_anonymous", Mode::S, EnabledArgs, Needs<"prefs">>;
using SetAutoCleanLogs = Command<"set_auto_clean_logs", Mode::S, EnabledArgs, Needs<"prefs">>;
using LicenceEtat = Command<"licence_etat", Mode::A, NoArgs, Needs<"api", "licence">>;
using LicenceAccepter = Command<"licence_accepter", Mode::A, LicenceAcceptArgs, Needs<"api", "licence">>;
using GameListActive = Command<"game_list_active", Mode::S, NoArgs, Needs<"active">>;
using GameUnregisterActive = Command<"game_unregister_active", Mode::S, SlugArgs, Needs<"active">>;
using GameKillAll = Command<"game_kill_all", Mode::S, NoArgs, Needs<"active">>;
using AppExit = Command<"app_exit", Mode::S, NoArgs>;
using AppQuitAck = Command<"app_quit_ack", Mode::S, NoArgs>;
using CrashReportLatest = Command<"crash_report_latest", Mode::A, CrashLatestArgs>;
using DetectLegacyMigration = Command<"detect_legacy_migration", Mode::S, NoArgs>;
using RunLegacyMigration = Command<"run_legacy_migration", Mode::A, LegacyRunArgs>;
using ClearLegacyLauncher = Command<"clear_legacy_launcher", Mode::S, NoArgs>;
using ContentRootStatus = Command<"content_root_status", Mode::S, NoArgs>;
using ContentRootPreflight = Command<"content_root_preflight", Mode::S, TargetArgs>;
using ContentRootRelocate = Command<"content_root_relocate", Mode::A, TargetArgs>;
using ContentRootCancelRelocation = Command<"content_root_cancel_relocation", Mode::S, NoArgs>;
using MicrophoneAccessStatus = Command<"microphone_access_status", Mode::S, NoArgs>;
using MicrophoneAccessRequest = Command<"microphone_access_request", Mode::A, NoArgs>;
using MicrophoneOpenSystemSettings = Command<"microphone_open_system_settings", Mode::S, NoArgs>;

}  // namespace cmd

}  // namespace tolvan::ipc
