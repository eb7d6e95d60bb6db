#pragma once

// The argument structs of the commands. Each struct lists its fields once,
// with their JSON keys, in decoding order; the command table derives the
// arguments it declares from that list and the dispatcher decodes a call
// into the struct before the body runs, so a body reads `args.tenant` and a
// misspelt member does not compile.
//
// The JSON type of a field follows its C++ type: std::string is a string,
// std::optional<T> may be absent or null, bool, the unsigned integers with
// their ranges, byte and string arrays, std::optional<nlohmann::json> any
// value, and a structured object (a type with an `ObjectArg` decoder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ipc/tenant_channel_arg.hpp"
#include "presence/presence.hpp"

namespace tolvan::ipc {

// One field of an argument struct: its JSON key and the member it fills.
template <typename Args, typename T>
struct ArgField {
    using Type = T;
    std::string_view key;
    T Args::*member;
};

template <typename Args, typename T>
constexpr ArgField<Args, T> arg(std::string_view key, T Args::*member) {
    return {key, member};
}

// A structured argument: the name its type errors use and its decoder.
template <typename T>
struct ObjectArg;

template <>
struct ObjectArg<StartPkceArgs> {
    static constexpr std::string_view name = "struct StartPkceArgs";
    static Result<StartPkceArgs> decode(const json::Value& value) { return decode_start_pkce_args(value); }
};

template <>
struct ObjectArg<presence::PresencePayload> {
    static constexpr std::string_view name = "struct PresencePayload";
    static Result<presence::PresencePayload> decode(const json::Value& value) {
        return presence::decode_payload(value);
    }
};

struct NoArgs {
    static constexpr auto fields() { return std::tuple<>{}; }
};

struct TenantArgs {
    std::string tenant;
    static constexpr auto fields() { return std::tuple{arg("tenant", &TenantArgs::tenant)}; }
};

struct TenantChannelArgs {
    std::string tenant;
    std::string channel;
    static constexpr auto fields() {
        return std::tuple{arg("tenant", &TenantChannelArgs::tenant), arg("channel", &TenantChannelArgs::channel)};
    }
};

struct EnabledArgs {
    bool enabled = false;
    static constexpr auto fields() { return std::tuple{arg("enabled", &EnabledArgs::enabled)}; }
};

struct SlugArgs {
    std::string slug;
    static constexpr auto fields() { return std::tuple{arg("slug", &SlugArgs::slug)}; }
};

struct TargetArgs {
    std::string target;
    static constexpr auto fields() { return std::tuple{arg("target", &TargetArgs::target)}; }
};

struct UrlArgs {
    std::string url;
    static constexpr auto fields() { return std::tuple{arg("url", &UrlArgs::url)}; }
};

struct AuthStartPkceArgs {
    StartPkceArgs args;
    static constexpr auto fields() { return std::tuple{arg("args", &AuthStartPkceArgs::args)}; }
};

struct ApiRequestArgs {
    std::string method;
    std::string path;
    std::optional<nlohmann::json> body;
    static constexpr auto fields() {
        return std::tuple{arg("method", &ApiRequestArgs::method), arg("path", &ApiRequestArgs::path),
                          arg("body", &ApiRequestArgs::body)};
    }
};

struct ApiRequestRawArgs {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    static constexpr auto fields() {
        return std::tuple{arg("method", &ApiRequestRawArgs::method), arg("path", &ApiRequestRawArgs::path),
                          arg("body", &ApiRequestRawArgs::body)};
    }
};

struct ApiUploadArgs {
    std::string path;
    std::string b64;
    std::string mime;
    std::string filename;
    static constexpr auto fields() {
        return std::tuple{arg("path", &ApiUploadArgs::path), arg("b64", &ApiUploadArgs::b64),
                          arg("mime", &ApiUploadArgs::mime), arg("filename", &ApiUploadArgs::filename)};
    }
};

struct GameLaunchArgs {
    std::string tenant;
    std::string channel;
    std::string profile_id;
    std::optional<std::uint32_t> ram_min_mb;
    std::optional<std::uint32_t> ram_max_mb;
    std::optional<std::string> dock_name;
    std::optional<std::string> join_server_host;
    std::optional<std::uint16_t> join_server_port;
    static constexpr auto fields() {
        using A = GameLaunchArgs;
        return std::tuple{arg("tenant", &A::tenant),
                          arg("channel", &A::channel),
                          arg("profileId", &A::profile_id),
                          arg("ramMinMb", &A::ram_min_mb),
                          arg("ramMaxMb", &A::ram_max_mb),
                          arg("dockName", &A::dock_name),
                          arg("joinServerHost", &A::join_server_host),
                          arg("joinServerPort", &A::join_server_port)};
    }
};

struct PresenceArgs {
    presence::PresencePayload payload;
    static constexpr auto fields() { return std::tuple{arg("payload", &PresenceArgs::payload)}; }
};

struct ChatUploadArgs {
    std::vector<std::uint8_t> bytes;
    std::string mime;
    std::string filename;
    static constexpr auto fields() {
        return std::tuple{arg("bytes", &ChatUploadArgs::bytes), arg("mime", &ChatUploadArgs::mime),
                          arg("filename", &ChatUploadArgs::filename)};
    }
};

struct LicenceAcceptArgs {
    std::string version;
    std::string sha256;
    static constexpr auto fields() {
        return std::tuple{arg("version", &LicenceAcceptArgs::version), arg("sha256", &LicenceAcceptArgs::sha256)};
    }
};

struct CrashLatestArgs {
    std::string tenant;
    std::string channel;
    std::string version;
    std::optional<std::uint64_t> since_ms;
    static constexpr auto fields() {
        return std::tuple{arg("tenant", &CrashLatestArgs::tenant), arg("channel", &CrashLatestArgs::channel),
                          arg("version", &CrashLatestArgs::version), arg("sinceMs", &CrashLatestArgs::since_ms)};
    }
};

struct LegacyRunArgs {
    std::vector<std::string> selection;
    bool replace_options = false;
    static constexpr auto fields() {
        return std::tuple{arg("selection", &LegacyRunArgs::selection),
                          arg("replaceOptions", &LegacyRunArgs::replace_options)};
    }
};

}  // namespace tolvan::ipc
