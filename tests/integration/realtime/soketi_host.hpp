#pragma once

// soketi, the npm Pusher-protocol server, as the realtime link's real peer:
// installed in tests/soketi by `npm ci` (its uWebSockets.js taken from a
// registry build through npm `overrides`), configured only through its
// documented SOKETI_* variables, run by the machine's Node.js as a child on
// 127.0.0.1 with plain HTTP (a TLS front stands before it). Its cluster
// discovery, which by default says hello to the broadcast address, speaks to
// loopback alone. Stop and start it again to restart it on the same ports.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "support/loopback/free_port.hpp"

extern char** environ;

namespace tolvan::testing {

namespace fs = std::filesystem;

class SoketiHost {
public:
    struct App {
        std::string id = "tolvan";
        std::string key = "tolvan-app-key";
        std::string secret = "tolvan-app-secret";
    };

    // What runs: soketi's version, and the uWebSockets.js build npm put in
    // its place (package name and version) with the Node.js that loads it.
    struct Build {
        std::string soketi;
        std::string uws_package;
        std::string uws_version;
        std::string node;
    };

    SoketiHost(fs::path work, App app) : m_work(std::move(work)), m_app(std::move(app)) {
        fs::create_directories(m_work);
        m_port = free_port(SOCK_STREAM);
        m_metrics_port = free_port(SOCK_STREAM);
        m_cluster_port = free_port(SOCK_DGRAM);
    }
    ~SoketiHost() { stop(SIGKILL); }
    SoketiHost(const SoketiHost&) = delete;
    SoketiHost& operator=(const SoketiHost&) = delete;

    static fs::path package_dir() { return TOLVAN_SOKETI_DIR; }

    // The installed build, or why there is none to run: no Node.js, the
    // package folder not installed, or a uWebSockets.js build without a
    // binary for this Node.js (the registry build then falls back to a
    // JavaScript stand-in, which is not the library soketi is made for).
    static std::optional<Build> installed(std::string& why) {
        const fs::path modules = package_dir() / "node_modules";
        const auto soketi = read_json(modules / "@soketi/soketi/package.json");
        const auto uws = read_json(modules / "uWebSockets.js/package.json");
        if (!soketi || !uws) {
            why = "soketi is not installed in " + package_dir().string() + " (npm ci)";
            return std::nullopt;
        }
        const auto node = node_path();
        if (!node) {
            why = "no node on PATH";
            return std::nullopt;
        }
        // Exit 3 when the package answers with its stand-in: the native
        // library has the compression constants, the stand-in has none.
        const std::string check = "cd '" + package_dir().string() + "' && '" + node->string() +
                                  "' -e \"const u = require('uWebSockets.js'); "
                                  "if (u.DISABLED === undefined) process.exit(3); "
                                  "process.stdout.write(process.version)\" 2>&1";
        std::string version;
        int status = -1;
        if (FILE* pipe = ::popen(check.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) version += buffer;
            status = ::pclose(pipe);
        }
        if (status != 0) {
            why = "uWebSockets.js (" + uws->value("name", "") + " " + uws->value("version", "") +
                  ") did not load its native library in Node.js: " + version;
            return std::nullopt;
        }
        return Build{soketi->value("version", ""), uws->value("name", ""), uws->value("version", ""), version};
    }

    // Starts soketi and waits until it answers; false (with its log in
    // `why`) when it exits or stays silent for 60 s.
    bool start(std::string& why) {
        stop(SIGKILL);
        const auto node = node_path();
        if (!node) {
            why = "no node on PATH";
            return false;
        }
        const std::string server = (package_dir() / "node_modules/@soketi/soketi/bin/server.js").string();
        std::vector<std::string> variables;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 7) != "SOKETI_") variables.emplace_back(*e);
        const std::pair<const char*, std::string> settings[] = {
            {"SOKETI_DEFAULT_APP_ID", m_app.id},
            {"SOKETI_DEFAULT_APP_KEY", m_app.key},
            {"SOKETI_DEFAULT_APP_SECRET", m_app.secret},
            {"SOKETI_HOST", "127.0.0.1"},
            {"SOKETI_PORT", std::to_string(m_port)},
            {"SOKETI_METRICS_HOST", "127.0.0.1"},
            {"SOKETI_METRICS_SERVER_PORT", std::to_string(m_metrics_port)},
            {"SOKETI_CLUSTER_HOST", "127.0.0.1"},
            {"SOKETI_CLUSTER_PORT", std::to_string(m_cluster_port)},
            {"SOKETI_CLUSTER_UNICAST_ADDRESSES", "\"127.0.0.1:" + std::to_string(m_cluster_port) + "\""},
            // A stop signals the clients at once and lets go of the port soon after.
            {"SOKETI_SHUTDOWN_GRACE_PERIOD", "100"},
        };
        for (const auto& [name, value] : settings) variables.push_back(std::string(name) + "=" + value);
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string node_text = node->string();
        const std::string log = (m_work / "soketi.log").string();
        const std::string work = m_work.string();
        const char* argv[] = {node_text.c_str(), server.c_str(), "start", nullptr};

        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A test killed by its time-out leaves no server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            // soketi reads a .env file from its working folder: an empty one.
            if (::chdir(work.c_str()) != 0) ::_exit(127);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || in < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        m_pid = pid;
        for (int k = 0; k < 2400; ++k) {
            if (answers()) return true;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                why = "soketi exited: " + log_text();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        why = "soketi did not answer within 60 s: " + log_text();
        stop(SIGKILL);
        return false;
    }

    // SIGTERM: soketi's own shutdown, which tells every client to reconnect
    // (pusher:error 4200) before it closes; SIGKILL: a crash.
    void stop(int signal = SIGTERM) {
        if (m_pid <= 0) return;
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    int port() const { return m_port; }
    const App& app() const { return m_app; }
    std::string log_text() const {
        std::ifstream in(m_work / "soketi.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Triggers `event` on `channel` through soketi's HTTP API, signed with
    // the app's secret as the backend's server library signs it. The HTTP
    // status, or -1 when nothing answered.
    int trigger(const std::string& event, const std::string& channel, const std::string& data) const {
        const std::string path = "/apps/" + m_app.id + "/events";
        const std::string body = nlohmann::json{{"name", event}, {"channel", channel}, {"data", data}}.dump();
        const std::string query = "auth_key=" + m_app.key + "&auth_timestamp=" + std::to_string(std::time(nullptr)) +
                                  "&auth_version=1.0&body_md5=" + md5_hex(body);
        const std::string signature = hmac_hex(m_app.secret, "POST\n" + path + "\n" + query);
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        auto answer = client.Post(path + "?" + query + "&auth_signature=" + signature, body, "application/json");
        return answer ? answer->status : -1;
    }

private:
    bool answers() const {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(1);
        client.set_read_timeout(1);
        auto answer = client.Get("/ready");
        return answer && answer->status == 200;
    }

    static std::optional<fs::path> node_path() {
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/bin:/bin";
        while (!dirs.empty()) {
            const auto end = dirs.find(':');
            const fs::path candidate = fs::path(dirs.substr(0, end)) / "node";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (end == std::string_view::npos) break;
            dirs.remove_prefix(end + 1);
        }
        return std::nullopt;
    }

    static std::optional<nlohmann::json> read_json(const fs::path& file) {
        std::ifstream in(file);
        if (!in) return std::nullopt;
        auto parsed = nlohmann::json::parse(in, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }

    static std::string hex(const unsigned char* bytes, unsigned int size) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int k = 0; k < size; ++k) {
            out += digits[bytes[k] >> 4];
            out += digits[bytes[k] & 15];
        }
        return out;
    }
    static std::string md5_hex(const std::string& text) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
        return hex(digest, size);
    }
    static std::string hmac_hex(const std::string& secret, const std::string& text) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size);
        return hex(digest, size);
    }

    fs::path m_work;
    App m_app;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_metrics_port = 0;
    int m_cluster_port = 0;
};

}  // namespace tolvan::testing
