#include "ipc/realtime_commands.hpp"

#include "core/log.hpp"
#include "discord/discord_rp.hpp"
#include "presence/presence.hpp"
#include "realtime/realtime.hpp"
#include "update_checker/update_checker.hpp"

namespace tolvan::ipc {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "tolvan_launcher_lib::ipc";

}  // namespace

void register_realtime_commands(Dispatcher& dispatcher, std::shared_ptr<MissingJarBytesCache> sizes) {
    dispatcher.set_body("realtime_start", [](const CommandCall& call) -> Result<Json> {
        log::info(kTarget, "ipc: realtime_start invoked");
        const auto& states = call.states();
        if (!states.realtime) {
            log::warn(kTarget, "ipc: realtime_start \u2014 service not registered, returning false");
            return Json(false);
        }
        states.realtime->start();
        if (states.presence) states.presence->start();
        log::info(kTarget, "ipc: realtime_start ok");
        return Json(true);
    });
    dispatcher.set_body("realtime_stop", [sizes](const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        if (states.presence) states.presence->stop();
        if (states.realtime) states.realtime->stop();
        if (sizes) sizes->clear();
        return Json(nullptr);
    });
    dispatcher.set_arg_decoder("presence_set_status", "payload", [](const json::Value& v) -> Result<void> {
        TRY(presence::decode_payload(v));
        return {};
    });
    dispatcher.set_body("presence_set_status", [](const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        const json::Value* value = call.value("payload");
        if (!states.presence || !value) return Json(nullptr);
        auto payload = TRY(presence::decode_payload(*value));
        return Json(states.presence->set_and_push(std::move(payload)));
    });
    dispatcher.set_body("discord_rp_set_enabled", [](const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        if (!states.discord) return Json(nullptr);
        TRY(states.discord->set_enabled(call.boolean("enabled")));
        return Json(nullptr);
    });
    dispatcher.set_body("update_checker_watch", [](const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        const auto tenant = call.text("tenant");
        const auto channel = call.text("channel");
        states.checker->watch(tenant, channel);
        if (states.realtime) states.realtime->subscribe_public("launcher." + tenant + "." + channel);
        states.checker->wake();
        return Json(nullptr);
    });
    dispatcher.set_body("update_checker_unwatch", [](const CommandCall& call) -> Result<Json> {
        call.states().checker->unwatch(call.text("tenant"), call.text("channel"));
        return Json(nullptr);
    });
}

}  // namespace tolvan::ipc
