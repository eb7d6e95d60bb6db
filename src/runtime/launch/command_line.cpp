/*
 * Builds the argument vector of the JVM from the launch options, the manifest and parts prepared
 * beforehand. native_library_dirs picks the folders that the caller passes back in
 * CommandLineParts, and build_command_line joins everything in one pass. Position carries meaning:
 * what stands before the main class is read by the JVM, what follows it by the game. Defaults that
 * the JVM reads are therefore checked against the JVM arguments and added before the main class,
 * while missing game options are appended at the end.
 */
#include "runtime/launch/command_line.hpp"

#include <algorithm>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/install/path_rules.hpp"
#include "runtime/launch/templates.hpp"

namespace tolvan::runtime::launch {
namespace {

constexpr std::string_view kTarget = "tolvan_launcher_lib::runtime::jvm_classic";

bool any_starts_with(const std::vector<std::string>& args, std::string_view prefix) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

// Matches a whole argument only: "--width" is found as an element of its own, but not inside
// "--width=800".
bool contains(const std::vector<std::string>& args, std::string_view value) {
    return std::find(args.begin(), args.end(), value) != args.end();
}

bool is_dir(const fs::path& p) {
    // The error_code overload makes a missing or unreadable path count as "not a directory"
    // instead of throwing.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// The order of the result is the JVM's search order. `natives` depends on the manifest alone and
// is listed without looking at the disk, whereas the two folders under `binaries` are listed only
// when they exist.
std::vector<fs::path> native_library_dirs(const fs::path& game_dir, const manifest::VersionManifest& manifest) {
    std::vector<fs::path> dirs;
    const bool has_natives = std::any_of(manifest.libraries.begin(), manifest.libraries.end(), [](const auto& lib) {
        return lib.natives && !runtime::install::is_foreign_native(lib.path, lib.natives);
    });
    if (has_natives) dirs.push_back(game_dir / "natives");
    const auto binaries = game_dir / "binaries" / "natives";
    if (is_dir(binaries)) dirs.push_back(binaries);
    const auto host = binaries / runtime::install::host_os_name();
    if (is_dir(host)) dirs.push_back(host);
    return dirs;
}

std::vector<std::string> build_command_line(const LaunchOptions& options, const manifest::VersionManifest& manifest,
                                            const CommandLineParts& parts) {
    const auto& jvm = parts.jvm_args;
    std::vector<std::string> cmd;

    // Launcher properties go before the manifest's JVM arguments; the JVM keeps the last value of
    // a repeated -D property, so a manifest that sets the same one wins.
    if (options.mod_session_file) cmd.push_back("-Dtolvan.mod.session=" + options.mod_session_file->string());
    cmd.push_back("-Dminecraft.home=" + options.game_dir.string());
    if (!options.auth_uuid.empty()) cmd.push_back("-Dtolvan.runtime_id=" + options.auth_uuid);
    if (!options.channel.empty()) cmd.push_back("-Dtolvan.channel=" + options.channel);

    if (!any_starts_with(jvm, "-Djava.io.tmpdir="))
        cmd.push_back("-Djava.io.tmpdir=" + (options.game_dir / "tmp").string());

    for (const char* name :
         {"-Dsun.stdout.encoding", "-Dsun.stderr.encoding", "-Dstdout.encoding", "-Dstderr.encoding"}) {
        const std::string with_value = std::string(name) + "=";
        // A bare "-Dstdout.encoding" counts as set, as does "-Dstdout.encoding=" with any value;
        // each of the four names is tested separately, so setting one does not suppress the
        // others.
        if (contains(jvm, name) || any_starts_with(jvm, with_value)) continue;
        cmd.push_back(with_value + "UTF-8");
    }

    // This tests the manifest's own list, not `jvm`, which also holds platform arguments and can
    // be non-empty when the manifest gives none.
    if (manifest.jvm_args.empty()) {
        cmd.push_back("-Xms" + std::to_string(options.min_ram) + "M");
        cmd.push_back("-Xmx" + std::to_string(options.max_ram) + "M");
    }

    if (!any_starts_with(jvm, "-Djava.library.path=")) {
        // The separator goes in only once something precedes it: folders a and b give "a:b", a
        // alone gives "a".
        std::string value;
        for (const auto& dir : parts.library_dirs) {
            if (!value.empty()) value += ':';
            value += dir.string();
        }
        cmd.push_back("-Djava.library.path=" + value);
    }

    cmd.insert(cmd.end(), jvm.begin(), jvm.end());
    cmd.insert(cmd.end(), parts.classpath.args.begin(), parts.classpath.args.end());
    // The main class must come right after the class path: any option placed after it would reach
    // the game instead of the JVM.
    cmd.push_back(manifest.main_class.value_or(""));
    cmd.insert(cmd.end(), parts.game_args.begin(), parts.game_args.end());

    // The search covers the whole command, so an option already supplied by the manifest is kept
    // with its value and not added twice.
    if (!contains(cmd, "--username") && !options.auth_player_name.empty()) {
        log::warn(kTarget, "manifest game_args missing --username; injecting auth_player_name=" +
                               log::escape_control(options.auth_player_name));
        cmd.push_back("--username");
        cmd.push_back(options.auth_player_name);
    }
    if (!contains(cmd, "--session") && !options.auth_session_token.empty()) {
        // The token is secret, so the warning names the field and never its value, unlike the
        // player name above.
        log::warn(kTarget, "manifest game_args missing --session; injecting auth_session_token (MC <=1.6.4 compat)");
        cmd.push_back("--session");
        cmd.push_back(options.auth_session_token);
    }
    if (!contains(cmd, "--width") && options.width != 0) {
        cmd.push_back("--width");
        cmd.push_back(std::to_string(options.width));
    }
    if (!contains(cmd, "--height") && options.height != 0) {
        cmd.push_back("--height");
        cmd.push_back(std::to_string(options.height));
    }
    // A host made only of blanks counts as none, and the port is then ignored too, since it is
    // read only inside this branch.
    if (options.join_server_host && !trim_ascii(*options.join_server_host).empty()) {
        if (has_server_arg(cmd)) {
            log::info(kTarget, "auto-join: manifest game_args fournit déjà --server, skip injection");
        } else {
            const std::string host(trim_ascii(*options.join_server_host));
            const std::string port = options.join_server_port ? std::to_string(*options.join_server_port) : "";
            log::info(kTarget, "auto-join: injection --server/--port",
                      {{"host", log::escape_control(host)}, {"port", port}});
            cmd.push_back("--server");
            cmd.push_back(host);
            if (options.join_server_port) {
                cmd.push_back("--port");
                cmd.push_back(port);
            }
        }
    }
    const std::string assets = (options.game_dir / "assets").string();
    // Covers a missing option, an option standing last without its value, and a value that
    // differs. `at` is not used after a push_back, which may move the elements.
    auto at = std::find(cmd.begin(), cmd.end(), "--assetsDir");
    if (at == cmd.end()) {
        cmd.push_back("--assetsDir");
        cmd.push_back(assets);
    } else if (std::next(at) == cmd.end()) {
        cmd.push_back(assets);
    } else if (*std::next(at) != assets) {
        log::warn(kTarget,
                  "manifest --assetsDir differs from <game_dir>/assets — forcing correct value (cosmetics fix)",
                  {{"manifest_value", log::escape_control(*std::next(at))}, {"forced", assets}});
        *std::next(at) = assets;
    }
    return cmd;
}

}  // namespace tolvan::runtime::launch
