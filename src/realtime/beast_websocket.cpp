// The only translation unit of the launcher that includes Beast: it costs
// about a minute to compile, so nothing else should.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <variant>

#include "core/rt.hpp"
#include "core/text.hpp"
#include "net/tls_pinning.hpp"
#include "realtime/websocket.hpp"

namespace tolvan::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;

// How much one read takes of a message.
constexpr std::size_t kReadChunk = 64 * 1024;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The address a "host:port:address" entry gives the host, whatever its port:
// the realtime server listens on a port of its own.
std::string address_for(const std::vector<std::string>& resolve, const std::string& host) {
    // Lower-casing both sides makes the match ignore case. The first matching entry wins, and an
    // entry with fewer than two colons is skipped.
    const auto wanted = ascii_lower(host);
    for (const auto& entry : resolve) {
        const auto first = entry.find(':');
        if (first == std::string::npos) continue;
        const auto second = entry.find(':', first + 1);
        if (second == std::string::npos) continue;
        // Cuts at the second colon only, so an IPv6 address keeps its own colons:
        // "ws.example:443:2001:db8::1" gives "2001:db8::1" for "ws.example".
        if (ascii_lower(entry.substr(0, first)) == wanted) return entry.substr(second + 1);
    }
    // With no entry the host itself goes to the look-up, which takes names and literal addresses
    // alike.
    return host;
}

// The system's look-up: blocking, for the look-up thread only.
Result<std::vector<std::string>> system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once per type. No service is
    // passed, as looked_up adds the port from the URL.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // On failure there is no list to free. On success the list belongs to this function until
    // freeaddrinfo.
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return fail(error::network(std::string("reverb connect: ") + ::gai_strerror(rc)));
    std::vector<std::string> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (a->ai_family == AF_INET) address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        // Other address families leave `address` null and are skipped, so the result may be empty;
        // looked_up turns that into a failure.
        if (address && ::inet_ntop(a->ai_family, address, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

// OpenSSL keeps a bare pointer to this, so it must stay at one address for as long as a handshake
// can run; it is therefore a member of the heap-held connection.
struct TlsCheck {
    std::string host;
    std::vector<net::PinnedHost> pins;
    std::string refusal;  // why the handshake was refused
};

// Standard validation of the chain and the host name; then, for a pinned
// host, the pins over the validated path (never over what the peer merely
// presented beside it).
int verify_validated_path(X509_STORE_CTX* store_ctx, void* user) {
    // OpenSSL calls this in place of its own verification, so nothing is checked unless it happens
    // here. Returning 1 accepts the peer, 0 ends the handshake.
    auto* check = static_cast<TlsCheck*>(user);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
    const bool is_ip = net::tls_pinning::is_ip_address(check->host);
    // The expected name must be in the parameters before X509_verify_cert, which compares it with
    // the certificate during the same call. Addresses and names are matched against different
    // certificate fields, hence the two setters.
    if (is_ip) X509_VERIFY_PARAM_set1_ip_asc(param, check->host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, check->host.c_str(), check->host.size());
    if (X509_verify_cert(store_ctx) <= 0) {
        check->refusal = std::string("certificate verify failed: ") +
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(store_ctx));
        return 0;
    }
    if (is_ip) return 1;
    // Runs after X509_verify_cert because the validated path does not exist before it.
    if (auto refusal = net::tls_pinning::check_verified(store_ctx, check->host, check->pins)) {
        check->refusal = *refusal;
        // The chain itself passed, so the context still says OK; this gives the failed handshake
        // an error of its own.
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

// Shared with the look-up thread, which only ever holds it for a moment to
// post its answer: the io_context has no resolver service, so destroying it
// never waits for a look-up in progress.
class BeastConnection final : public std::enable_shared_from_this<BeastConnection> {
public:
    // The order counts: m_address reads m_target, so it is declared after it, and the TLS context
    // is set up before the stream is made, because a new SSL object copies settings such as the
    // verify mode from its context.
    BeastConnection(WsTarget target, const Trust& trust, std::shared_ptr<Mailbox> mailbox)
        : m_target(std::move(target)),
          m_address(address_for(trust.resolve, m_target.url.host)),
          m_lookup(trust.lookup),
          m_mailbox(std::move(mailbox)),
          m_tls_context(ssl::context::tls_client) {
        m_check.host = m_target.url.host;
        m_check.pins = trust.pins;
        if (m_target.url.secure) set_up_tls(trust);
        if (m_target.url.secure) m_stream.emplace<TlsStream>(m_ioc, m_tls_context);
        else m_stream.emplace<PlainStream>(m_ioc);
    }

    // The io thread's handlers use a bare `this`, so the thread must be joined before the members
    // go.
    ~BeastConnection() { close_now(); }

    // Kept out of the constructor because look_up needs weak_from_this, which works only once a
    // shared_ptr owns the object. look_up comes first: its work guard stops m_ioc.run() from
    // returning at once for lack of work.
    void run() {
        look_up();
        m_thread = rt::spawn("realtime-io", [this](std::stop_token) {
            try {
                // Returns when stopped or when no operation is pending, for instance after the
                // read loop has ended and the last write has been answered.
                m_ioc.run();
            } catch (const std::exception& e) {
                report({WsEventKind::Failed, std::string("reverb connection thread: ") + e.what()});
            }
            m_done = true;
        });
    }

    // Callable from other threads: the queue is touched only in the posted handler, on the io
    // thread. Call it after Open, since a WebSocket write needs a finished upgrade. The outcome is
    // set later, when the write ends.
    std::shared_ptr<WriteOutcome> send_text(std::string text) {
        auto outcome = std::make_shared<WriteOutcome>();
        asio::post(m_ioc, [this, text = std::move(text), outcome]() mutable {
            m_writes.emplace_back(std::move(text), outcome);
            // Beast allows one write at a time. The text being written stays at the front, so a
            // size of 1 means nothing was in flight; with three texts posted together the first
            // starts here and write_next takes the other two.
            if (m_writes.size() == 1) write_next();
        });
        // A thread that has already ended runs nothing more; a write posted
        // before it ended has run (and answered) by now.
        if (m_done) outcome->set(std::string("connection closed"));
        return outcome;
    }

    // Ends the link without a close handshake. It joins the io thread, so it must not be called
    // from one of that thread's handlers. A repeated call finds no thread to join and an empty
    // queue.
    void close_now() {
        std::lock_guard lock(m_close_mutex);
        m_ioc.stop();
        // Once the thread is joined, m_writes can be used from here without a lock of its own.
        if (m_thread.joinable()) m_thread.join();
        m_closed = true;
        for (auto& [text, outcome] : m_writes) outcome->set(std::string("connection closed"));
        m_writes.clear();
    }

private:
    // Calls `f` with whichever stream the constructor made, so `f` must compile for both types.
    // The variant is never changed afterwards, which lets handlers keep a reference to the stream.
    template <typename F>
    void with_stream(F&& f) {
        if (auto* tls = std::get_if<TlsStream>(&m_stream)) f(*tls);
        else f(std::get<PlainStream>(m_stream));
    }

    // Called on the io thread only. The first End or Failed is the last event the mailbox gets;
    // whatever a later handler reports is dropped.
    void report(WsEvent event) {
        if (m_finished) return;
        if (event.kind == WsEventKind::End || event.kind == WsEventKind::Failed) m_finished = true;
        m_mailbox->push(std::move(event));
    }

    void fail_text(std::string text) { report({WsEventKind::Failed, std::move(text)}); }

    // When verification refused the peer, the recorded reason replaces the error code's general
    // text. Example: "reverb connect: " followed by "certificate verify failed: " and OpenSSL's
    // own wording.
    void fail(std::string_view step, const beast::error_code& ec) {
        std::string text = std::string(step) + ec.message();
        if (!m_check.refusal.empty()) text = std::string(step) + m_check.refusal;
        report({WsEventKind::Failed, std::move(text)});
    }

    void set_up_tls(const Trust& trust) {
        SSL_CTX* ctx = m_tls_context.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(ctx);
        if (!trust.extra_ca_pem.empty()) {
            // The BIO reads the PEM text in place, without a copy, so `trust` has to live until
            // BIO_free.
            BIO* bio = BIO_new_mem_buf(trust.extra_ca_pem.data(), static_cast<int>(trust.extra_ca_pem.size()));
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, cert);
                // The store took its own reference, so ours is released here.
                X509_free(cert);
            }
            BIO_free(bio);
        }
        // The loop ends on a failed read, which leaves an error in this thread's OpenSSL queue; a
        // later SSL call on the thread could mistake it for its own.
        ERR_clear_error();
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &verify_validated_path, &m_check);
    }

    // The thread gets copies and a weak pointer, so a slow look-up neither keeps the connection
    // alive nor touches it once it is gone.
    void look_up() {
        // Keeps the io thread running until the answer is posted.
        m_lookup_work.emplace(asio::make_work_guard(m_ioc));
        rt::spawn_detached("realtime-lookup", [weak = weak_from_this(), lookup = m_lookup, address = m_address] {
            auto found = lookup ? lookup(address) : system_lookup(address);
            const auto self = weak.lock();
            if (!self) return;
            // Runs only while the io thread does, which never outlives the connection.
            asio::post(self->m_ioc,
                       [raw = self.get(), found = std::move(found)]() mutable { raw->looked_up(std::move(found)); });
        });
    }

    void looked_up(Result<std::vector<std::string>> found) {
        // From here the pending operations keep the io thread running. If the look-up failed there
        // are none, and the thread ends after the report.
        m_lookup_work.reset();
        if (!found) return fail_text(found.error().display());
        std::vector<tcp::endpoint> endpoints;
        for (const auto& text : *found) {
            beast::error_code ec;
            const auto address = asio::ip::make_address(text, ec);
            if (!ec) endpoints.emplace_back(address, m_target.url.port);
        }
        if (endpoints.empty()) return fail_text("reverb connect: no address for " + m_address);
        connect(endpoints);
    }

    void connect(const std::vector<tcp::endpoint>& endpoints) {
        with_stream([&](auto& ws) {
            // Tries the endpoints in order and stops at the first that connects; the error is
            // reported only when none did.
            beast::get_lowest_layer(ws).async_connect(endpoints,
                                                      [this](const beast::error_code& ec, const tcp::endpoint&) {
                                                          if (ec) return fail("reverb connect: ", ec);
                                                          secure();
                                                      });
        });
    }

    void secure() {
        auto* tls = std::get_if<TlsStream>(&m_stream);
        if (!tls) return upgrade();
        // Names the host to the server, before the handshake starts. It is the URL's host, not
        // m_address, so a host with a fixed address still gets the certificate for its name.
        // Server name indication does not allow literal addresses.
        if (!net::tls_pinning::is_ip_address(m_target.url.host))
            SSL_ctrl(tls->next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(m_target.url.host.c_str()));
        tls->next_layer().async_handshake(ssl::stream_base::client, [this](const beast::error_code& ec) {
            if (ec) return fail("reverb connect: ", ec);
            upgrade();
        });
    }

    void upgrade() {
        with_stream([&](auto& ws) {
            // The bound is kept by read_next, which can then tell the size of
            // a message over it; the layer's own limit would end the link
            // with whatever error its teardown met.
            ws.read_message_max(0);
            // Sends a text as one frame instead of splitting it at the write buffer's size.
            ws.auto_fragment(false);
            ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
                request.set(beast::http::field::origin, m_target.origin);
                request.set(beast::http::field::user_agent, m_target.user_agent);
            }));
            // Beast calls this from within a read, so it depends on the read loop, and answers
            // pings itself; the events are only for information. Close frames surface as an error
            // in read_next.
            ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::ping) report({WsEventKind::Ping, std::string(payload)});
                else if (kind == websocket::frame_type::pong) report({WsEventKind::Pong, std::string(payload)});
            });
            ws.async_handshake(m_target.url.authority, m_target.url.target, [this](const beast::error_code& ec) {
                if (ec) return fail("reverb connect: ", ec);
                // Reported before the first read, so Open precedes every message.
                report({WsEventKind::Open, {}});
                read_next();
            });
        });
    }

    void read_next() {
        with_stream([&](auto& ws) {
            // Takes one piece and starts the next read from its own handler, so there is never
            // more than one in flight. A message of 150000 bytes needs at least three rounds, as
            // one read takes at most 65536.
            ws.async_read_some(m_buffer, kReadChunk, [this, &ws](const beast::error_code& ec, std::size_t read) {
                if (ec == websocket::error::closed) {
                    const auto& reason = ws.reason();
                    report({WsEventKind::End, std::string(reason.reason.data(), reason.reason.size()),
                            static_cast<std::uint16_t>(reason.code)});
                    return;
                }
                // The peer went away without a close frame: also an End, but with no reason.
                if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                    report({WsEventKind::End, {}});
                    return;
                }
                if (ec) return fail("", ec);
                m_message_bytes += read;
                // Past the bound a message is counted, not kept.
                if (m_message_bytes > kMaxFrameBytes) m_buffer.consume(m_buffer.size());
                // The pieces gather in m_buffer until the message is complete.
                if (!ws.is_message_done()) return read_next();
                const auto size = std::exchange(m_message_bytes, 0);
                if (size > kMaxFrameBytes) {
                    // Carries the full size as text. The link stays up and the next message is
                    // read as usual.
                    report({WsEventKind::Oversized, std::to_string(size)});
                } else {
                    const bool text = ws.got_text();
                    report({text ? WsEventKind::Text : WsEventKind::Binary, beast::buffers_to_string(m_buffer.data())});
                }
                m_buffer.consume(m_buffer.size());
                read_next();
            });
        });
    }

    void write_next() {
        if (m_writes.empty()) return;
        with_stream([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(m_writes.front().first), [this](const beast::error_code& ec, std::size_t) {
                // Taken out before pop_front destroys the entry. The text had to stay in the deque
                // until now because Beast reads it in place; push_back on a deque does not move
                // existing elements.
                auto outcome = m_writes.front().second;
                m_writes.pop_front();
                outcome->set(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
                // Also goes on after an error, so the texts still waiting get an answer of their
                // own.
                write_next();
            });
        });
    }

    WsTarget m_target;
    std::string m_address;
    std::function<Result<std::vector<std::string>>(const std::string&)> m_lookup;
    std::shared_ptr<Mailbox> m_mailbox;
    // Declared before the work guard and the stream, which refer to it: members are destroyed in
    // reverse order, so they go first. The same holds for the TLS context and the stream.
    asio::io_context m_ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_lookup_work;
    ssl::context m_tls_context;
    TlsCheck m_check;
    std::variant<std::monostate, PlainStream, TlsStream> m_stream;
    beast::flat_buffer m_buffer;
    std::uint64_t m_message_bytes = 0;  // of the message being read, io thread only
    // Belongs to the io thread while it runs, and to close_now after the join.
    std::deque<std::pair<std::string, std::shared_ptr<WriteOutcome>>> m_writes;
    bool m_finished = false;  // io thread only
    std::atomic<bool> m_done{false};
    std::mutex m_close_mutex;
    bool m_closed = false;
    rt::Task m_thread;
};

// What the owner holds. It closes explicitly because the look-up thread may hold the connection
// for a moment, so dropping this pointer need not destroy it.
class BeastHandle final : public WsConnection {
public:
    explicit BeastHandle(std::shared_ptr<BeastConnection> connection) : m_connection(std::move(connection)) {}
    ~BeastHandle() override { m_connection->close_now(); }
    std::shared_ptr<WriteOutcome> send_text(std::string text) override {
        return m_connection->send_text(std::move(text));
    }
    void close_now() override { m_connection->close_now(); }

private:
    std::shared_ptr<BeastConnection> m_connection;
};

}  // namespace

// Returns without waiting for the connection: success, refusal and failed look-ups all arrive as
// events in the mailbox.
std::unique_ptr<WsConnection> WsConnection::open(const WsTarget& target, const Trust& trust,
                                                 std::shared_ptr<Mailbox> mailbox) {
    auto connection = std::make_shared<BeastConnection>(target, trust, std::move(mailbox));
    connection->run();
    return std::make_unique<BeastHandle>(std::move(connection));
}

}  // namespace tolvan::realtime
