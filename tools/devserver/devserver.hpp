#pragma once

// The demo backend: the in-process fake backend of the tests run as a program.
// Each area of routes lives in its own file and mounts itself on the two
// listeners through a `mount_<area>` function listed in routes.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace tolvan::devserver {

struct DevServer {
    // The API on https (demo CA), reached as api.tolvan.test / dl.tolvan.test.
    fake::FakeBackend& api;
    // Plain http on 127.0.0.1, for pages the system browser opens.
    httplib::Server& browser;
    // Where the demo keeps its state between runs.
    std::filesystem::path data_dir;
    // The API's port, chosen before the routes are mounted: links published
    // at mount time (the builds' packs) carry it.
    int api_port = 0;
    // Told (tenant, channel, version) when a demo channel is switched to
    // another build; the realtime server announces it.
    std::function<void(const std::string&, const std::string&, const std::string&)> build_switched;
    // Sends (user id, event, data) on that player's private realtime channel.
    // Set by mount_realtime; empty when the realtime server could not start.
    using UserPush = std::function<void(const std::string&, const std::string&, const nlohmann::ordered_json&)>;
    UserPush push_to_user;
    // A folder holding a signed launcher release to offer (--launcher-release), or empty.
    std::filesystem::path launcher_release;
    // End-to-end tests of large installs: files added to each demo build
    // (then served without a pack), and a pace for build files (bytes a
    // second in all; 0: none).
    std::size_t extra_files = 0;
    std::size_t extra_file_bytes = 4096;
    std::uint64_t file_bytes_per_second = 0;
};

// "https://api.tolvan.test:<port>": the API as the launcher reaches it, known
// before the server starts (links handed out by the routes carry it).
inline std::string demo_api_origin(const DevServer& server) {
    return "https://" + std::string(test_pki::kApiHost) + ":" + std::to_string(server.api_port);
}

}  // namespace tolvan::devserver
