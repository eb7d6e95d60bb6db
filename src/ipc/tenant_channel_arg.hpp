#pragma once

// The (tenant, channel) argument of the install and sign-in commands. Read
// from an object {"tenant","channel"} (other members ignored, none given
// twice) or from an array of exactly two strings.

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tolvan::ipc {

struct TenantChannelArg {
    std::string tenant;
    std::string channel;
    bool operator==(const TenantChannelArg&) const = default;
};

[[nodiscard]] Result<TenantChannelArg> decode_tenant_channel(const json::Value& value);

// The argument of `auth_start_pkce`: {"tenants": [...]} with the key optional.
struct StartPkceArgs {
    std::vector<TenantChannelArg> tenants;
};
[[nodiscard]] Result<StartPkceArgs> decode_start_pkce_args(const json::Value& value);

}  // namespace tolvan::ipc
