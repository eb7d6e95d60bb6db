/*
 * Runs the two clock-skew commands. The probe command measures once more and then shares the read
 * of the current state, so a failed probe still answers with the last known skew or null.
 */
#include "api/commands.hpp"

#include "core/error_json.hpp"
#include "core/log.hpp"

namespace tolvan::api::commands {

Result<nlohmann::ordered_json> clock_skew_current(ApiState& api) {
    auto skew = api.skew().current();
    if (!skew) return nlohmann::ordered_json(nullptr);
    return error::serialize_clock_skew(*skew);
}

Result<nlohmann::ordered_json> clock_skew_probe(ApiState& api) {
    if (auto failure = clock_skew::probe(*api.client(), api.config().base_url, api.skew()))
        log::warn("tolvan_launcher_lib::ipc", "clock_skew probe failed", {{"error", *failure}});
    return clock_skew_current(api);
}

}  // namespace tolvan::api::commands
