#include "fake_pusher/fake_pusher.hpp"

#include <openssl/hmac.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvan::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Returns the raw value of the first match, without percent-decoding. For "a=1&protocol=7" the
// first pair fails, four characters are dropped, and "protocol" yields "7". A missing name and an
// empty value both give an empty string.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// The data field is a JSON string even when it holds JSON, so "{}" goes out as quoted text that
// the client must parse a second time.
std::string pusher_frame(const std::string& event, const std::optional<std::string>& channel, const std::string& data) {
    nlohmann::ordered_json frame;
    frame["event"] = event;
    if (channel) frame["channel"] = *channel;
    frame["data"] = data;
    return frame.dump();
}

// A frame whose data is an object: sent as that object, or as its JSON text.
std::string object_frame(bool as_object, const std::string& event, const std::optional<std::string>& channel,
                         const nlohmann::ordered_json& data) {
    if (!as_object) return pusher_frame(event, channel, data.dump());
    nlohmann::ordered_json frame;
    frame["event"] = event;
    if (channel) frame["channel"] = *channel;
    frame["data"] = data;
    return frame.dump();
}

std::string error_frame(bool as_object, int code, const std::string& message) {
    // The braces become a JSON object because each inner pair starts with a string.
    return object_frame(as_object, "pusher:error", std::nullopt, {{"code", code}, {"message", message}});
}

// Hides the stream type, so that plain and TLS connections fit in one peers list. Its methods are
// called on the io thread by way of each_peer.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void send(std::string text) = 0;
    virtual void ping(std::string payload) = 0;
    virtual void close() = 0;
    // pusher:error, then a close frame with the code once it is written.
    virtual void close_with(int code, std::string message) = 0;
    // Cuts the TCP connection with no close frame, unlike the two close calls.
    virtual void drop() = 0;
};

}  // namespace

// State shared by the io thread and the calling threads. Members declared after the mutex are
// accessed under it; options is read without a lock and must not change while the server runs.
struct FakePusher::Impl {
    explicit Impl(Options o) : options(std::move(o)), acceptor(ioc), tls_context(ssl::context::tls_server) {}

    Options options;
    // The acceptor is built from this context, so it has to stay declared first.
    asio::io_context ioc;
    tcp::acceptor acceptor;
    ssl::context tls_context;
    std::thread thread;
    int port = 0;

    // io thread only
    std::vector<std::weak_ptr<Peer>> peers;
    // Holding these sockets keeps stalled connections open; releasing one would close it.
    std::vector<std::shared_ptr<tcp::socket>> stalled;

    // Not recursive: is_silent and answer take it themselves, so neither may be called with it
    // held.
    mutable std::mutex mutex;
    std::vector<Frame> frames;
    std::vector<Upgrade> upgrades;
    std::vector<std::string> pongs;
    std::vector<std::string> subscribed;
    std::map<std::string, int> refused;  // channel -> refusals left (negative: always)
    // Zero means that new connections are not refused by this setting.
    int refuse_code = 0;
    std::string refuse_message;
    std::string last_socket_id;
    int accepted = 0;
    int open = 0;
    bool silent = false;
    bool stall = false;
    std::uint64_t next_socket = 1;

    // Frame times follow the supplied clock when there is one, so a test can control them.
    Clock::Instant now() const { return options.clock ? options.clock->now() : std::chrono::steady_clock::now(); }

    bool is_silent() const {
        std::lock_guard lock(mutex);
        return silent;
    }

    void accept_next();
    template <typename F>
    void each_peer(F&& f) {
        // Posting keeps the peers list on the io thread. The call returns before f has run, so f
        // must own what it uses; entries whose connection is gone are skipped.
        asio::post(ioc, [self = this, f = std::forward<F>(f)] {
            for (auto& weak : self->peers)
                if (auto peer = weak.lock()) f(*peer);
        });
    }

    // The reply to one text frame, or none.
    std::optional<std::string> answer(const std::string& socket_id, const std::string& text) {
        // With exceptions turned off, bad JSON becomes a discarded value that fails the is_object
        // test and gets no reply.
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("event") || !frame["event"].is_string()) return std::nullopt;
        const std::string event = frame["event"];
        const bool as_object = options.object_data;
        if (event == "pusher:ping")
            return object_frame(as_object, "pusher:pong", std::nullopt, nlohmann::json::object());
        if (event != "pusher:subscribe") return std::nullopt;
        // A subscribe without data, or with data sent as a string, falls into the 4000 error
        // below.
        const auto data = frame.value("data", nlohmann::json::object());
        if (!data.is_object() || !data.contains("channel") || !data["channel"].is_string())
            return error_frame(as_object, 4000, "channel required");
        const std::string channel = data["channel"];
        bool allowed = true;
        // Only names starting with "private-" need a signature. It covers the socket id, so one
        // made for another connection's id does not match.
        if (channel.rfind("private-", 0) == 0) {
            const std::string auth = data.contains("auth") && data["auth"].is_string() ? data["auth"] : "";
            allowed = auth == FakePusher::sign(options.app_key, options.app_secret, socket_id, channel);
        }
        std::lock_guard lock(mutex);
        // A count of 2 refuses two subscribes and lets the third through. A negative count is
        // never reduced, so it refuses for good. An attempt with a bad signature uses up a refusal
        // as well.
        if (auto it = refused.find(channel); it != refused.end() && it->second != 0) {
            allowed = false;
            if (it->second > 0) --it->second;
        }
        if (!allowed)
            return object_frame(as_object, "pusher:subscription_error", channel,
                                {{"type", "AuthError"}, {"error", "Invalid signature"}, {"status", 401}});
        // Only accepted subscribes are listed, and a repeated one is listed again.
        subscribed.push_back(channel);
        return pusher_frame("pusher_internal:subscription_succeeded", channel, "{}");
    }
};

namespace {

// One client over plain TCP or TLS, depending on Next. Every pending operation captures a
// shared_ptr to the connection, which keeps it alive until the last handler is done; after that
// its weak entry in peers expires. Its own fields need no lock because they are used on the io
// thread only.
template <typename Next>
class Connection final : public Peer, public std::enable_shared_from_this<Connection<Next>> {
public:
    template <typename... Args>
    Connection(FakePusher::Impl* server, int number, Args&&... args)
        : m_server(server), m_number(number), m_ws(std::forward<Args>(args)...) {}

    void start() {
        // A TLS connection must finish its handshake before the HTTP request can be read.
        if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
            read_request();
        } else {
            m_ws.next_layer().async_handshake(ssl::stream_base::server,
                                              [self = this->shared_from_this()](const beast::error_code& ec) {
                                                  if (!ec) self->read_request();
                                              });
        }
    }

    void send(std::string text) override {
        if (!m_open) return;
        // The front entry is the one being written. A write starts only when the queue was empty,
        // since the stream allows one text write at a time; otherwise the running write's handler
        // picks up the new entry.
        m_writes.push_back(std::move(text));
        if (m_writes.size() == 1) write_next();
    }
    void ping(std::string payload) override {
        if (!m_open) return;
        // WebSocket limits a ping payload to 125 bytes, and passing it through c_str ends it at
        // the first zero byte.
        m_ping_payload = std::move(payload);
        m_ws.async_ping(websocket::ping_data(m_ping_payload.c_str()),
                        [self = this->shared_from_this()](const beast::error_code&) {});
    }
    // After the frames already queued, as a server flushes before it closes.
    void close() override {
        if (!m_open || m_closing) return;
        // Setting this also makes later close and close_with calls return early. With writes
        // pending, the last write handler sends the close frame instead.
        m_closing = websocket::close_reason(websocket::close_code::normal);
        if (m_writes.empty()) close_if_asked();
    }
    void close_with(int code, std::string message) override {
        if (!m_open || m_closing) return;
        // This leaves at least one write in flight, and its handler runs only after this method
        // returns. It then finds m_closing set and sends the close frame, so no direct call is
        // needed here.
        send(error_frame(m_server->options.object_data, code, message));
        // A close reason holds at most 123 bytes.
        m_closing = websocket::close_reason(static_cast<websocket::close_code>(code), message.substr(0, 120));
    }
    void drop() override {
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_ws).socket().close(ec);
        // Lowers the open count at once. The pending read then fails and calls finish again, which
        // does nothing the second time.
        finish();
    }

private:
    void read_request() {
        // The request is read by hand, not by the WebSocket accept, so that its path and headers
        // can be checked and recorded first.
        http::async_read(m_ws.next_layer(), m_buffer, m_request,
                         [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                             if (!ec) self->check_upgrade();
                         });
    }

    void check_upgrade() {
        auto& options = m_server->options;
        const std::string target(m_request.target());
        const auto question = target.find('?');
        const std::string path = target.substr(0, question);
        const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
        FakePusher::Upgrade upgrade{m_number,
                                    target,
                                    std::string(m_request[http::field::origin]),
                                    std::string(m_request[http::field::user_agent]),
                                    101,
                                    0};
        const bool has_origin = m_request.find(http::field::origin) != m_request.end();
        // A wrong path or a plain HTTP request gets a 404. The other refusals still complete the
        // upgrade, because their code travels in a Pusher error frame. "/app/other?protocol=7" is
        // accepted as a WebSocket and then refused with 4001, naming "other", unless that is the
        // configured key.
        if (path.rfind("/app/", 0) != 0 || !websocket::is_upgrade(m_request)) {
            upgrade.status = 404;
        } else if (path != "/app/" + options.app_key) {
            upgrade.refused = 4001;
            m_refusal = "App key " + path.substr(5) + " not in this cluster. Did you forget to specify the cluster?";
        } else if (query_value(query, "protocol") != "7") {
            upgrade.refused = 4007;
            // A request with no Origin header passes even when an origin is configured.
            m_refusal = "Unsupported protocol version";
        } else if (options.origin && has_origin && upgrade.origin != *options.origin) {
            upgrade.refused = 4009;
            m_refusal = "Origin not allowed";
        } else {
            // The configured refusal applies only if no earlier check has failed.
            std::lock_guard lock(m_server->mutex);
            if (m_server->refuse_code != 0) {
                upgrade.refused = m_server->refuse_code;
                m_refusal = m_server->refuse_message;
            }
        }
        {
            // Recorded before any reply goes out, so refused attempts are listed too.
            std::lock_guard lock(m_server->mutex);
            m_server->upgrades.push_back(upgrade);
        }
        if (upgrade.status != 101) return refuse(upgrade.status);
        m_refused = upgrade.refused;
        m_ws.async_accept(m_request, [self = this->shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->opened();
        });
    }

    void refuse(int status) {
        // The value 11 stands for HTTP/1.1. The response is a member because the asynchronous
        // write needs it after this method returns.
        m_response.version(11);
        m_response.result(static_cast<unsigned>(status));
        m_response.set(http::field::content_type, "application/json");
        m_response.body() = R"({"error":"not found"})";
        m_response.keep_alive(false);
        // Sets the content length from the body, so it has to follow the body assignment.
        m_response.prepare_payload();
        http::async_write(m_ws.next_layer(), m_response,
                          [self = this->shared_from_this()](const beast::error_code&, std::size_t) {
                              beast::error_code ec;
                              beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                          });
    }

    void opened() {
        m_open = true;
        {
            std::lock_guard lock(m_server->mutex);
            // The first upgraded connection gets "100001.700007" and the second "100002.700014".
            // The counter is separate from the connection number, so stalled sockets and 404
            // replies use up no id.
            m_socket_id = fmt::format("{}.{}", 100000 + m_server->next_socket, 700000 + m_server->next_socket * 7);
            ++m_server->next_socket;
            m_server->last_socket_id = m_socket_id;
            ++m_server->open;
        }
        // Only upgraded connections are registered, so a push sent earlier does not reach this
        // client.
        m_server->peers.push_back(this->weak_from_this());
        // Captures the server and not the connection: a shared_ptr stored inside m_ws would keep
        // its own owner alive forever. Beast calls this while a read is running, so pongs are seen
        // only as long as read_next keeps going.
        m_ws.control_callback([server = m_server](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(server->mutex);
            server->pongs.emplace_back(payload);
        });
        // A refused client gets the error in place of the greeting. A silent server sends no
        // greeting but keeps the connection open.
        if (m_refused != 0) {
            close_with(m_refused, m_refusal);
        } else if (!m_server->is_silent())
            send(pusher_frame("pusher:connection_established", std::nullopt,
                              nlohmann::json{{"socket_id", m_socket_id}, {"activity_timeout", 120}}.dump()));
        // Refused connections are read as well, which lets the stream process the client's closing
        // reply.
        read_next();
    }

    void read_next() {
        m_ws.async_read(m_frame, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
            // A close frame or a lost connection arrives here as an error and ends the read loop.
            if (ec) return self->finish();
            auto text = beast::buffers_to_string(self->m_frame.data());
            // Without this the next message would be appended to the old one.
            self->m_frame.consume(self->m_frame.size());
            self->received(std::move(text));
            self->read_next();
        });
    }

    void received(std::string text) {
        {
            // Recording comes before the silent check, so frames() also shows what went
            // unanswered.
            std::lock_guard lock(m_server->mutex);
            m_server->frames.push_back({m_number, text, m_server->now()});
        }
        // Runs on the io thread with the mutex free: the callback may read the records but must
        // not call stop, which joins this very thread.
        if (m_server->options.on_frame) m_server->options.on_frame(text);
        if (m_server->is_silent() || m_refused != 0) return;
        if (auto reply = m_server->answer(m_socket_id, text)) send(std::move(*reply));
        const int every = m_server->options.close_4200_every_pings;
        // With a value of 3, the third answered ping on this connection gets its pong and then the
        // 4200 close. Pings that arrive while the server is silent return earlier and are not
        // counted.
        if (every > 0 && text.find("\"pusher:ping\"") != std::string::npos && ++m_pings % every == 0)
            close_with(4200, "Server closing");
    }

    void write_next() {
        m_ws.text(true);
        // The write uses the queued string in place, so it is popped only in the handler. Adding
        // to the back of a deque leaves a reference to the front valid.
        m_ws.async_write(asio::buffer(m_writes.front()),
                         [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                             self->m_writes.pop_front();
                             // After a failed write the remaining frames are dropped and no close
                             // frame is tried.
                             if (ec) return self->m_writes.clear();
                             if (!self->m_writes.empty()) return self->write_next();
                             self->close_if_asked();
                         });
    }

    // A close asked for by close_with goes out once the frames before it are written.
    void close_if_asked() {
        if (!m_closing || !m_open) return;
        const auto reason = *m_closing;
        m_ws.async_close(reason, [self = this->shared_from_this()](const beast::error_code&) {});
    }

    void finish() {
        // Both drop and a failed read end up here; the flag makes sure the session is subtracted
        // only once.
        if (!m_open) return;
        m_open = false;
        std::lock_guard lock(m_server->mutex);
        --m_server->open;
    }

    FakePusher::Impl* m_server;  // outlives every connection: its io_context owns them
    int m_number;
    websocket::stream<Next> m_ws;
    beast::flat_buffer m_buffer;
    beast::flat_buffer m_frame;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
    std::deque<std::string> m_writes;
    std::string m_ping_payload;
    std::string m_socket_id;
    bool m_open = false;
    int m_refused = 0;  // the code this connection is refused with
    std::string m_refusal;
    std::optional<websocket::close_reason> m_closing;
    int m_pings = 0;
};

}  // namespace

void FakePusher::Impl::accept_next() {
    acceptor.async_accept([self = this](const beast::error_code& ec, tcp::socket socket) {
        // A failed accept ends the loop, so no further client is taken.
        if (ec) return;
        int number = 0;
        bool stall_now = false;
        {
            std::lock_guard lock(self->mutex);
            number = ++self->accepted;
            stall_now = self->stall;
        }
        if (stall_now) {
            // The client sees a successful TCP connect and then no handshake or reply at all.
            self->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        } else if (self->options.chain) {
            auto c = std::make_shared<Connection<ssl::stream<beast::tcp_stream>>>(self, number, std::move(socket),
                                                                                  self->tls_context);
            // Must come after make_shared, because start calls shared_from_this.
            c->start();
        } else {
            auto c = std::make_shared<Connection<beast::tcp_stream>>(self, number, std::move(socket));
            c->start();
        }
        // Each accept handles one socket, so the next one has to be requested here.
        self->accept_next();
    });
}

FakePusher::FakePusher() : FakePusher(Options{}) {}
FakePusher::FakePusher(Options options) : m_impl(std::make_shared<Impl>(std::move(options))) {}
FakePusher::~FakePusher() { stop(); }

bool FakePusher::start() {
    auto& impl = *m_impl;
    // A second call while the thread exists changes nothing and reports success.
    if (impl.thread.joinable()) return true;
    if (impl.options.chain) {
        const auto chain = impl.options.chain->presented_pem();
        const auto& key = impl.options.chain->leaf.key_pem;
        beast::error_code ec;
        impl.tls_context.use_certificate_chain(asio::buffer(chain), ec);
        if (!ec) impl.tls_context.use_private_key(asio::buffer(key), ssl::context::pem, ec);
        if (ec) return false;
    }
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl.options.port));
    impl.acceptor.open(endpoint.protocol(), ec);
    // Lets a fixed port be bound again while old connections still linger on it.
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    // With port 0 in the options the system picks a free port, so the real number is read back
    // here.
    impl.port = impl.acceptor.local_endpoint().port();
    // Queued before the thread starts, because run returns at once when there is no work.
    impl.accept_next();
    // The thread holds its own shared_ptr, so Impl cannot go away while the loop runs.
    impl.thread = std::thread([impl = m_impl] {
        try {
            impl->ioc.run();
        } catch (...) {
            // A test server ends quietly; the test sees the missing answers.
        }
    });
    return true;
}

void FakePusher::stop() {
    auto& impl = *m_impl;
    // Makes repeated calls harmless, including the one from the destructor.
    if (!impl.thread.joinable()) return;
    impl.ioc.stop();
    // The acceptor, peers and stalled sockets belong to the io thread, so they may be touched here
    // only after it has ended.
    impl.thread.join();
    beast::error_code ec;
    impl.acceptor.close(ec);
    impl.peers.clear();
    impl.stalled.clear();
}

int FakePusher::port() const { return m_impl->port; }
const FakePusher::Options& FakePusher::options() const { return m_impl->options; }

std::string FakePusher::sign(const std::string& socket_id, const std::string& channel) const {
    return sign(m_impl->options.app_key, m_impl->options.app_secret, socket_id, channel);
}

std::string FakePusher::sign(const std::string& key, const std::string& secret, const std::string& socket_id,
                             const std::string& channel) {
    // For socket "1.2" and channel "private-a" the signed text is "1.2:private-a". The result is
    // the key, a colon and 64 lowercase hex digits, two for each of the 32 bytes of the SHA-256
    // HMAC.
    const std::string message = socket_id + ":" + channel;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return key + ":" + hex;
}

void FakePusher::push(const std::string& event, const std::string& channel, const std::string& data) {
    // Goes to every open connection, whether or not it has subscribed to the channel.
    send_text(pusher_frame(event, channel, data));
}
void FakePusher::send_text(const std::string& text) {
    // The text is captured by value because the lambda runs later on the io thread.
    m_impl->each_peer([text](Peer& p) { p.send(text); });
}
void FakePusher::ping(const std::string& payload) {
    m_impl->each_peer([payload](Peer& p) { p.ping(payload); });
}
void FakePusher::close() {
    m_impl->each_peer([](Peer& p) { p.close(); });
}
void FakePusher::close_with(int code, const std::string& message) {
    m_impl->each_peer([code, message](Peer& p) { p.close_with(code, message); });
}
void FakePusher::set_refuse_connections(int code, const std::string& message) {
    std::lock_guard lock(m_impl->mutex);
    // Affects upgrades checked from now on; open connections stay. A code of 0 lifts the refusal.
    m_impl->refuse_code = code;
    m_impl->refuse_message = message;
}
void FakePusher::drop() {
    m_impl->each_peer([](Peer& p) { p.drop(); });
}

void FakePusher::set_silent(bool silent) {
    std::lock_guard lock(m_impl->mutex);
    // Stops greetings and answers only; frames sent through push or send_text still go out.
    m_impl->silent = silent;
}
void FakePusher::set_stall_after_accept(bool stall) {
    std::lock_guard lock(m_impl->mutex);
    // Read once per accepted socket, so clearing it does not revive those already stalled.
    m_impl->stall = stall;
}
void FakePusher::refuse_channel(const std::string& channel, int times) {
    std::lock_guard lock(m_impl->mutex);
    // Replaces what is left of an earlier count for this channel.
    m_impl->refused[channel] = times;
}

std::vector<FakePusher::Frame> FakePusher::frames() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->frames;
}
std::vector<FakePusher::Upgrade> FakePusher::upgrades() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->upgrades;
}
std::vector<std::string> FakePusher::pongs() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->pongs;
}
std::vector<std::string> FakePusher::subscribed() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->subscribed;
}
int FakePusher::accepted() const {
    std::lock_guard lock(m_impl->mutex);
    // Counts TCP connections, including stalled ones and those later refused.
    return m_impl->accepted;
}
int FakePusher::open_sessions() const {
    std::lock_guard lock(m_impl->mutex);
    // Counts completed upgrades that have not ended, so a client refused with a code is included
    // until its connection finishes.
    return m_impl->open;
}
std::string FakePusher::last_socket_id() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->last_socket_id;
}

bool FakePusher::wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Called without the mutex held, so the condition may use the accessors above.
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so even a zero timeout tests the condition once.
    return ready();
}

}  // namespace tolvan::fake
