#pragma once

// What the game launch command hands to the launch sequence. Read only.
// `auth_session_token` is a secret: it reaches the JVM's argv and nothing else
// (never a log line, an error or an event).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvan::runtime::launch {

namespace fs = std::filesystem;

struct LaunchOptions {
    std::string auth_player_name;
    std::string auth_uuid;
    std::string auth_session_token;
    std::string channel;
    fs::path game_dir;   // the channel folder: working folder of the JVM
    fs::path java_path;  // from the Java runtime pool
    std::optional<fs::path> mod_session_file;
    std::optional<std::string> join_server_host;
    std::optional<std::uint16_t> join_server_port;
    std::uint32_t min_ram = 0;  // MB, already clamped
    std::uint32_t max_ram = 0;  // MB, already clamped
    std::uint32_t width = 0;    // pixels, 0 = none
    std::uint32_t height = 0;
    std::string dock_name;  // the game's display name; not read by the launch
};

}  // namespace tolvan::runtime::launch
