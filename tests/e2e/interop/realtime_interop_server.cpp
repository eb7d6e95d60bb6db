// realtime_interop_server: the test realtime server (plain ws) and the demo
// backend's realtime routes (plain http) on loopback, for the interop tests
// that drive them from Node with the real client and server SDK.
//
// Prints one JSON line when ready:
//   {"api":"http://127.0.0.1:P","ws_port":Q,"key":...,"secret":...,
//    "token":<bearer of usr_0001>,"user_channel":"private-user.usr_0001"}
// and serves until its standard input closes. Extra routes for the test:
//   POST /interop/push  {"event","channel","data"}  sends an event
//   GET  /interop/frames                           the text frames received
//   GET  /interop/upgrades                         the upgrades seen
// Options: --close-4200-every N (a 4200 close after every Nth ping of a connection).

#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/oauth_server.hpp"
#include "fake_pusher/fake_pusher.hpp"
#include "fake_pusher/realtime_routes.hpp"

int main(int argc, char** argv) {
    using namespace tolvan;
    fake::FakePusher::Options options;
    options.chain = nullptr;
    options.origin = "https://api.tolvan.test";  // a browser page of another origin is refused
    options.object_data = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--close-4200-every" && i + 1 < argc) {
            options.close_4200_every_pings = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: realtime_interop_server [--close-4200-every N]\n";
            return 2;
        }
    }
    fake::FakePusher pusher(options);
    if (!pusher.start()) {
        std::cerr << "realtime_interop_server: cannot listen for the realtime server\n";
        return 1;
    }
    fake::FakeBackend backend({.chain = nullptr});
    fake::RealtimeRoutes routes(options, {"127.0.0.1", pusher.port(), "http"});
    routes.mount(backend);
    auto& server = backend.server();
    server.Post("/interop/push", [&pusher](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("event", nlohmann::json()).is_string()) {
            res.status = 400;
            return;
        }
        pusher.push(body["event"], body.value("channel", ""), body.value("data", "{}"));
        res.set_content("{}", "application/json");
    });
    server.Get("/interop/frames", [&pusher](const httplib::Request&, httplib::Response& res) {
        nlohmann::json frames = nlohmann::json::array();
        for (const auto& frame : pusher.frames())
            frames.push_back({{"connection", frame.connection}, {"text", frame.text}});
        res.set_content(frames.dump(), "application/json");
    });
    server.Get("/interop/upgrades", [&pusher](const httplib::Request&, httplib::Response& res) {
        nlohmann::json upgrades = nlohmann::json::array();
        for (const auto& u : pusher.upgrades())
            upgrades.push_back(
                {{"target", u.target}, {"origin", u.origin}, {"status", u.status}, {"refused", u.refused}});
        res.set_content(upgrades.dump(), "application/json");
    });
    if (!backend.start()) {
        std::cerr << "realtime_interop_server: cannot listen for the backend\n";
        return 1;
    }
    const auto tokens = backend.oauth().issue("usr_0001");
    nlohmann::ordered_json ready;
    ready["api"] = backend.url("", "127.0.0.1");
    ready["ws_port"] = pusher.port();
    ready["key"] = options.app_key;
    ready["secret"] = options.app_secret;
    ready["token"] = tokens.access_token;
    ready["user_channel"] = fake::RealtimeRoutes::user_channel("usr_0001");
    std::cout << ready.dump() << std::endl;
    while (std::cin.get() != std::char_traits<char>::eof()) {}
    return 0;
}
