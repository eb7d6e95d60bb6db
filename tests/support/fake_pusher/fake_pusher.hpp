#pragma once

// An in-process realtime server speaking the Pusher protocol 7, on 127.0.0.1
// (ws, or wss with the test PKI's chain), strict like the real one:
//   - the upgrade must ask for /app/<key> with protocol=7, a client and a
//     version in the query, and (when one is configured) the expected Origin;
//     otherwise the upgrade is answered 404 (unknown app) or 403 (origin);
//   - it then sends pusher:connection_established with a fresh socket id;
//   - a private channel's subscription needs auth "<key>:<hex HMAC-SHA256 of
//     '<socket_id>:<channel>' with the app secret>", else subscription_error;
//   - pusher:ping is answered with pusher:pong.
// Every text frame received is recorded with the time of the given clock.
// Controls push events, send WS pings, close, drop, go silent, stall new
// connections after accept, or send any text.
//
// Used by the tests and by the demo backend. Thread-safe; the destructor stops it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "test_pki/test_pki.hpp"

namespace tolvan::fake {

class FakePusher {
public:
    struct Options {
        const test_pki::Chain* chain = &test_pki::trusted();  // nullptr: plain ws
        std::string app_key = "tolvan-app-key";
        std::string app_secret = "tolvan-app-secret";
        std::optional<std::string> origin;  // required Origin; none: any
        Clock* clock = nullptr;             // stamps frames; none: the system clock
        int port = 0;                       // 0: chosen by the system
        // Called for every text frame received (on the server thread).
        std::function<void(const std::string& text)> on_frame;
    };

    struct Frame {
        int connection = 0;  // 1-based, in accept order
        std::string text;
        Clock::Instant at{};
    };

    struct Upgrade {
        int connection = 0;
        std::string target;  // path and query
        std::string origin;
        std::string user_agent;
        int status = 101;  // 101 accepted, 403 or 404 refused
    };

    FakePusher();
    explicit FakePusher(Options options);
    ~FakePusher();
    FakePusher(const FakePusher&) = delete;
    FakePusher& operator=(const FakePusher&) = delete;

    bool start();
    void stop();
    int port() const;
    const Options& options() const;

    // The auth value a backend hands out for this socket and channel.
    std::string sign(const std::string& socket_id, const std::string& channel) const;
    static std::string sign(const std::string& key, const std::string& secret, const std::string& socket_id,
                            const std::string& channel);

    // ---- Controls (act on every open connection) ---------------------------
    void push(const std::string& event, const std::string& channel, const std::string& data);
    void send_text(const std::string& text);
    void ping(const std::string& payload);
    void close();  // a close frame
    void drop();   // the TCP connection ends without a close frame
    // Silent: nothing is sent from now on (no connection_established, no
    // replies); Pings are still answered, as the websocket layer does that.
    void set_silent(bool silent);
    // New connections are accepted on TCP and then left without an answer.
    void set_stall_after_accept(bool stall);
    // Subscriptions to this channel are answered with a subscription error.
    void refuse_channel(const std::string& channel);

    // ---- Observations --------------------------------------------------------
    std::vector<Frame> frames() const;
    std::vector<Upgrade> upgrades() const;
    // Payloads of the Pong control frames received.
    std::vector<std::string> pongs() const;
    // Channels whose subscription succeeded, in order, on any connection.
    std::vector<std::string> subscribed() const;
    int accepted() const;      // TCP connections accepted
    int open_sessions() const;  // websocket sessions currently open
    std::string last_socket_id() const;
    // Waits (real time, for test failures only) until `ready()` holds.
    bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace tolvan::fake
