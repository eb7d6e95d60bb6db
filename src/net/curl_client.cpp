#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/public_address.hpp"
#include "net/tls_pinning.hpp"

namespace tolvan::net {
namespace {

constexpr std::string_view kLogTarget = "tolvan_launcher_lib::net";

// What the TLS verify callback learnt about the handshake running on this
// thread. Each request runs its handshakes on the calling thread, so the
// failure travels with the request that caused it.
struct HandshakeNotes {
    std::string pin_failure;
    int x509_error = X509_V_OK;
};
thread_local HandshakeNotes t_handshake;

bool is_unknown_issuer(int x509_error) {
    switch (x509_error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return true;
        default: return false;
    }
}

std::optional<std::errc> errc_of(long os_errno) {
    if (os_errno == 0) return std::nullopt;
    return static_cast<std::errc>(os_errno);
}

// One reusable transfer: a multi handle with its easy handle. The multi
// handle owns the connection cache, so a handle taken again from the pool
// reuses its live connections. (libcurl's shared connection cache is not safe
// across threads in this version; DNS and TLS sessions are shared instead.)
// The sockets curl asks to be watched for one multi handle, and the event
// a cancel writes to wake the wait on them.
struct SocketWatch {
    std::vector<pollfd> sockets;
    std::vector<pollfd> poll_set;
    int wake = -1;
    // No transfer has run on the handle yet.
    bool unused = true;
    // curl's error text for the handle's transfers: it lives as long as the
    // handle, which keeps pointing at it from one transfer to the next.
    std::array<char, CURL_ERROR_SIZE> errors{};
};

struct TransferHandle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    SocketWatch* watch = nullptr;
};

// The CURLOPT_RESOLVE entry that pins a request's host to its checked
// addresses; none when the URL names an address itself (nothing is looked up
// then) or cannot be read (curl then fails the request on its own).
std::optional<std::string> pinned_resolve_entry(const Request& request) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::string> entry;
    if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host[0] != '[' &&
        !canonical_address(host)) {
        std::string line = std::string(host) + ":" + port + ":";
        for (std::size_t i = 0; i < request.connect_only.size(); ++i) {
            const std::string& address = request.connect_only[i];
            if (i > 0) line += ',';
            line += address.find(':') == std::string::npos ? address : "[" + address + "]";
        }
        entry = std::move(line);
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return entry;
}

// Opens a socket only toward one of the request's checked addresses, so that
// neither a proxy nor a lookup of curl's own can lead the connection elsewhere.
curl_socket_t open_checked_socket(void* data, curlsocktype, curl_sockaddr* address) {
    const auto* request = static_cast<const Request*>(data);
    char text[INET6_ADDRSTRLEN] = {};
    bool named = false;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &address->addr, sizeof in);
        named = ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr;
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address->addr, sizeof in6);
        named = ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr;
    }
    if (!named) return CURL_SOCKET_BAD;
    for (const auto& allowed : request->connect_only)
        if (canonical_address(allowed) == std::string_view(text))
            return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return CURL_SOCKET_BAD;
}

// Whether OpenSSL holds bytes of the connection that curl has not taken.
bool holds_unread_records(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return false;
    return SSL_has_pending(static_cast<SSL*>(info->internals)) == 1;
}

class CurlClient;

struct Transfer {
    const Request* request = nullptr;
    CURL* easy = nullptr;
    BodySink* sink = nullptr;
    Clock* clock = nullptr;
    std::stop_token stop;
    Response response;
    Clock::Instant start{};
    Clock::Instant last_activity{};
    // The speed floor's current window: when it began, and the body bytes
    // received by then.
    Clock::Instant window_start{};
    std::uint64_t window_received = 0;
    bool head_done = false;
    bool head_delivered = false;
    std::uint16_t current_status = 0;
    Headers current_headers;
    enum class Abort { None, Timeout, Head, Stall, Slow, Cancel, Sink, TooLarge };
    Abort abort = Abort::None;
    std::optional<LauncherError> sink_error;
    std::uint64_t received = 0;
    // Head and body bytes handed over so far.
    std::uint64_t seen = 0;
    // The write callback handed a piece back paused (see `pause_before`);
    // while `resuming`, curl hands it over again and it is taken.
    bool paused = false;
    bool resuming = false;

    // After each piece of an HTTP/1 body curl looks at the socket (a poll)
    // unless the TLS record it read from has bytes left. A piece followed by
    // records read ahead, or by more of a body of known length, is handed
    // back paused instead: the transfer loop resumes it at once and lets
    // curl read on from the TLS buffer, or waits on the socket itself.
    bool pause_before(std::size_t len) {
        if (resuming || len == 0) return false;
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
        if (holds_unread_records(easy)) return true;
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length >= 0 && received + len < static_cast<std::uint64_t>(length);
    }

    // Checks the deadlines; records the first that passed. True: go on.
    bool check() {
        if (abort != Abort::None) return false;
        if (stop.stop_requested()) {
            abort = Abort::Cancel;
            return false;
        }
        const auto now = clock->now();
        const auto& r = *request;
        if (r.timeout.count() > 0 && now - start >= r.timeout) abort = Abort::Timeout;
        else if (!head_done && r.head_timeout.count() > 0 && now - start >= r.head_timeout) abort = Abort::Head;
        // With a head deadline, the wait for the head is its alone: the stall
        // deadline counts between body bytes only.
        else if (r.stall_timeout.count() > 0 && (head_done || r.head_timeout.count() == 0) &&
                 now - last_activity >= r.stall_timeout)
            abort = Abort::Stall;
        else if (head_done && r.speed_floor.window.count() > 0 && now - window_start >= r.speed_floor.window) {
            if (received - window_received < r.speed_floor.bytes) abort = Abort::Slow;
            window_start = now;
            window_received = received;
        }
        return abort == Abort::None;
    }

    bool deliver_head() {
        if (head_delivered) return true;
        head_delivered = true;
        response.status = current_status;
        // The head is complete: what follows is body (or trailers, which no
        // caller reads), so the headers move rather than copy.
        response.headers = std::move(current_headers);
        current_headers.clear();
        if (sink && sink->on_head) {
            if (auto ok = sink->on_head(response.status, response.headers); !ok) {
                sink_error = std::move(ok.error());
                abort = Abort::Sink;
                return false;
            }
        }
        return true;
    }
};

size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    t->seen += len;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new head (after a redirect or an interim 100) replaces the last.
        // Room for a usual head at once, rather than growing line by line.
        t->current_headers.clear();
        t->current_headers.reserve(16);
        const auto sp = line.find(' ');
        t->current_status = 0;
        if (sp != std::string_view::npos) {
            int status = 0;
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + (line[i] - '0');
            t->current_status = static_cast<std::uint16_t>(status);
        }
        return len;
    }
    const auto trimmed = trim_ascii(line);
    if (trimmed.empty()) {
        if (t->current_status >= 200) {
            t->head_done = true;
            t->last_activity = t->clock->now();
            t->window_start = t->last_activity;
            t->window_received = t->received;
        }
        return len;
    }
    const auto colon = trimmed.find(':');
    if (colon != std::string_view::npos)
        t->current_headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                                        std::string(trim_ascii(trimmed.substr(colon + 1))));
    return t->check() ? len : 0;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    if (t->pause_before(len)) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->deliver_head()) return 0;
    t->seen += len;
    t->received += len;
    t->last_activity = t->clock->now();
    if (t->received > t->request->max_body) {
        t->abort = Transfer::Abort::TooLarge;
        return 0;
    }
    if (t->sink) {
        if (t->sink->on_data) {
            if (auto ok = t->sink->on_data(std::string_view(data, len)); !ok) {
                t->sink_error = std::move(ok.error());
                t->abort = Transfer::Abort::Sink;
                return 0;
            }
        }
    } else {
        t->response.body.append(data, len);
    }
    return t->check() ? len : 0;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->check() ? 0 : 1;
}

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
public:
    CurlClient(ClientConfig config, Clock& clock) : m_config(std::move(config)), m_clock(clock) {}

    ~CurlClient() override {
        for (auto& shard : m_pool)
            for (auto& h : shard.idle) destroy(h);
        if (m_share) curl_share_cleanup(m_share);
        if (m_resolve) curl_slist_free_all(m_resolve);
        for (X509* c : m_extra_roots) X509_free(c);
        if (m_trust) X509_STORE_free(m_trust);
    }

    Result<void> init() {
        static std::once_flag global;
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        m_share = curl_share_init();
        if (!m_share) return fail(error::internal("curl_share_init failed"));
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlClient::share_lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlClient::share_unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Loopback and hosts pinned to an address by `resolve` (the demo and
        // tests) are reached directly, never through a proxy from the environment.
        m_noproxy = "localhost,127.0.0.1,::1";
        for (const auto& entry : m_config.resolve) {
            m_resolve = curl_slist_append(m_resolve, entry.c_str());
            const std::string host = entry.substr(0, entry.find(':'));
            if (!host.empty()) m_noproxy += "," + host;
        }
        if (!m_config.extra_ca_pem.empty()) {
            BIO* bio = BIO_new_mem_buf(m_config.extra_ca_pem.data(), static_cast<int>(m_config.extra_ca_pem.size()));
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) m_extra_roots.push_back(cert);
            BIO_free(bio);
            ERR_clear_error();
            if (m_extra_roots.empty()) return fail(error::internal("extra CA PEM holds no certificate"));
        }
        // Without the system bundle curl would refuse every https request
        // before our roots are added; OpenSSL's default paths stand in.
        curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        std::error_code ec;
        m_system_bundle = info && info->cainfo && std::filesystem::exists(info->cainfo, ec);
        for (const auto& host : m_config.pins)
            for (const auto& pin : host.spki_sha256_base64)
                if (pin.size() != 44) return fail(error::internal("malformed SPKI pin for " + host.host));
        // The trust store is built once and shared by every connection: loading
        // the system bundle per connection cost more than the handshake.
        m_trust = X509_STORE_new();
        if (!m_trust) return fail(error::internal("X509_STORE_new failed"));
        const bool loaded = m_system_bundle ? X509_STORE_load_file(m_trust, info->cainfo) == 1
                                            : X509_STORE_set_default_paths(m_trust) == 1;
        if (!loaded) log::warn("tolvan_launcher_lib::net", "system CA bundle could not be loaded");
        for (X509* root : m_extra_roots) X509_STORE_add_cert(m_trust, root);
        ERR_clear_error();
        return {};
    }

    Result<Response> send(const Request& request, std::stop_token stop) override {
        return perform(request, nullptr, std::move(stop));
    }

    Result<Response> send_streaming(const Request& request, BodySink& sink, std::stop_token stop) override {
        return perform(request, &sink, std::move(stop));
    }

private:
    static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlClient*>(user)->m_share_locks[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void share_unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlClient*>(user)->m_share_locks[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<CurlClient*>(user);
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        // The verification flags curl put on the context's own store (the same
        // for every connection of this client) carry over to the shared one.
        std::call_once(self->m_trust_flags, [&] {
            X509_STORE_set_flags(self->m_trust,
                                 X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))));
        });
        SSL_CTX_set1_cert_store(ctx, self->m_trust);
        ERR_clear_error();
        SSL_CTX_set_cert_verify_callback(ctx, &CurlClient::verify_cb, self);
        // Read-ahead: one receive takes every record that is waiting instead
        // of two receives per record (header, then body). curl only asks
        // whether the current record has bytes left, so records read ahead
        // are handed over by `holds_unread_records` in the transfer loop.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
        return CURLE_OK;
    }

    // Standard validation first (chain, dates, and the host name taken from
    // SNI); then the pins of the host over the path that validation built.
    static int verify_cb(X509_STORE_CTX* store_ctx, void* user) {
        auto* self = static_cast<CurlClient*>(user);
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
        if (sni) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(store_ctx), sni, 0);
        const int ok = X509_verify_cert(store_ctx);
        if (ok <= 0) {
            t_handshake.x509_error = X509_STORE_CTX_get_error(store_ctx);
            return ok;
        }
        // Without SNI the peer was named by an IP address: never pinned.
        if (!sni) return 1;
        auto refusal = tls_pinning::check_verified(store_ctx, sni, self->m_config.pins);
        if (!refusal) return 1;
        t_handshake.pin_failure = std::move(*refusal);
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

    static int socket_cb(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& sockets = static_cast<SocketWatch*>(user)->sockets;
        auto it = std::find_if(sockets.begin(), sockets.end(), [&](const pollfd& p) { return p.fd == socket; });
        if (what == CURL_POLL_REMOVE) {
            if (it != sockets.end()) sockets.erase(it);
            return 0;
        }
        const short events =
            static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
        if (it == sockets.end()) sockets.push_back({socket, events, 0});
        else it->events = events;
        return 0;
    }

    // The pool is split by thread: a thread takes back the handle (and the
    // connection) it gave back, and two dozen download threads do not queue
    // on one lock for every file. There are more shards than an install runs
    // transfers at once, so that each of its threads has one of its own and
    // a handle stays with one thread: with three threads to a shard, a
    // handle went from thread to thread, and curl's allocations for it
    // waited on the allocator's lock of the thread that had made them. A
    // thread whose shard is empty takes from another before opening a
    // connection of its own.
    static std::size_t own_shard() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t shard = next++ % kShards;
        return shard;
    }

    Result<TransferHandle> take_handle() {
        const std::size_t own = own_shard();
        for (std::size_t k = 0; k < kShards; ++k) {
            PoolShard& shard = m_pool[(own + k) % kShards];
            std::lock_guard lock(shard.mutex);
            if (!shard.idle.empty()) {
                TransferHandle h = shard.idle.back();
                shard.idle.pop_back();
                return h;
            }
        }
        TransferHandle h{curl_multi_init(), curl_easy_init(), new SocketWatch};
        h.watch->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!h.multi || !h.easy || h.watch->wake < 0) {
            destroy(h);
            return fail(error::internal("curl handle creation failed"));
        }
        curl_multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, &CurlClient::socket_cb);
        curl_multi_setopt(h.multi, CURLMOPT_SOCKETDATA, h.watch);
        configure(h, Setup::NewHandle);
        return h;
    }

    // The options every transfer of this client shares, set on a new handle
    // and again after each reset (`prepare`). A reset keeps the share handle,
    // and the `resolve` entries stay in its DNS cache, where curl loads them
    // as entries that never expire: both are given to a new handle only, as
    // loading the entries for each transfer queued two dozen download
    // threads on the cache's lock.
    enum class Setup { NewHandle, AfterReset };
    void configure(const TransferHandle& h, Setup setup) {
        CURL* easy = h.easy;
        if (setup == Setup::NewHandle) {
            curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
            if (m_resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, m_resolve);
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h.watch->errors.data());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // Never resend credentials to another host after a redirect.
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
        if (!m_config.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, m_config.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, m_noproxy.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // The shared trust store stands in for curl's own bundle loading.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::ssl_ctx_cb);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_cb);
        // Larger reads: fewer callbacks and writes per downloaded megabyte.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_cb);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &progress_cb);
    }

    void close_idle_connections() override {
        for (auto& shard : m_pool) {
            std::vector<TransferHandle> idle;
            {
                std::lock_guard lock(shard.mutex);
                idle.swap(shard.idle);
            }
            for (auto& h : idle) destroy(h);
        }
    }

    void give_back(TransferHandle h, bool reusable) {
        if (!reusable) return destroy(h);
        PoolShard& shard = m_pool[own_shard()];
        std::lock_guard lock(shard.mutex);
        if (shard.idle.size() >= kMaxIdle) return destroy(h);
        shard.idle.push_back(h);
    }

    static void destroy(TransferHandle& h) {
        if (h.easy) curl_easy_cleanup(h.easy);
        if (h.multi) curl_multi_cleanup(h.multi);
        if (h.watch && h.watch->wake >= 0) ::close(h.watch->wake);
        delete h.watch;
        h = {};
    }

    // A request whose reused connection dies before any answer is sent once
    // more, on a new connection, when sending it twice is harmless (its
    // method says so). A request that may change something on the server
    // goes on a new connection from the start: curl resends a request on
    // its own when a reused connection dies, and a POST the server had
    // applied before the connection went would be applied twice.
    Result<Response> perform(const Request& request, BodySink* sink, std::stop_token stop) {
        if (request.timeout.count() == 0 && request.stall_timeout.count() == 0)
            return fail(error::internal("request without deadline: " + request.method));
        const bool replayable = is_replayable(request.method);
        const Clock::Instant start = m_clock.now();
        auto first = attempt(request, sink, stop, start, replayable ? Connection::Reused : Connection::New);
        if (!first.died_unanswered) return std::move(first.result);
        log::debug(kLogTarget, "connexion réutilisée fermée par le serveur : requête renvoyée sur une nouvelle",
                   {{"method", request.method}});
        return std::move(attempt(request, sink, stop, start, Connection::New).result);
    }

    static bool is_replayable(std::string_view method) {
        return method == "GET" || method == "HEAD" || method == "OPTIONS";
    }

    enum class Connection { Reused, New };
    struct Attempt {
        Result<Response> result;
        // It went on a kept connection that died before anything of the
        // answer reached the caller: sending it again is safe.
        bool died_unanswered = false;
    };

    // Resets a handle that has carried a transfer: libcurl 7.88 keeps the
    // count of its own resends on a dead kept connection from one transfer
    // to the next and only a reset clears it, so after five the handle
    // failed at once ("Connection died, tried 5 times before giving up").
    void prepare(const TransferHandle& h) {
        if (std::exchange(h.watch->unused, false)) return;
        curl_easy_reset(h.easy);
        configure(h, Setup::AfterReset);
    }

    Attempt attempt(const Request& request, BodySink* sink, std::stop_token stop, Clock::Instant start,
                    Connection connection) {
        auto handle_result = take_handle();
        if (!handle_result) return {fail(std::move(handle_result.error()))};
        TransferHandle handle = *handle_result;
        CURL* easy = handle.easy;
        prepare(handle);

        Transfer t;
        t.request = &request;
        t.easy = easy;
        t.sink = sink;
        t.clock = &m_clock;
        t.stop = stop;
        t.start = start;
        t.last_activity = m_clock.now();

        char* errbuf = handle.watch->errors.data();
        errbuf[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        if (request.follow_redirects) curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        if (connection == Connection::New) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        // Downloads speak HTTP/1.1, whatever the host offers: each transfer
        // owns its connection, so HTTP/2 brings a download nothing but its
        // frames, after almost each of which the loop below would look at the
        // socket again (three times the system calls per file). Other
        // requests take curl's default.
        if (request.target == TransportTarget::DownloadServer || request.target == TransportTarget::JavaProvider)
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (request.connect_timeout.count() > 0)
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

        curl_slist* headers = nullptr;
        bool has_content_type = false;
        for (const auto& [name, value] : request.headers) {
            if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
                curl_slist_free_all(headers);
                give_back(handle, true);
                return {fail(error::network("en-tête HTTP invalide: " + name))};
            }
            if (iequals_ascii(name, "Content-Type")) has_content_type = true;
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            headers = curl_slist_append(headers, line.c_str());
        }
        // curl adds these on its own; the request says what it sends.
        headers = curl_slist_append(headers, "Expect:");
        if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

        // The pin stays in the client's DNS cache (curl keeps such entries),
        // where the next pinned request to the host replaces it.
        curl_slist* pinned = nullptr;
        if (!request.connect_only.empty()) {
            if (const auto entry = pinned_resolve_entry(request)) {
                pinned = curl_slist_append(nullptr, entry->c_str());
                curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned);
            }
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &request);
        }

        const std::string& method = request.method;
        if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (method != "GET") {
            if (method == "POST") curl_easy_setopt(easy, CURLOPT_POST, 1L);
            else curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (method == "POST" || !request.body.empty()) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            }
        }

        t_handshake = {};
        SocketWatch& watch = *handle.watch;
        // Wakes the wait below on cancel. It must be gone before the handle
        // goes back to the pool or is freed: a late cancel would otherwise wake
        // a handle another transfer (or nobody) owns.
        std::optional<std::stop_callback<std::function<void()>>> wake;
        wake.emplace(stop, std::function<void()>([fd = watch.wake] {
                         const std::uint64_t one = 1;
                         [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
                     }));
        curl_multi_add_handle(handle.multi, easy);
        CURLcode code = CURLE_OK;
        bool finished = false;
        bool failed = false;
        // curl is driven by socket events of our own wait: told that a socket
        // is ready, it reads without looking at the socket again.
        const auto drive = [&](curl_socket_t socket, int ready) {
            int running = 0;
            if (curl_multi_socket_action(handle.multi, socket, ready, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                failed = true;
                return;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(handle.multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    code = msg->data.result;
                    finished = true;
                }
            }
            if (running == 0) failed = !finished;
        };
        // Tells curl the socket it reads from is ready (the one transfer of
        // this handle reads from one socket).
        const auto drive_read = [&] {
            const auto reading = std::find_if(watch.sockets.begin(), watch.sockets.end(),
                                              [](const pollfd& p) { return (p.events & POLLIN) != 0; });
            if (reading == watch.sockets.end()) drive(CURL_SOCKET_TIMEOUT, 0);
            else drive(reading->fd, CURL_CSELECT_IN);
        };
        constexpr std::uint64_t kNotKicked = UINT64_MAX;
        std::uint64_t kicked_at = kNotKicked;
        drive(CURL_SOCKET_TIMEOUT, 0);
        while (!finished && !failed && t.check()) {
            bool await_socket = false;
            if (t.paused) {
                // Hands the piece over now; what follows it is read below.
                t.paused = false;
                t.resuming = true;
                const CURLcode resumed = curl_easy_pause(easy, CURLPAUSE_CONT);
                t.resuming = false;
                if (!t.check()) break;
                if (resumed != CURLE_OK) {
                    code = resumed;
                    finished = true;
                    break;
                }
                if (holds_unread_records(easy)) {
                    kicked_at = t.seen;
                    drive_read();
                    continue;
                }
                await_socket = true;
            } else if (t.seen != kicked_at && holds_unread_records(easy)) {
                // Records read ahead that curl left in the TLS buffer: the
                // socket may hold nothing more, so waiting on it would stall
                // the body's end. Only once per progress: a partial record
                // waits for the socket like any read.
                kicked_at = t.seen;
                drive_read();
                continue;
            }
            long due = -1;
            curl_multi_timeout(handle.multi, &due);
            // Resumed with nothing read ahead: curl would read the socket at
            // once; it waits until the socket has something.
            if (due == 0 && !await_socket) {
                drive(CURL_SOCKET_TIMEOUT, 0);
                continue;
            }
            // Short waits keep deadlines on the injected clock responsive.
            const long wait = (due < 0 || await_socket) ? kPollMs : std::min(due, kPollMs);
            watch.poll_set.assign(watch.sockets.begin(), watch.sockets.end());
            watch.poll_set.push_back({watch.wake, POLLIN, 0});
            const int ready = ::poll(watch.poll_set.data(), watch.poll_set.size(), static_cast<int>(wait));
            if (ready < 0 && errno != EINTR) {
                code = CURLE_RECV_ERROR;
                finished = true;
                break;
            }
            kicked_at = kNotKicked;
            if (!t.check()) break;
            bool acted = false;
            watch.poll_set.pop_back();
            // The copy polled, not `sockets`, which curl may change while it acts.
            for (const pollfd& p : watch.poll_set) {
                if (p.revents == 0 || finished || failed) continue;
                int bits = 0;
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
                if (p.revents & (POLLOUT | POLLHUP | POLLERR)) bits |= CURL_CSELECT_OUT;
                if (p.revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
                drive(p.fd, bits);
                acted = true;
            }
            if (!acted && !finished && !failed) drive(CURL_SOCKET_TIMEOUT, 0);
        }
        // Waits for a callback already running on the cancelling thread.
        wake.reset();
        if (stop.stop_requested()) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto drained = ::read(watch.wake, &count, sizeof count);
        }
        curl_multi_remove_handle(handle.multi, easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(pinned);

        const bool ok = finished && code == CURLE_OK && t.abort == Transfer::Abort::None;
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        if (ok) {
            if (!t.deliver_head()) {
                give_back(handle, false);
                return {fail(std::move(*t.sink_error))};
            }
            char* effective = nullptr;
            curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
            if (effective) t.response.final_url = effective;
            give_back(handle, true);
            return {std::move(t.response)};
        }
        // No connection opened: the transfer went on a kept one (curl's own
        // resends open one each).
        long opened = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
        const bool died_unanswered = connection == Connection::Reused && finished && opened == 0 &&
                                     t.abort == Transfer::Abort::None && (!sink || !t.head_delivered) &&
                                     (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR ||
                                      code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE);
        auto failure = describe_failure(request, t, finished ? code : CURLE_ABORTED_BY_CALLBACK, errbuf, os_errno);
        // A transfer stopped midway leaves its connection unusable.
        give_back(handle, false);
        return {fail(std::move(failure)), died_unanswered};
    }

    LauncherError describe_failure(const Request& request, Transfer& t, CURLcode code, const char* errbuf,
                                   long os_errno) {
        using Cause = error::TransportCause;
        switch (t.abort) {
            case Transfer::Abort::Cancel: return error::cancelled();
            case Transfer::Abort::Sink: return std::move(*t.sink_error);
            case Transfer::Abort::TooLarge: return error::runtime("response too large");
            case Transfer::Abort::Stall:
                return errors::Transport{
                    TransportFailure{"no data received for " + std::to_string(request.stall_timeout.count()) + " ms",
                                     request.target, TransportClass::Stalled}};
            case Transfer::Abort::Slow:
                return errors::Transport{TransportFailure{
                    std::string(kBelowSpeedFloor) + ": less than " + std::to_string(request.speed_floor.bytes) +
                        " bytes in " + std::to_string(request.speed_floor.window.count()) + " ms",
                    request.target, TransportClass::Stalled}};
            case Transfer::Abort::Timeout:
            case Transfer::Abort::Head: {
                std::vector<Cause> chain{{Cause::Kind::Other, "error sending request"},
                                         {Cause::Kind::Client, "operation timed out", true, !t.head_done}};
                return errors::Transport{error::classify_transport(chain, request.target)};
            }
            case Transfer::Abort::None: break;
        }
        const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        std::vector<Cause> chain{{Cause::Kind::Other, "error sending request"}};
        switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY: {
                chain.push_back({Cause::Kind::Client, "client error (Connect)", false, true});
                Cause dns{Cause::Kind::Other, "dns error: failed to lookup address information: " + detail};
                dns.resolve_failed = true;
                chain.push_back(dns);
                break;
            }
            case CURLE_COULDNT_CONNECT: {
                chain.push_back({Cause::Kind::Client, "client error (Connect)", false, true});
                Cause io{Cause::Kind::Io,
                         "tcp connect error: " +
                             (os_errno ? std::string(std::strerror(static_cast<int>(os_errno))) : detail)};
                io.io_kind = errc_of(os_errno);
                chain.push_back(io);
                break;
            }
            case CURLE_OPERATION_TIMEDOUT:
                chain.push_back({Cause::Kind::Client, "operation timed out", true, !t.head_done});
                break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_CACERT_BADFILE: {
                chain.push_back({Cause::Kind::Client, "client error (Connect)", false, true});
                Cause tls{Cause::Kind::Tls, t_handshake.pin_failure.empty() ? detail : t_handshake.pin_failure};
                tls.tls_unknown_issuer = is_unknown_issuer(t_handshake.x509_error);
                tls.tls_pin_mismatch = !t_handshake.pin_failure.empty();
                chain.push_back(tls);
                break;
            }
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM: {
                Cause io{Cause::Kind::Io, detail};
                io.io_kind = os_errno ? errc_of(os_errno) : std::optional<std::errc>(std::errc::io_error);
                chain.push_back(io);
                break;
            }
            default: chain.push_back({Cause::Kind::Other, detail}); break;
        }
        return errors::Transport{error::classify_transport(chain, request.target)};
    }

    static constexpr std::size_t kLocks = 8;
    static constexpr std::size_t kMaxIdle = 4;  // in each shard
    static constexpr std::size_t kShards = 64;
    static constexpr long kPollMs = 20;
    static constexpr std::size_t kReadAheadBytes = 128 * 1024;

    ClientConfig m_config;
    Clock& m_clock;
    CURLSH* m_share = nullptr;
    X509_STORE* m_trust = nullptr;
    std::once_flag m_trust_flags;
    std::array<std::mutex, kLocks> m_share_locks;
    curl_slist* m_resolve = nullptr;
    std::string m_noproxy;
    std::vector<X509*> m_extra_roots;
    bool m_system_bundle = true;
    struct PoolShard {
        std::mutex mutex;
        std::vector<TransferHandle> idle;
    };
    std::array<PoolShard, kShards> m_pool;
};

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals_ascii(k, name)) return v;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (const char c : value)
        if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
    value = trim_ascii(value);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(out, 10u, &out) || __builtin_add_overflow(out, static_cast<unsigned>(c - '0'), &out))
            return std::nullopt;
    }
    return out;
}

std::optional<std::uint64_t> retry_after(const Headers& headers) {
    const auto value = find_header(headers, "Retry-After");
    return value ? parse_retry_after(*value) : std::nullopt;
}

Result<std::shared_ptr<HttpClient>> make_curl_client(ClientConfig config, Clock& clock) {
    auto client = std::make_shared<CurlClient>(std::move(config), clock);
    TRY(client->init());
    return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace tolvan::net
