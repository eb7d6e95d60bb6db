#pragma once

// An in-process stand-in for the maker's backend: an HTTPS (or plain HTTP)
// server on 127.0.0.1, port chosen by the system, presenting the test PKI's
// chain. It logs every request, answers scripted replies per path and per
// request number, stamps a `Date` header that tests can shift, and serves the
// OAuth token endpoints (see oauth_server.hpp), the game sessions (see
// session_routes.hpp), GET/HEAD "/" and GET /api/v1/me.
// Every route under /api/v1/me answers 401 without a valid bearer, as the real
// backend does (routes mounted later included); scripted replies still win.
//
// Typical use:
//   fake::FakeBackend backend;                      // trusted test chain
//   backend.server().Get("/files/(.*)", handler);   // extra routes, before start()
//   backend.start();
//   auto client = net::make_curl_client(backend.client_config(), clock);
//   client->send({.url = backend.url("/api/v1/me")});
//   backend.script("GET", "/api/v1/me", {.status = 503, .headers = {{"Retry-After", "5"}}});
//   backend.script_nth("GET", "/api/v1/me", 2, {.status = 200, .body = "{}"});
//   backend.unauthorized_once("GET", "/api/v1/me");   // the next one answers 401 invalid_token
//   EXPECT_EQ(backend.count("GET", "/api/v1/me"), 2u);
//
// Named hosts (api.tolvan.test, dl.tolvan.test, java.tolvan.test) reach the
// server through `resolve()` entries (CURLOPT_RESOLVE), so pinning runs on
// loopback. Handlers run on the server's threads; every public method is
// thread-safe. The destructor stops the server.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "net/http_client.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::fake {

class OAuthServer;
class SessionRoutes;

// A scripted reply.
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Real-time pause before the reply is sent (keep it short; scale the
    // client's clock instead of waiting for long deadlines).
    std::chrono::milliseconds delay{0};
    // Declares the whole body's length but closes the connection after this
    // many body bytes: a connection cut mid-body.
    std::optional<std::size_t> cut_after;
    // Runs on the server thread before the reply is sent (tests block here to
    // hold a request in flight).
    std::function<void()> before;
};

struct LoggedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without "?"
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int number = 0;       // 1-based count of requests to this method and path
    int remote_port = 0;  // the client's port: equal ports mean one reused connection
    // Case-insensitive lookup; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

class FakeBackend {
public:
    struct Options {
        // Chain presented over TLS; nullptr serves plain HTTP.
        const test_pki::Chain* chain = &test_pki::trusted();
        // Certificates (PEM) sent after the chain, as an interceptor may add them.
        std::vector<std::string> extra_sent_pem;
        // Server worker threads (concurrent requests in flight).
        int threads = 32;
        // Port on 127.0.0.1; 0 lets the system choose (tests always use 0).
        int port = 0;
        // How the server ends the connections it keeps open. Announced: it
        // closes one after two idle seconds, or says "Connection: close" in
        // its fifth answer. The others close without a word, with a TLS
        // close_notify, as servers and balancers do: AfterEachAnswer a moment
        // (5 ms) after each answer has gone out; WhenIdle once a connection has been idle for
        // one second (a real-time second: the server's own clock).
        enum class Closing { Announced, AfterEachAnswer, WhenIdle };
        Closing closing = Closing::Announced;
    };

    FakeBackend();
    explicit FakeBackend(Options options);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // The underlying server: mount extra routes before start().
    httplib::Server& server() { return *m_server; }
    OAuthServer& oauth() { return *m_oauth; }
    // Game sessions and what they received (heartbeats, invalidation).
    SessionRoutes& sessions() { return *m_sessions; }

    // Binds 127.0.0.1 (the port of the options, else one the system
    // chooses) without serving yet: port() is known before the routes that
    // carry it are mounted, and no other program can take it meanwhile.
    // Returns false when binding fails. Idempotent.
    bool bind();
    // Binds if not yet bound and serves on a background thread. Returns false
    // when binding fails. Idempotent.
    bool start();
    void stop();

    int port() const { return m_port; }
    bool tls() const { return m_options.chain != nullptr; }
    // "https://api.tolvan.test:<port>" + path (scheme follows tls()).
    std::string url(std::string_view path = "", std::string_view host = test_pki::kApiHost) const;
    // "https://127.0.0.1:<port>" + path.
    std::string ip_url(std::string_view path = "") const;
    // CURLOPT_RESOLVE entries mapping every test host name to 127.0.0.1:<port>.
    std::vector<std::string> resolve() const;
    // A client configuration that trusts the test root, pins api/dl to the
    // trusted leaf's and intermediate's keys and resolves the test hosts here.
    net::ClientConfig client_config() const;

    // Scripted replies (exact path match, query ignored). script_nth wins
    // over script for its request number.
    void script(std::string method, std::string path, Answer answer);
    void script_nth(std::string method, std::string path, int number, Answer answer);
    // The next request to (method, path) gets `answer` in place of its route
    // (or of its script); later ones are answered as before. Queued: calling
    // twice scripts the next two requests.
    void script_once(std::string method, std::string path, Answer answer);
    // One 401 {"error":"invalid_token"} on the next request to (method, path),
    // whatever its token: what the real backend answers for an access token
    // it stopped accepting early (revoked, rotated keys).
    void unauthorized_once(std::string method, std::string path);
    void clear_scripts();

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_log();

    // The `Date` header: real UTC now shifted by the offset, or a raw text.
    void set_date_offset(std::chrono::seconds offset);
    void set_date_header(std::optional<std::string> raw);
    // Omits the Date header entirely.
    void set_send_date(bool send);

    // The value the server stamps as `Date` right now (empty when omitted).
    std::string date_header_value() const;

    // Download tokens, the bearer of build files: handed out by the latest
    // record and by renewal, each good until its expiry (server time).
    struct DownloadToken {
        std::string token;
        std::chrono::system_clock::time_point expires;
    };
    DownloadToken issue_download_token(std::chrono::seconds ttl = std::chrono::hours(1));
    // Accepts a fixed token (a test's published "dl-token-1").
    void accept_download_token(std::string token, std::chrono::system_clock::time_point expires =
                                                      std::chrono::system_clock::time_point::max());
    bool download_token_valid(std::string_view token) const;
    // The check of every build-file route: true, or false after answering 401.
    bool require_download_token(const httplib::Request& request, httplib::Response& response) const;
    // require_download_token as a route guard (ManifestRouteOptions::authorize_files).
    std::function<bool(const httplib::Request&, httplib::Response&)> download_token_guard() const;

private:
    using HandlerResponse = httplib::Server::HandlerResponse;
    HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
    void post_route(const httplib::Request& req, httplib::Response& res);
    void answer_scripted(const httplib::Request& req, httplib::Response& res);
    void apply(const Answer& answer, httplib::Response& res);

    Options m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::unique_ptr<OAuthServer> m_oauth;
    std::unique_ptr<SessionRoutes> m_sessions;
    std::thread m_thread;
    int m_port = 0;
    bool m_bound = false;
    bool m_started = false;

    mutable std::mutex m_mutex;
    std::vector<LoggedRequest> m_log;
    std::map<std::string, int> m_counts;
    std::map<std::string, Answer> m_scripts;
    std::map<std::pair<std::string, int>, Answer> m_nth_scripts;
    std::map<std::string, std::deque<Answer>> m_once_scripts;
    // Requests in flight: where their log entry is, and their scripted reply.
    std::map<const httplib::Request*, std::size_t> m_in_flight;
    std::map<const httplib::Request*, Answer> m_pending;
    std::chrono::seconds m_date_offset{0};
    std::optional<std::string> m_raw_date;
    bool m_send_date = true;
    std::map<std::string, std::chrono::system_clock::time_point, std::less<>> m_download_tokens;
};

// `bytes` random bytes as lowercase hex (token and code material).
std::string random_hex(std::size_t bytes);

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point time);

// Decodes an application/x-www-form-urlencoded body (later keys do not
// replace earlier ones; the first value wins).
std::map<std::string, std::string> parse_form(std::string_view body);

}  // namespace tolvan::fake
