// tolvan-devserver <data-dir> [options] (--help lists them)
//
// Serves the demo backend until SIGINT or SIGTERM. When ready it writes
// <data-dir>/ca.pem (the demo root to trust) and <data-dir>/devserver.json,
// and prints the same JSON as one line on standard output:
//   {"api":"https://api.tolvan.test:P","download":"https://dl.tolvan.test:P",
//    "browser":"http://127.0.0.1:Q","authorize_url":"http://127.0.0.1:Q/oauth/authorize","resolve":["api.tolvan.test:P:127.0.0.1",...],
//    "ca_file":"<data-dir>/ca.pem","pins":{"api.tolvan.test":[...],...}}
// --launcher-release DIR offers the signed launcher package of DIR (made by
// scripts/package.sh) to launchers of an older version.

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "delayed_work.hpp"
#include "routes.hpp"

namespace {

// Hands the status back unchanged so that a caller can print the help and leave main in one
// statement: 0 on standard output when help was asked for, 2 on standard error for a bad command
// line.
int usage(std::ostream& out, int status) {
    out << "usage: tolvan-devserver <data-dir> [options]\n"
           "\n"
           "Serves the demo backend on loopback until SIGINT or SIGTERM. When ready it\n"
           "writes <data-dir>/ca.pem and <data-dir>/devserver.json and prints the same\n"
           "JSON as one line on standard output. <data-dir> is created if missing; a\n"
           "folder whose name starts with \"-\" is named as ./-name.\n"
           "\n"
           "options:\n"
           "  --port N                the API's port (default: any free port)\n"
           "  --browser-port N        the sign-in pages' port (default: any free port)\n"
           "  --launcher-release DIR  offer the signed launcher package of DIR\n"
           "  --extra-files N         add N files to each demo build (served without a pack)\n"
           "  --extra-file-bytes B    the size of each added file (default 4096)\n"
           "  --file-rate BYTES_PER_S pace the build files' downloads (default: no pace)\n"
           "  -h, --help              show this text\n";
    return status;
}

int refuse(const std::string& why) {
    std::cerr << "tolvan-devserver: " << why << "\n";
    return usage(std::cerr, 2);
}

// A whole decimal number that fits `T`, nothing else.
template <typename T>
bool parse_number(std::string_view text, T& out) {
    // from_chars skips no spaces and takes no plus sign, and it takes a minus only for signed
    // types. "80a" stops before the end of the text and is refused by the end test; a number too
    // big for T comes back with an error code.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Writes beside the target and renames over it, so a program polling for the file finds the old
// text or the whole new one, not a half-written file.
bool write_file(const std::filesystem::path& path, const std::string& text) {
    const auto temp = path.string() + ".tmp";
    {
        // The inner block closes the stream, which flushes the text, before the rename gives the
        // file its final name.
        std::ofstream out(temp, std::ios::trunc);
        if (!(out << text)) return false;
    }
    // With an error code a failed rename becomes a false result; the other overload would throw.
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvan;
    // Help wins wherever it stands, even in the place of an option's value, so this scan runs
    // before any other check and before anything is created on disk.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return usage(std::cout, 0);
    if (argc < 2) return usage(std::cerr, 2);
    // An option given first is not a data folder: "--port 0" would write ./--port/.
    if (argv[1][0] == '-') return refuse(std::string("a data folder comes first, not ") + argv[1]);
    std::filesystem::path data_dir = argv[1];
    // Zero asks for any free port. The real API port replaces it after the bind, while the
    // browser's ends up in `bound`.
    int port = 0, browser_port = 0;
    std::filesystem::path launcher_release;
    std::size_t extra_files = 0, extra_file_bytes = 4096;
    std::uint64_t file_rate = 0;
    // Options come in pairs: the body takes the value with its own ++i, and the loop's step moves
    // on to the next name. When an option is repeated the last one counts.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checking the name first reports an unknown last word as unknown, not as lacking a value.
        // It also lets the final else below stand for --file-rate, so a new option must be added
        // both here and in that chain.
        const bool known = arg == "--port" || arg == "--browser-port" || arg == "--launcher-release" ||
                           arg == "--extra-files" || arg == "--extra-file-bytes" || arg == "--file-rate";
        if (!known) return refuse("unknown option " + arg);
        if (i + 1 >= argc) return refuse(arg + " needs a value");
        const std::string value = argv[++i];
        bool read = true;
        if (arg == "--port" || arg == "--browser-port") {
            int& target = arg == "--port" ? port : browser_port;
            // 65536 fits an int and parses, so the range needs its own test.
            read = parse_number(value, target) && target >= 0 && target <= 65535;
        } else if (arg == "--launcher-release") {
            launcher_release = value;
        } else if (arg == "--extra-files") {
            read = parse_number(value, extra_files);
        } else if (arg == "--extra-file-bytes") {
            read = parse_number(value, extra_file_bytes);
        } else {
            read = parse_number(value, file_rate);
        }
        if (!read) return refuse("bad value for " + arg + ": " + value);
    }
    std::error_code ec;
    // A folder that already exists is not an error here, and missing parents are created too.
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        std::cerr << "tolvan-devserver: cannot create " << data_dir << ": " << ec.message() << "\n";
        return 1;
    }

    // Block the stop signals before any server thread starts, so they all
    // reach the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A new thread inherits the mask of the thread that starts it, so blocking here covers the
    // servers' threads as well.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The API's socket is bound before its routes are mounted (the demo
    // builds' pack links carry its port) and kept: a port found free and
    // released could be taken by another program before the server binds it.
    fake::FakeBackend api({.chain = &test_pki::trusted(), .threads = 32, .port = port});
    if (!api.bind()) {
        std::cerr << "tolvan-devserver: cannot listen for the API\n";
        return 1;
    }
    // With port 0 the system has picked a number by now. It must be read before DevServer is
    // built, since the release and manifest routes build their links from server.api_port.
    port = api.port();
    httplib::Server browser;
    devserver::DevServer server{api, browser, data_dir, port};
    // These settings must be in place before the mounts below, which read them while they run; a
    // later change would not reach routes already mounted.
    server.launcher_release = launcher_release;
    server.extra_files = extra_files;
    server.extra_file_bytes = extra_file_bytes;
    server.file_bytes_per_second = file_rate;
    devserver::mount_auth(server);
    devserver::mount_realtime(server);
    devserver::mount_manifests(server);
    devserver::mount_java(server);
    devserver::mount_licence(server);
    devserver::mount_play(server);
    devserver::mount_controls(server);
    devserver::mount_launcher_channels(server);
    devserver::mount_skins(server);
    devserver::mount_chat(server);
    devserver::mount_media(server);
    devserver::mount_invites(server);
    devserver::mount_friends(server);
    // A release folder that was asked for but cannot be used throws from the mount. It stops the
    // program here, before either server runs or a ready file is written.
    try {
        devserver::mount_launcher_release(server);
    } catch (const std::exception& e) {
        std::cerr << "tolvan-devserver: " << e.what() << "\n";
        return 1;
    }
    devserver::mount_social(server);

    if (!api.start()) {
        std::cerr << "tolvan-devserver: cannot listen for the API\n";
        return 1;
    }
    // bind_to_port answers yes or no while bind_to_any_port answers a port or -1, so both are
    // brought to one number. A requested 8080 gives 8080 when it is bound and -1 when it is taken.
    const int bound = browser_port > 0 ? (browser.bind_to_port("127.0.0.1", browser_port) ? browser_port : -1)
                                       : browser.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::cerr << "tolvan-devserver: cannot listen for the browser pages\n";
        return 1;
    }
    // listen_after_bind blocks until browser.stop(), so it needs a thread of its own. The port is
    // already bound and can be announced below.
    std::thread browser_thread([&] { browser.listen_after_bind(); });
    devserver::announce_java(server);

    const auto config = api.client_config();
    nlohmann::ordered_json ready;
    ready["api"] = api.url("");
    ready["download"] = api.url("", test_pki::kDownloadHost);
    ready["browser"] = "http://127.0.0.1:" + std::to_string(bound);
    ready["authorize_url"] = "http://127.0.0.1:" + std::to_string(bound) + "/oauth/authorize";
    ready["resolve"] = api.resolve();
    ready["ca_file"] = (data_dir / "ca.pem").string();
    nlohmann::ordered_json pins = nlohmann::ordered_json::object();
    for (const auto& host : config.pins) pins[host.host] = host.spki_sha256_base64;
    ready["pins"] = pins;
    // The certificate is written first, so on a fresh folder devserver.json appears only when the
    // ca_file it names is there to read.
    if (!write_file(data_dir / "ca.pem", test_pki::trusted().root.cert_pem) ||
        !write_file(data_dir / "devserver.json", ready.dump(2))) {
        std::cerr << "tolvan-devserver: cannot write into " << data_dir << "\n";
        return 1;
    }
    // endl flushes: on a pipe the line would otherwise stay in the buffer, and a parent program
    // waiting for it would hang.
    std::cout << ready.dump() << std::endl;

    int received = 0;
    // A signal that came during the startup stayed pending because it was blocked, so sigwait
    // returns at once for it.
    sigwait(&stop_signals, &received);
    // Delayed work ends first, while both servers still exist. browser.stop() then makes
    // listen_after_bind return, without which the join would wait forever, and the join must
    // finish before `browser` is destroyed.
    devserver::stop_delayed_work();
    browser.stop();
    browser_thread.join();
    api.stop();
    return 0;
}
