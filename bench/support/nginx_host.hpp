#pragma once

// A lean file host for the benchmarks: Debian's nginx serving a folder over
// HTTPS on 127.0.0.1 with the test PKI's certificate (sendfile, TCP_NODELAY,
// keep-alive, no access log), refusing requests without the bearer token as
// the real download host does. Its speed is the machine's, not a fake's.
// The same nginx also stands as a TLS front before a local websocket server.
// Started in the foreground as a child and ended with the object.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_read.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "support/loopback/free_port.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::bench {

namespace fs = std::filesystem;

// GETs one whole body from the host with the bearer token (no overall
// deadline, a 60 s stall limit, any size) into `sink`; a status other than
// 200 is a failure. Without a sink the body is discarded.
inline Result<void> fetch_from_host(net::HttpClient& http, std::string url, std::string_view token,
                                    net::BodySink sink = {}) {
    net::Request request;
    request.url = std::move(url);
    request.timeout = std::chrono::milliseconds(0);
    request.stall_timeout = std::chrono::seconds(60);
    request.max_body = UINT64_MAX;
    request.target = TransportTarget::DownloadServer;
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    if (!sink.on_head) sink.on_head = [](std::uint16_t, const net::Headers&) -> Result<void> { return {}; };
    if (!sink.on_data) sink.on_data = [](std::string_view) -> Result<void> { return {}; };
    auto response = http.send_streaming(request, sink);
    if (!response) return fail(std::move(response.error()));
    if (response->status != 200) return fail(error::network(std::to_string(response->status)));
    return {};
}

// What the host's TLS port offers in ALPN: HTTP/1.1 alone, or HTTP/2 too.
enum class HttpOffer { Http1, Http1AndHttp2 };

// Whether the host keeps an access log, and how it writes it: line by line
// as each request ends, or buffered and flushed half a second later, so that
// a test sees the late lines a loaded machine gives every time.
enum class AccessLog { Off, Immediate, Delayed };

class NginxHost {
public:
    NginxHost(const NginxHost&) = delete;
    NginxHost& operator=(const NginxHost&) = delete;
    NginxHost(NginxHost&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1)), m_port(other.m_port), m_log(std::move(other.m_log)) {}
    ~NginxHost() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    // Serves `root`; `work` holds the configuration, keys and logs. The access
    // log records "<uri> <status> <bytes sent> <protocol>" per request. Nothing
    // when nginx is missing or does not come up.
    // `idle_close`: how long the host keeps an idle connection open (nginx's
    // keepalive_timeout) before closing it.
    static std::optional<NginxHost> start(const fs::path& work, const fs::path& root, const std::string& token,
                                          AccessLog access_log = AccessLog::Off, HttpOffer offer = HttpOffer::Http1,
                                          std::chrono::milliseconds idle_close = std::chrono::seconds(60)) {
        const int port = testing::free_port();
        std::ostringstream conf;
        conf << http_settings(work) << "  keepalive_requests 1000000; keepalive_timeout " << idle_close.count()
             << "ms;\n"
             << (access_log == AccessLog::Off
                     ? std::string("  access_log off;\n")
                     : "  log_format bench '$uri $status $body_bytes_sent $server_protocol';\n  access_log " +
                           (work / "access.log").string() + " bench" +
                           (access_log == AccessLog::Delayed ? " buffer=32k flush=500ms" : "") + ";\n")
             << tls_server(work, port, offer) << "    root " << root.string() << ";\n"
             << "    location / { if ($http_authorization != \"Bearer " << token << "\") { return 401; } }\n"
             << "  }\n"
             << "}\n";
        return launch(work, port, conf.str());
    }

    // A TLS front for a plain-HTTP server on 127.0.0.1:`upstream_port`, as a
    // site puts one before its websocket server: requests and websocket
    // upgrades are passed on, and a connection in either direction that
    // carries nothing for `idle_close` is closed (nginx's proxy_read_timeout
    // and proxy_send_timeout), as balancers close idle links.
    static std::optional<NginxHost> start_front(const fs::path& work, int upstream_port,
                                                std::chrono::milliseconds idle_close) {
        const int port = testing::free_port();
        std::ostringstream conf;
        conf << http_settings(work) << "  access_log off;\n"
             << tls_server(work, port, HttpOffer::Http1) << "    location / {\n"
             << "      proxy_pass http://127.0.0.1:" << upstream_port << ";\n"
             << "      proxy_http_version 1.1;\n"
             << "      proxy_set_header Upgrade $http_upgrade;\n"
             << "      proxy_set_header Connection \"upgrade\";\n"
             << "      proxy_set_header Host $host;\n"
             << "      proxy_read_timeout " << idle_close.count() << "ms;\n"
             << "      proxy_send_timeout " << idle_close.count() << "ms;\n"
             << "    }\n"
             << "  }\n"
             << "}\n";
        return launch(work, port, conf.str());
    }

    // A client of the host: the test root trusted and pinned, the host name resolved to loopback.
    net::ClientConfig client_config() const {
        net::ClientConfig config;
        config.user_agent = "TolvanLauncher/bench";
        config.extra_ca_pem = test_pki::trusted().root.cert_pem;
        config.pins = {{std::string(test_pki::kDownloadHost),
                        {test_pki::trusted().leaf.spki_pin, test_pki::trusted().intermediate.spki_pin}}};
        config.resolve = {std::string(test_pki::kDownloadHost) + ":" + std::to_string(m_port) + ":127.0.0.1"};
        return config;
    }
    std::string url(const std::string& path) const {
        return "https://" + std::string(test_pki::kDownloadHost) + ":" + std::to_string(m_port) + path;
    }
    const fs::path& access_log() const { return m_log; }

    // The access log's complete lines once it holds at least `count` of them,
    // or what it holds when `limit` passes first. nginx writes a request's
    // line after the response has gone out, so a client that has its body
    // may read the log before the line is there: this waits for the file to
    // change rather than reading it once.
    std::vector<std::string> wait_for_access_log(std::size_t count, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // Watched before the first read, so a line written between the
        // read and the wait still wakes the wait.
        if (fd >= 0) ::inotify_add_watch(fd, m_log.c_str(), IN_MODIFY);
        std::vector<std::string> lines;
        for (;;) {
            lines = complete_lines(m_log);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (lines.size() >= count || left.count() <= 0 || fd < 0) break;
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) > 0) {
                char events[4096];
                while (::read(fd, events, sizeof events) > 0) {}
            }
        }
        if (fd >= 0) ::close(fd);
        return lines;
    }

    int port() const { return m_port; }

private:
    NginxHost(pid_t pid, int port, fs::path log) : m_pid(pid), m_port(port), m_log(std::move(log)) {}

    // The settings both kinds of host share, up to the open http block.
    static std::string http_settings(const fs::path& work) {
        fs::create_directories(work / "temp");
        std::string out;
        if (::geteuid() == 0) out += "user root;\n";
        out +=
            "worker_processes 4;\n"
            "daemon off;\n"
            "pid " +
            (work / "nginx.pid").string() +
            ";\n"
            "error_log " +
            (work / "error.log").string() +
            " error;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  default_type application/octet-stream;\n"
            "  sendfile on; tcp_nodelay on; tcp_nopush off;\n"
            "  ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:bench:1m;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            out += std::string("  ") + kind + "_temp_path " + (work / "temp").string() + ";\n";
        return out;
    }

    // The open server block on 127.0.0.1:`port` with the test PKI's chain.
    static std::string tls_server(const fs::path& work, int port, HttpOffer offer) {
        const auto& chain = test_pki::trusted();
        std::ofstream(work / "cert.pem") << chain.presented_pem();
        std::ofstream(work / "key.pem") << chain.leaf.key_pem;
        return "  server {\n"
               "    listen 127.0.0.1:" +
               std::to_string(port) + (offer == HttpOffer::Http1AndHttp2 ? " ssl http2;\n" : " ssl;\n") +
               "    server_name " + std::string(test_pki::kDownloadHost) +
               ";\n"
               "    ssl_certificate " +
               (work / "cert.pem").string() +
               ";\n"
               "    ssl_certificate_key " +
               (work / "key.pem").string() + ";\n";
    }

    // Starts nginx on `conf`, written in `work`; nothing when it is missing
    // or does not come up.
    static std::optional<NginxHost> launch(const fs::path& work, int port, const std::string& conf) {
        const char* binary = "/usr/sbin/nginx";
        if (::access(binary, X_OK) != 0) return std::nullopt;
        std::ofstream(work / "nginx.conf") << conf;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A session of its own: where the scheduler shares the processor
            // by session, the host's work no longer counts against the
            // launcher's share, as a remote host's would not.
            ::setsid();
            // A bench killed by a time-out leaves no server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
            if (::getppid() != parent) ::_exit(127);
            const std::string conf_path = (work / "nginx.conf").string();
            const std::string prefix = work.string() + "/";
            ::execl(binary, binary, "-p", prefix.c_str(), "-c", conf_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        NginxHost host(pid, port, work / "access.log");
        for (int k = 0; k < 200; ++k) {
            if (accepts(port)) return host;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                host.m_pid = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return std::nullopt;
    }

    // A line still being written (no newline yet) is left for the next read.
    static std::vector<std::string> complete_lines(const fs::path& file) {
        const auto text = read_whole_file(file, std::uint64_t{1} << 30, Links::Refuse);
        if (!text) return {};
        auto pieces = split_lines(*text);
        pieces.pop_back();
        return {pieces.begin(), pieces.end()};
    }
    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    pid_t m_pid = -1;
    int m_port = 0;
    fs::path m_log;
};

}  // namespace tolvan::bench
