#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "fake_pusher/fake_pusher.hpp"
#include "fake_pusher/realtime_routes.hpp"
#include "routes.hpp"

namespace tolvan::devserver {

void mount_realtime(DevServer& server) {
    fake::FakePusher::Options options;
    options.chain = &test_pki::trusted();
    // The launcher sends its service origin; another one is refused (4009) as a
    // server with allowed origins does, and a client without one is accepted.
    const std::string host(test_pki::kApiHost);
    options.origin =
        server.api_port == 443 ? "https://" + host : "https://" + host + ":" + std::to_string(server.api_port);
    // What real servers send: object-form data in pongs and errors, and now
    // and then a 4200 close (here every tenth ping, about every four minutes).
    options.object_data = true;
    options.close_4200_every_pings = 10;
    options.on_frame = [](const std::string& text) { std::cerr << "realtime: received " << text << std::endl; };
    // Lives as long as the program.
    static auto pusher = std::make_unique<fake::FakePusher>(options);
    if (!pusher->start()) {
        std::cerr << "tolvan-devserver: cannot listen for the realtime server\n";
        return;
    }
    static auto routes =
        std::make_unique<fake::RealtimeRoutes>(options, fake::RealtimeEndpoint{host, pusher->port(), "https"});
    routes->mount(server.api);
    server.build_switched = [](const std::string& tenant, const std::string& channel, const std::string& version) {
        const auto name = "launcher." + tenant + "." + channel;
        const auto data = nlohmann::json{{"tenant", tenant}, {"channel", channel}, {"version", version}}.dump();
        std::cerr << "realtime: build.published on " << name << " " << data << std::endl;
        pusher->push("build.published", name, data);
    };
    // The backend confirms each presence post to the player's clients.
    routes->on_presence([](const std::string& user_id, const std::string& status, const nlohmann::json& details) {
        const nlohmann::json data = {
            {"user_id", user_id},
            {"presence", {{"status", status}, {"presence", details.is_object() ? details : nlohmann::json()}}}};
        pusher->push("presence.update", fake::RealtimeRoutes::user_channel(user_id), data.dump());
    });
    server.push_to_user = [](const std::string& user_id, const std::string& event, const nlohmann::ordered_json& data) {
        std::cerr << "realtime: " << event << " to " << user_id << std::endl;
        pusher->push(event, fake::RealtimeRoutes::user_channel(user_id), data.dump());
    };
}

}  // namespace tolvan::devserver
