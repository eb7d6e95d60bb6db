/*
 * Builds desktop entry files as text, replaces them atomically on disk and runs xdg-mime to make
 * one of them the default for a scheme. The scheme entry and the autostart entry share one text
 * builder and differ in their folder and in the lines appended. Paths are worked out anew at each
 * call from the environment and the app's id, so writing, querying and removing meet at the same
 * file only while both stay unchanged. Registration writes the entry before it runs xdg-mime, so a
 * failed write leaves the default untouched.
 */
#include "platform/desktop_integration.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <fstream>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "platform/linux/desktop_program.hpp"

namespace tolvan::platform {
namespace {

// Only an absolute value counts; an empty or relative one is treated as unset. With HOME=/home/u,
// XDG_DATA_HOME=data still gives /home/u/.local/share.
std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / fallback;
}

// The Exec value that starts `path` (the Desktop Entry rules): the path goes
// bare unless it holds a reserved character, else in double quotes with `"`,
// `` ` ``, `$` and `\` escaped by a backslash; a literal `%` is written `%%`;
// then the value itself is escaped as a string (`\` doubled, control
// characters as `\n`, `\t`, `\r`). Bare when possible, because xdg-open without a
// recognised desktop keeps quotes as part of the program's name. A `%` also
// goes through /usr/bin/env: GIO looks for the program under its name before
// `%%` is read back as `%`, and would refuse the entry.
std::string exec_command(const std::string& path) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty path is quoted too, so that it stays an argument (`""`) instead of vanishing from
    // the command.
    bool needs_quotes = path.empty();
    for (char c : path) needs_quotes = needs_quotes || kReserved.find(c) != std::string_view::npos || c == '\r';
    std::string argument;
    if (needs_quotes) argument += '"';
    for (char c : path) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        if (c == '%') argument += '%';
        argument += c;
    }
    if (needs_quotes) argument += '"';
    std::string value = path.find('%') != std::string::npos ? "/usr/bin/env " : "";
    // The second escaping works on the finished argument, backslashes of the first one included:
    // `/opt/a$b` is `"/opt/a\$b"` by now and leaves as `"/opt/a\\$b"`. The reader undoes the two
    // in the opposite order.
    for (char c : argument) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
    TRY(create_private_dirs(path.parent_path()));
    return write_file_atomically(path, text, FileAccess::KeepExisting, Durability::Content);
}

Result<void> run_program(const std::vector<std::string>& argv) {
    const pid_t pid = TRY(start_desktop_program(argv));
    int status = 0;
    // A signal can interrupt the wait while the child still runs; giving up then would lose its
    // status and leave it unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(error::io("wait for " + argv[0], errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(error::runtime(argv[0] + " failed with status " + std::to_string(WEXITSTATUS(status))));
    return {};
}

// `extra` is joined directly to the Exec value: text starting with a space adds an argument to the
// command, text starting with a newline begins another key. It must not end in a newline, since
// one follows in either case.
std::string desktop_file(const DesktopApp& app, const std::string& extra) {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + app.name +
                       "\nExec=" + exec_command(app.executable.string()) + extra;
    if (app.only_while_present) text += "\nTryExec=" + app.executable.string();
    return text + "\nTerminal=false\n";
}

// make_default_url_scheme_handler passes this same file name to xdg-mime, so the two must change
// together.
std::filesystem::path scheme_entry_path(const DesktopApp& app) {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / "applications" / (app.id + ".desktop");
}

std::filesystem::path autostart_path(const DesktopApp& app) {
    return xdg_dir("XDG_CONFIG_HOME", ".config") / "autostart" / (app.id + ".desktop");
}

// Keeps no on/off flag: the entry's existence is the state, and its content is not read back.
class XdgAutostart final : public Autostart {
public:
    explicit XdgAutostart(DesktopApp app) : m_app(std::move(app)) {}

    Result<bool> is_enabled() override {
        std::error_code ec;
        const bool exists = std::filesystem::is_regular_file(path(), ec);
        // A missing file can set `ec` as well; that means autostart is off, not that the query
        // failed.
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(error::io("stat " + path().string(), ec));
        return exists;
    }
    Result<void> enable() override {
        return write_text(path(), desktop_file(m_app, "\nX-GNOME-Autostart-enabled=true"));
    }
    Result<void> disable() override {
        std::error_code ec;
        // Removing a missing file sets no error, so disabling twice succeeds.
        std::filesystem::remove(path(), ec);
        if (ec) return fail(error::io("remove " + path().string(), ec));
        return {};
    }

private:
    std::filesystem::path path() const { return autostart_path(m_app); }
    DesktopApp m_app;
};

}  // namespace

// The leading ` %u` lands on the Exec line, where the desktop puts the opened link. NoDisplay
// keeps this entry out of the menus.
Result<void> write_url_scheme_entry(const DesktopApp& app, std::string_view scheme) {
    return write_text(scheme_entry_path(app),
                      desktop_file(app, " %u\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\nNoDisplay=true"));
}

Result<void> make_default_url_scheme_handler(const DesktopApp& app, std::string_view scheme) {
    return run_program({"xdg-mime", "default", app.id + ".desktop", "x-scheme-handler/" + std::string(scheme)});
}

Result<void> register_url_scheme(const DesktopApp& app, std::string_view scheme) {
    TRY(write_url_scheme_entry(app, scheme));
    return make_default_url_scheme_handler(app, scheme);
}

// Stops at the first failure, which leaves the autostart entry in place if the scheme's cannot be
// removed. A repeat call is fine, as entries already gone pass. The default set through xdg-mime
// is not undone here.
Result<void> remove_desktop_entries(const DesktopApp& app) {
    for (const auto& path : {scheme_entry_path(app), autostart_path(app)}) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return fail(error::io("remove " + path.string(), ec));
    }
    return {};
}

std::unique_ptr<Autostart> make_autostart(DesktopApp app) { return std::make_unique<XdgAutostart>(std::move(app)); }

}  // namespace tolvan::platform
