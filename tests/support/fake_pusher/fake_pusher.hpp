#pragma once

// An in-process realtime server speaking the Pusher protocol 7, on 127.0.0.1
// (ws, or wss with the test PKI's chain), strict like the real one:
//   - the upgrade must ask for /app/<key> (any other path: HTTP 404); the
//     websocket is then accepted and a refusal comes as pusher:error and a
//     close with the same code, as real servers do: 4001 for an unknown key,
//     4007 for a protocol other than 7, 4009 for an Origin other than the
//     configured one (a client that sends no Origin, as non-browser clients
//     do, is accepted);
//   - it then sends pusher:connection_established with a fresh socket id of
//     the form digits.digits;
//   - a private channel's subscription needs auth "<key>:<hex HMAC-SHA256 of
//     '<socket_id>:<channel>' with the app secret>", else subscription_error;
//   - pusher:ping is answered with pusher:pong.
// Switches make it send what some real servers send: object-form data in
// pusher:pong, pusher:error and subscription errors, and a 4200 close
// ("reconnect at once") now and then.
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
        // data of pusher:pong, pusher:error and subscription errors as a JSON
        // object instead of a string holding JSON.
        bool object_data = false;
        // Every Nth pusher:ping of a connection is answered, after its pong,
        // with pusher:error 4200 and a 4200 close; 0: never.
        int close_4200_every_pings = 0;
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
        int status = 101;  // 101 accepted, 404 not an app path
        int refused = 0;   // the pusher:error code sent after the upgrade, 0 when none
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
    // pusher:error {code, message}, then a close frame with that code and reason.
    void close_with(int code, const std::string& message);
    // New connections get pusher:error with this code and a close with it
    // instead of connection_established; 0 stops refusing.
    void set_refuse_connections(int code, const std::string& message = "Over capacity");
    void drop();  // the TCP connection ends without a close frame
    // Silent: nothing is sent from now on (no connection_established, no
    // replies); Pings are still answered, as the websocket layer does that.
    void set_silent(bool silent);
    // New connections are accepted on TCP and then left without an answer.
    void set_stall_after_accept(bool stall);
    // Subscriptions to this channel are answered with a subscription error:
    // the next `times` ones, or every one when times is negative.
    void refuse_channel(const std::string& channel, int times = -1);

    // ---- Observations --------------------------------------------------------
    std::vector<Frame> frames() const;
    std::vector<Upgrade> upgrades() const;
    // Payloads of the Pong control frames received.
    std::vector<std::string> pongs() const;
    // Channels whose subscription succeeded, in order, on any connection.
    std::vector<std::string> subscribed() const;
    int accepted() const;       // TCP connections accepted
    int open_sessions() const;  // websocket sessions currently open
    std::string last_socket_id() const;
    // Waits (real time, for test failures only) until `ready()` holds.
    bool wait_for(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace tolvan::fake
