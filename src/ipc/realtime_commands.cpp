/*
 * Binds front-end commands to the realtime, presence, Discord and update-checker services. Each
 * handler looks its services up in the call's states when it runs, so nothing but the size cache
 * is captured at registration. Commands whose optional service is absent answer false or null
 * instead of failing.
 */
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
    dispatcher.on<cmd::RealtimeStart>([](const CommandCall& call) -> Result<Json> {
        log::info(kTarget, "ipc: realtime_start invoked");
        const auto& states = call.states();
        if (!states.realtime) {
            log::warn(kTarget, "ipc: realtime_start \u2014 service not registered, returning false");
            return Json(false);
        }
        // The link is started before the presence, and realtime_stop takes them down in the
        // reverse order. True means that a realtime service was there to start; a missing presence
        // does not change the answer.
        states.realtime->start();
        if (states.presence) states.presence->start();
        log::info(kTarget, "ipc: realtime_start ok");
        return Json(true);
    });
    dispatcher.on<cmd::RealtimeStop>([sizes](const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        if (states.presence) states.presence->stop();
        if (states.realtime) states.realtime->stop();
        // The handler shares ownership of the cache, which is emptied even when neither service is
        // registered.
        if (sizes) sizes->clear();
        return Json(nullptr);
    });
    dispatcher.on<cmd::PresenceSetStatus>([](const PresenceArgs& args, const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        if (!states.presence) return Json(nullptr);
        return Json(states.presence->set_and_push(args.payload));
    });
    dispatcher.on<cmd::DiscordRpSetEnabled>([](const EnabledArgs& args, const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        if (!states.discord) return Json(nullptr);
        // A refused change returns its error to the caller; null stands for success or for no
        // Discord service.
        TRY(states.discord->set_enabled(args.enabled));
        return Json(nullptr);
    });
    dispatcher.on<cmd::UpdateCheckerWatch>([](const TenantChannelArgs& args, const CommandCall& call) -> Result<Json> {
        const auto& states = call.states();
        const auto& [tenant, channel] = args;
        // The pair is recorded before the checker is woken, so the wake finds it already watched.
        // For tenant "acme" and channel "beta" the subscription is "launcher.acme.beta".
        states.checker->watch(tenant, channel);
        if (states.realtime) states.realtime->subscribe_public("launcher." + tenant + "." + channel);
        states.checker->wake();
        return Json(nullptr);
    });
    dispatcher.on<cmd::UpdateCheckerUnwatch>(
        [](const TenantChannelArgs& args, const CommandCall& call) -> Result<Json> {
            call.states().checker->unwatch(args.tenant, args.channel);
            return Json(nullptr);
        });
}

}  // namespace tolvan::ipc
