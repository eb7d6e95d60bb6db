/*
 * Turns the compile-time command declarations into a runtime table and decodes a call's JSON
 * arguments into the command's own struct. The argument specs and the decoder both walk the
 * struct's fields() list, so what is declared and what is decoded cannot drift apart. A caller
 * finds a command by name, then calls the decode pointer of its spec, which either fills a
 * std::any or reports the first argument that failed.
 */
#include "ipc/command_table.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

namespace tolvan::ipc {
namespace {

// A type not listed here falls through to Object and then needs an ObjectArg specialisation: a
// plain std::uint32_t field would not compile until it gets a case of its own.
template <typename T>
constexpr ArgType arg_type() {
    if constexpr (std::is_same_v<T, std::string>) return ArgType::Text;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return ArgType::OptText;
    else if constexpr (std::is_same_v<T, bool>) return ArgType::Bool;
    else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) return ArgType::OptU16;
    else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) return ArgType::OptU32;
    else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) return ArgType::OptU64;
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return ArgType::Bytes;
    else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) return ArgType::OptJson;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return ArgType::TextList;
    else return ArgType::Object;
}

// Must follow the Opt entries of ArgType; one left out here would be treated as required.
constexpr bool is_optional(ArgType type) {
    return type == ArgType::OptText || type == ArgType::OptU16 || type == ArgType::OptU32 || type == ArgType::OptU64 ||
           type == ArgType::OptJson;
}

template <typename Field>
constexpr ArgSpec spec_of(const Field& field) {
    using T = typename Field::Type;
    if constexpr (arg_type<T>() == ArgType::Object) return {field.key, ArgType::Object, ObjectArg<T>::name};
    else return {field.key, arg_type<T>()};
}

// One static array per argument struct, shared by the commands that use it. CommandSpec::args is a
// span into it, so it has to outlive the table.
template <typename Args>
constexpr auto kArgSpecs = std::apply(
    [](const auto&... fields) { return std::array<ArgSpec, sizeof...(fields)>{spec_of(fields)...}; }, Args::fields());

// One present, non-null value into its member.
template <typename T>
Result<void> decode_value(const json::Value& v, T& out) {
    if constexpr (arg_type<T>() == ArgType::Object) {
        // Checked before the decoder runs, so a wrong JSON type is reported under the structure's
        // name.
        if (!v.is_object()) return fail(json::invalid_type(v, ObjectArg<T>::name));
        out = TRY(ObjectArg<T>::decode(v));
        return {};
    } else if constexpr (arg_type<T>() == ArgType::OptJson) {
        // Written out and parsed again to get a plain nlohmann::json, whose object keys are
        // sorted. Null does not reach this point, as decode_field has already taken it as none.
        out = nlohmann::json::parse(json::write(v.to_nlohmann()));
        return {};
    } else {
        return json::decode_into(v, out);
    }
}

template <typename Args, typename Field>
std::optional<ArgFailure> decode_field(const json::Value& object, const Field& field, Args& args) {
    using T = typename Field::Type;
    // Anything but an object counts as having no members: optional fields stay empty, the first
    // required one is reported missing, and a command without arguments accepts it.
    const json::Value* v = object.is_object() ? object.find(field.key) : nullptr;
    // An explicit null for a required field is not treated as missing; it goes on to decode_value.
    if (!v || (v->is_null() && is_optional(arg_type<T>()))) {
        if (is_optional(arg_type<T>())) return std::nullopt;
        return ArgFailure{field.key, std::nullopt};
    }
    if (auto decoded = decode_value(*v, args.*(field.member)); !decoded)
        return ArgFailure{field.key, std::move(decoded.error())};
    return std::nullopt;
}

template <typename Args>
std::optional<ArgFailure> decode_args(const json::Value& object, std::any& out) {
    Args args{};
    std::optional<ArgFailure> failure;
    // The fold runs left to right and stops at the first failure: for TenantChannelArgs, an empty
    // object reports "tenant" and "channel" is not looked at.
    std::apply([&](const auto&... fields) { (void)((failure = decode_field(object, fields, args), !failure) && ...); },
               Args::fields());
    if (failure) return failure;
    // Written only on success. The std::any holds exactly Args, so it must be read back as that
    // same type.
    out = std::move(args);
    return std::nullopt;
}

template <typename C>
constexpr CommandSpec spec_of() {
    using Args = typename C::Args;
    return {C::name, C::mode, kArgSpecs<Args>, C::states, C::takes_window, &decode_args<Args>};
}

template <typename... C>
constexpr std::array<CommandSpec, sizeof...(C)> table_of() {
    return {spec_of<C>()...};
}

// A command declared in ipc::cmd can be looked up only once it is listed here; this order is also
// the order command_table() shows.
const auto kCommands =
    table_of<cmd::LauncherVersion, cmd::CentrerSurEcranPrincipal, cmd::SystemRamBudget, cmd::AuthGetSession,
             cmd::AuthKeyringState, cmd::AuthSessionLost, cmd::AuthStartPkce, cmd::AuthLogout, cmd::ApiRequest,
             cmd::ApiRequestRaw, cmd::ApiRequestRawUpload, cmd::ManifestFetchVerify, cmd::GameInstall,
             cmd::GameInstallProbe, cmd::GameInstallStatus, cmd::GameLaunch, cmd::GameUninstall, cmd::RealtimeStart,
             cmd::RealtimeStop, cmd::PresenceSetStatus, cmd::UserIdleSeconds, cmd::DiscordRpSetEnabled,
             cmd::ChatUploadImage, cmd::GameInstallCancel, cmd::UpdateCheckerWatch, cmd::UpdateCheckerUnwatch,
             cmd::UpdaterCheck, cmd::UpdaterInstall, cmd::UpdaterTrialFailure, cmd::SelfUpdateApply,
             cmd::SelfUpdateStatus, cmd::SelfUpdateApplyOnQuit, cmd::OpenExternalUrl, cmd::OpenTimeSettings,
             cmd::ClockSkewCurrent, cmd::ClockSkewProbe, cmd::LogsLauncher, cmd::LogsGame, cmd::LogsClearLauncher,
             cmd::LogsClearGame, cmd::LogsCleanupScan, cmd::LogsCleanupRun, cmd::SetCloseToTray, cmd::SetStartMinimized,
             cmd::SetCrashReportsAnonymous, cmd::SetAutoCleanLogs, cmd::LicenceEtat, cmd::LicenceAccepter,
             cmd::GameListActive, cmd::GameUnregisterActive, cmd::GameKillAll, cmd::AppExit, cmd::AppQuitAck,
             cmd::CrashReportLatest, cmd::DetectLegacyMigration, cmd::RunLegacyMigration, cmd::ClearLegacyLauncher,
             cmd::ContentRootStatus, cmd::ContentRootPreflight, cmd::ContentRootRelocate,
             cmd::ContentRootCancelRelocation, cmd::MicrophoneAccessStatus, cmd::MicrophoneAccessRequest,
             cmd::MicrophoneOpenSystemSettings>();

// Catches an entry dropped or added without updating the count, but not one listed twice in place
// of another.
static_assert(std::tuple_size_v<decltype(kCommands)> == 64);

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// The pointer leads into the static table, so it stays valid and callers need not copy the spec.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name.size() == name.size() && c.name == name) return &c;
    return nullptr;
}

}  // namespace tolvan::ipc
