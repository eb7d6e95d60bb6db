/*
 * Builds one private folder, points HOME and the XDG variables into it and unsets the session's
 * variables. The path is kept in g_root, which also marks the work as done, so a repeated call
 * returns it at once. A child process finds the path in its environment and reuses the folder;
 * g_owned makes sure that only the process that created it deletes it.
 */
#include "hermetic/hermetic_env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

namespace tolvan::testing {
namespace {

namespace fs = std::filesystem;

fs::path g_root;
// True only where mkdtemp ran; a child that inherited the folder leaves it to its parent.
bool g_owned = false;
// Names the folder to the program's own children (a death test re-runs the
// program): they keep it rather than make one each.
constexpr const char* kRootVariable = "TOLVAN_TEST_ENV_ROOT";

// What a desktop session sets and a test must never inherit.
constexpr const char* kSessionVariables[] = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE",
    "XDG_SESSION_DESKTOP",
    "DESKTOP_SESSION",
    "GNOME_KEYRING_CONTROL",
    "SSH_AUTH_SOCK",
    "XAUTHORITY",
    "BROWSER",
};

}  // namespace

fs::path make_environment_hermetic() {
    if (!g_root.empty()) return g_root;
    std::error_code ec;
    // With an error code, is_directory answers false for a path that is gone, so a stale variable
    // leads to a new folder instead of an exception.
    if (const char* inherited = std::getenv(kRootVariable); inherited && fs::is_directory(inherited, ec)) {
        g_root = inherited;
    } else {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string.
        std::string name = (fs::temp_directory_path() / "tolvan-test-env-XXXXXX").string();
        if (!::mkdtemp(name.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_root = name;
        g_owned = true;
        ::setenv(kRootVariable, g_root.c_str(), 1);
    }
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_RUNTIME_DIR", "run"},
    };
    for (const auto& [variable, sub] : folders) {
        const fs::path folder = g_root / sub;
        fs::create_directories(folder);
        // Replaces the mode with 0700, which the XDG specification requires of XDG_RUNTIME_DIR.
        fs::permissions(folder, fs::perms::owner_all);
        ::setenv(variable, folder.c_str(), 1);
    }
    for (const char* variable : kSessionVariables) ::unsetenv(variable);
    return g_root;
}

void remove_hermetic_environment() {
    if (g_root.empty()) return;
    std::error_code ec;
    if (g_owned) fs::remove_all(g_root, ec);
    g_root.clear();
}

}  // namespace tolvan::testing
