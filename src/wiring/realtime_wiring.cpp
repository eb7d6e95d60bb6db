/*
 * Builds the presence, realtime and Discord services on one backend client and connects them.
 * Presence posts go out through that client; a reply wakes the Discord service, which fetches the
 * latest reply back from the presence. The presence is built first because the session hooks and
 * the Discord callbacks capture it.
 */
#include "wiring/realtime_wiring.hpp"

#include "config/build_settings.hpp"
#include "discord/discord_rp.hpp"
#include "platform/idle_time.hpp"
#include "presence/presence.hpp"
#include "realtime/realtime.hpp"
#include "update_checker/update_checker.hpp"

namespace tolvan::wiring {

runtime::session::PresenceHooks presence_hooks(std::shared_ptr<presence::PresenceState> presence) {
    runtime::session::PresenceHooks hooks;
    // Empty details clear the override, so the launcher's own presence shows again after a game.
    hooks.set_current_game = [presence](std::optional<nlohmann::ordered_json> details) {
        if (details) presence->set_override(presence::details_from_json(*details));
        else presence->set_override(std::nullopt);
    };
    hooks.push_in_launcher = [presence]() -> Result<void> {
        auto payload = presence::in_launcher_payload();
        if (auto game = presence->presence_override()) {
            payload.presence->tenant = game->tenant;
            payload.presence->profile_id = game->profile_id;
            payload.presence->profile_username = game->profile_username;
        }
        (void)presence->set_and_push(std::move(payload));  // never fails; a failed post is logged
        return {};
    };
    return hooks;
}

void wire_realtime(const RealtimeWiring& w) {
    auto& states = w.context.states;
    auto post = [api = w.api](const nlohmann::json& body) -> Result<nlohmann::json> {
        auto answer = TRY(api::request(*api, "POST", presence::kPresencePath, body));
        return nlohmann::json(answer);
    };
    auto presence = presence::PresenceState::create(post, platform::make_idle_time(), w.context.clock, w.tasks);
    states.presence = presence;

    realtime::Context context;
    context.api = w.api;
    context.events = w.events;
    // The checker may be null; a wake then does nothing.
    context.wake_update_checker = [checker = w.checker] {
        if (checker) checker->wake();
    };
    context.clock = &w.context.clock;
    context.version = w.api->identity().version;
    context.origin = w.origin;
    context.user_agent = w.client.user_agent;
    // Same CA, pins and resolve entries as the HTTP client, so the websocket trusts exactly what
    // the API calls trust.
    context.trust = {w.client.extra_ca_pem, w.client.pins, w.client.resolve, {}};
    states.realtime = std::make_shared<realtime::RealtimeService>(std::move(context));

    w.sessions.presence = presence_hooks(presence);

    discord::Settings discord_settings{config::build::kDiscordAppId, config::build::kFirstTenantDomain};
    auto request = [api = w.api](std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::json>& body) -> Result<nlohmann::json> {
        auto answer = TRY(api::request(*api, method, path, body));
        return nlohmann::json(answer);
    };
    auto discord = std::make_shared<discord::DiscordRpState>(request, discord_settings, w.context.clock);
    states.discord = discord;
    presence->set_reply_listener(true);
    // Weak, because the callback given to start below holds the presence; a strong pointer in the
    // presence's own hook would close a loop and keep both alive.
    presence->set_reply_hook([weak = std::weak_ptr(discord)] {
        if (auto rp = weak.lock()) rp->wake();
    });
    discord->start([presence] { return presence->replies().get(); });
}

}  // namespace tolvan::wiring
