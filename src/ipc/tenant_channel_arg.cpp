/*
 * Turns JSON arguments into tenant and channel pairs, singly or as a list, and returns the first
 * error met.
 */
#include "ipc/tenant_channel_arg.hpp"

namespace tolvan::ipc {

Result<TenantChannelArg> decode_tenant_channel(const json::Value& value) {
    // The length of the array form is settled before any field is read, so ["a","b","c"] fails
    // here.
    if (value.is_array() && value.items.size() != 2)
        return fail(json::invalid_value(value, "struct TenantChannelArg with 2 elements"));
    TenantChannelArg out;
    json::Record r(value, "struct TenantChannelArg", json::ArrayForm::Accepted);
    r.required("tenant", out.tenant).required("channel", out.channel);
    TRY(r.finish());
    return out;
}

Result<StartPkceArgs> decode_start_pkce_args(const json::Value& value) {
    StartPkceArgs out;
    json::Record r(value, "struct StartPkceArgs");
    r.custom("tenants", false, [&out](const json::Value& list) -> Result<void> {
        // A null list counts as an empty one, while one bad item fails the whole argument.
        if (list.is_null()) return {};
        if (!list.is_array()) return fail(json::invalid_type(list, "a sequence"));
        for (const auto& item : list.items) out.tenants.push_back(TRY(decode_tenant_channel(item)));
        return {};
    });
    TRY(r.finish());
    return out;
}

}  // namespace tolvan::ipc
