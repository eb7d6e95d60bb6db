#pragma once

// The application's own description, compiled in: identity, the one main window,
// the content-security policy, the deep-link scheme, the updater settings and
// the default window icon. Every value is a constant of the build.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::app_config {

inline constexpr std::string_view product_name = "Tolvan Launcher";
inline constexpr std::string_view identifier = "app.tolvan.launcher";
inline constexpr std::string_view package_name = "tolvan-launcher";
inline constexpr std::string_view authors = "Tolvan";
// The version every part of the program reports ("0.1.197").
std::string_view version();

// The deep-link scheme the program answers ("tolvan").
inline constexpr std::string_view deep_link_scheme = "tolvan";

struct Rgba {
    std::uint8_t r, g, b, a;
};

// The one window of the program.
struct WindowRecord {
    std::string_view label = "main";
    std::string_view url = "index.html";
    std::string_view title = product_name;
    int width = 720;
    int height = 500;
    int min_width = 720;
    int min_height = 500;
    bool resizable = false;
    bool visible = false;
    bool decorations = false;
    bool center = true;
    Rgba background{11, 11, 20, 255};
    bool devtools = false;  // on in dev builds only
};
const WindowRecord& main_window();

// Hosts the policy and the updater name; settings of the build.
struct Hosts {
    std::string service;  // "api.example.org"
    std::string download;
    std::string cdn;
    std::string font_style;
    std::string font_files;
    std::string video;
    std::string video_nocookie;
};
const Hosts& hosts();

// The configured content-security policy (six directives joined by "; ").
const std::string& content_security_policy();

// "Tolvan Launcher — multi-game launcher for <service host>".
std::string description();

// The release endpoint with its three placeholders (the release public key is a
// deployment setting: config/launcher_config).
std::string updater_endpoint();

// 32×32 RGBA, rows from the top: black artwork whose shape is in the alpha channel.
inline constexpr int icon_size = 32;
const std::array<std::uint8_t, icon_size * icon_size * 4>& default_window_icon();

}  // namespace tolvan::app_config
