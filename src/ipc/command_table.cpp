#include "ipc/command_table.hpp"

#include <array>

namespace tolvan::ipc {
namespace {

using A = ArgSpec;
using T = ArgType;

constexpr A kNone[] = {{"", T::Text}};
constexpr std::string_view kNoState[] = {""};

constexpr A kTenantChannel[] = {{"tenant", T::Text}, {"channel", T::Text}};
constexpr A kTenant[] = {{"tenant", T::Text}};
constexpr A kEnabled[] = {{"enabled", T::Bool}};
constexpr A kSlug[] = {{"slug", T::Text}};
constexpr A kTarget[] = {{"target", T::Text}};
constexpr A kUrl[] = {{"url", T::Text}};
constexpr A kStartPkce[] = {{"args", T::Object, "struct StartPkceArgs"}};
constexpr A kApiRequest[] = {{"method", T::Text}, {"path", T::Text}, {"body", T::OptJson}};
constexpr A kApiRequestRaw[] = {{"method", T::Text}, {"path", T::Text}, {"body", T::OptText}};
constexpr A kUpload[] = {{"path", T::Text}, {"b64", T::Text}, {"mime", T::Text}, {"filename", T::Text}};
constexpr A kLaunch[] = {
    {"tenant", T::Text},     {"channel", T::Text},     {"profileId", T::Text},         {"ramMinMb", T::OptU32},
    {"ramMaxMb", T::OptU32}, {"dockName", T::OptText}, {"joinServerHost", T::OptText}, {"joinServerPort", T::OptU16},
};
constexpr A kPresence[] = {{"payload", T::Object, "struct PresencePayload"}};
constexpr A kChatUpload[] = {{"bytes", T::Bytes}, {"mime", T::Text}, {"filename", T::Text}};
constexpr A kLicenceAccept[] = {{"version", T::Text}, {"sha256", T::Text}};
constexpr A kCrashLatest[] = {{"tenant", T::Text}, {"channel", T::Text}, {"version", T::Text}, {"sinceMs", T::OptU64}};
constexpr A kLegacyRun[] = {{"selection", T::TextList}, {"replaceOptions", T::Bool}};

constexpr std::string_view kApi[] = {"api"};
constexpr std::string_view kApiPending[] = {"api", "pending"};
constexpr std::string_view kApiKeys[] = {"api", "keys"};
constexpr std::string_view kApiKeysLicence[] = {"api", "keys", "licence"};
constexpr std::string_view kApiLicence[] = {"api", "licence"};
constexpr std::string_view kInstallControl[] = {"installControl"};
constexpr std::string_view kChecker[] = {"checker"};
constexpr std::string_view kLogs[] = {"logs"};
constexpr std::string_view kPrefs[] = {"prefs"};
constexpr std::string_view kActive[] = {"active"};

template <std::size_t N>
constexpr std::span<const ArgSpec> args(const A (&a)[N]) {
    return std::span<const ArgSpec>(a, N);
}
constexpr std::span<const ArgSpec> no_args() { return std::span<const ArgSpec>(kNone, 0); }
template <std::size_t N>
constexpr std::span<const std::string_view> states(const std::string_view (&s)[N]) {
    return std::span<const std::string_view>(s, N);
}
constexpr std::span<const std::string_view> no_states() { return std::span<const std::string_view>(kNoState, 0); }

constexpr Mode S = Mode::S;
constexpr Mode As = Mode::A;

const CommandSpec kCommands[] = {
    {"launcher_version", S, no_args(), no_states()},
    {"centrer_sur_ecran_principal", S, no_args(), no_states(), true},
    {"system_ram_budget", S, no_args(), no_states()},
    {"auth_get_session", S, no_args(), states(kApi)},
    {"auth_keyring_state", S, no_args(), no_states()},
    {"auth_session_lost", S, no_args(), no_states()},
    {"auth_start_pkce", As, args(kStartPkce), states(kApiPending)},
    {"auth_logout", As, no_args(), states(kApi)},
    {"api_request", As, args(kApiRequest), states(kApi)},
    {"api_request_raw", As, args(kApiRequestRaw), states(kApi)},
    {"api_request_raw_upload", As, args(kUpload), states(kApi)},
    {"manifest_fetch_verify", As, args(kTenantChannel), states(kApiKeys)},
    {"game_install", As, args(kTenantChannel), states(kApiKeys)},
    {"game_install_probe", As, args(kTenantChannel), states(kApiKeys)},
    {"game_install_status", As, args(kTenantChannel), states(kApiKeys)},
    {"game_launch", As, args(kLaunch), states(kApiKeysLicence)},
    {"game_uninstall", As, args(kTenant), no_states()},
    {"realtime_start", As, no_args(), no_states()},
    {"realtime_stop", As, no_args(), no_states()},
    {"presence_set_status", As, args(kPresence), no_states()},
    {"user_idle_seconds", As, no_args(), no_states()},
    {"discord_rp_set_enabled", As, args(kEnabled), states(kApi)},
    {"chat_upload_image", As, args(kChatUpload), states(kApi)},
    {"game_install_cancel", As, args(kTenant), states(kInstallControl)},
    {"update_checker_watch", As, args(kTenantChannel), states(kChecker)},
    {"update_checker_unwatch", As, args(kTenantChannel), states(kChecker)},
    {"updater_check", As, no_args(), no_states()},
    {"updater_install", As, no_args(), no_states()},
    {"self_update_apply", As, no_args(), no_states()},
    {"self_update_status", As, no_args(), no_states()},
    {"self_update_apply_on_quit", As, no_args(), no_states()},
    {"open_external_url", S, args(kUrl), no_states()},
    {"open_time_settings", S, no_args(), no_states()},
    {"clock_skew_current", S, no_args(), no_states()},
    {"clock_skew_probe", As, no_args(), states(kApi)},
    {"logs_launcher", S, no_args(), states(kLogs)},
    {"logs_game", S, args(kTenant), states(kLogs)},
    {"logs_clear_launcher", S, no_args(), states(kLogs)},
    {"logs_clear_game", S, args(kTenant), states(kLogs)},
    {"logs_cleanup_scan", As, no_args(), no_states()},
    {"logs_cleanup_run", As, no_args(), no_states()},
    {"set_close_to_tray", S, args(kEnabled), states(kPrefs)},
    {"set_start_minimized", S, args(kEnabled), states(kPrefs)},
    {"set_crash_reports_anonymous", S, args(kEnabled), states(kPrefs)},
    {"set_auto_clean_logs", S, args(kEnabled), states(kPrefs)},
    {"licence_etat", As, no_args(), states(kApiLicence)},
    {"licence_accepter", As, args(kLicenceAccept), states(kApiLicence)},
    {"game_list_active", S, no_args(), states(kActive)},
    {"game_unregister_active", S, args(kSlug), states(kActive)},
    {"game_kill_all", S, no_args(), states(kActive)},
    {"app_exit", S, no_args(), no_states()},
    {"app_quit_ack", S, no_args(), no_states()},
    {"crash_report_latest", As, args(kCrashLatest), no_states()},
    {"detect_legacy_migration", S, no_args(), no_states()},
    {"run_legacy_migration", As, args(kLegacyRun), no_states()},
    {"clear_legacy_launcher", S, no_args(), no_states()},
    {"content_root_status", S, no_args(), no_states()},
    {"content_root_preflight", S, args(kTarget), no_states()},
    {"content_root_relocate", As, args(kTarget), no_states()},
    {"content_root_cancel_relocation", S, no_args(), no_states()},
    {"microphone_access_status", S, no_args(), no_states()},
    {"microphone_access_request", As, no_args(), no_states()},
    {"microphone_open_system_settings", S, no_args(), no_states()},
};

static_assert(std::size(kCommands) == 63);

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name.size() == name.size() && c.name == name) return &c;
    return nullptr;
}

}  // namespace tolvan::ipc
