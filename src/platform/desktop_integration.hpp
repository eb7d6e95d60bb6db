#pragma once

// The launcher's entries in the desktop: the URL scheme handler (a .desktop
// file with MimeType=x-scheme-handler/<scheme>, made the default with
// xdg-mime) and the login autostart entry (~/.config/autostart).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvan::platform {

struct DesktopApp {
    std::string id;    // "app.tolvan.launcher"
    std::string name;  // "Tolvan Launcher"
    std::filesystem::path executable;
    // The entries name `executable` as their TryExec too: the desktop hides
    // them, and opens no link with them, once it is gone (a package removed).
    bool only_while_present = false;
};

// Writes $XDG_DATA_HOME/applications/<id>.desktop handling `scheme` links and
// makes it the default handler of the scheme (xdg-mime, run without a shell).
[[nodiscard]] Result<void> register_url_scheme(const DesktopApp& app, std::string_view scheme);
// The two halves of register_url_scheme: writing the entry is a file write;
// making it the default runs xdg-mime (a shell script and its helpers) and
// waits for it, which takes tens of milliseconds.
[[nodiscard]] Result<void> write_url_scheme_entry(const DesktopApp& app, std::string_view scheme);
[[nodiscard]] Result<void> make_default_url_scheme_handler(const DesktopApp& app, std::string_view scheme);

// Removes the entries this program wrote (the scheme handler's and the
// autostart one); a missing one is nothing to remove.
[[nodiscard]] Result<void> remove_desktop_entries(const DesktopApp& app);

class Autostart {
public:
    virtual ~Autostart() = default;
    [[nodiscard]] virtual Result<bool> is_enabled() = 0;
    [[nodiscard]] virtual Result<void> enable() = 0;
    [[nodiscard]] virtual Result<void> disable() = 0;
};

// $XDG_CONFIG_HOME/autostart/<id>.desktop starting the executable without arguments.
std::unique_ptr<Autostart> make_autostart(DesktopApp app);

}  // namespace tolvan::platform
