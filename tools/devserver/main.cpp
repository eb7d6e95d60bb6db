// tolvan-devserver <data-dir> [--port N] [--browser-port N] [--launcher-release DIR]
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

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "delayed_work.hpp"
#include "routes.hpp"

namespace {

int usage() {
    std::cerr << "usage: tolvan-devserver <data-dir> [--port N] [--browser-port N] [--launcher-release DIR]\n"
                 "         [--extra-files N] [--extra-file-bytes B] [--file-rate BYTES_PER_S]\n";
    return 2;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    const auto temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!(out << text)) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvan;
    if (argc < 2) return usage();
    std::filesystem::path data_dir = argv[1];
    int port = 0, browser_port = 0;
    std::filesystem::path launcher_release;
    std::size_t extra_files = 0, extra_file_bytes = 4096;
    std::uint64_t file_rate = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--port" || arg == "--browser-port") && i + 1 < argc) {
            (arg == "--port" ? port : browser_port) = std::atoi(argv[++i]);
        } else if (arg == "--launcher-release" && i + 1 < argc) {
            launcher_release = argv[++i];
        } else if (arg == "--extra-files" && i + 1 < argc) {
            extra_files = std::stoul(argv[++i]);
        } else if (arg == "--extra-file-bytes" && i + 1 < argc) {
            extra_file_bytes = std::stoul(argv[++i]);
        } else if (arg == "--file-rate" && i + 1 < argc) {
            file_rate = std::stoull(argv[++i]);
        } else {
            return usage();
        }
    }
    std::error_code ec;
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
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The API's socket is bound before its routes are mounted (the demo
    // builds' pack links carry its port) and kept: a port found free and
    // released could be taken by another program before the server binds it.
    fake::FakeBackend api({.chain = &test_pki::trusted(), .threads = 32, .port = port});
    if (!api.bind()) {
        std::cerr << "tolvan-devserver: cannot listen for the API\n";
        return 1;
    }
    port = api.port();
    httplib::Server browser;
    devserver::DevServer server{api, browser, data_dir, port};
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
    const int bound = browser_port > 0 ? (browser.bind_to_port("127.0.0.1", browser_port) ? browser_port : -1)
                                       : browser.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::cerr << "tolvan-devserver: cannot listen for the browser pages\n";
        return 1;
    }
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
    if (!write_file(data_dir / "ca.pem", test_pki::trusted().root.cert_pem) ||
        !write_file(data_dir / "devserver.json", ready.dump(2))) {
        std::cerr << "tolvan-devserver: cannot write into " << data_dir << "\n";
        return 1;
    }
    std::cout << ready.dump() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    devserver::stop_delayed_work();
    browser.stop();
    browser_thread.join();
    api.stop();
    return 0;
}
