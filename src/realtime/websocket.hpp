#pragma once

// A websocket client connection that runs on a thread of its own and reports
// what happens into a Mailbox, so the session can wait for a frame, a queued
// channel name or a deadline of the injected Clock all at once.
//
//   auto mailbox = std::make_shared<Mailbox>();
//   auto conn = WsConnection::open(target, trust, mailbox);   // returns at once
//   mailbox->wait_until(clock, deadline, stop, {});            // Open or Failed
//   auto sent = conn->send_text(frame);                        // answered later
//   conn->close_now();                                         // no close frame
//
// Pings from the server are answered with a Pong carrying their payload by
// the connection itself; they are still reported, since any frame counts as
// a sign of life. A message above kMaxFrameBytes is read to its end without
// being kept and reported as Oversized with its size; the link goes on.
//
// The host name is looked up on a detached thread that holds nothing the
// connection needs: close_now and the destructor never wait for a look-up.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/rt.hpp"
#include "realtime/realtime.hpp"

namespace tolvan::realtime {

struct WsTarget {
    WebsocketUrl url;
    std::string origin;
    std::string user_agent;
};

enum class WsEventKind : std::uint8_t {
    Open,    // upgrade accepted
    Text,    // a text message
    Binary,  // a binary message
    Ping,    // a Ping control frame (already answered)
    Pong,
    Oversized,  // a message over kMaxFrameBytes, dropped; data is its size in bytes
    End,        // the server closed the link (code and reason) or ended the stream (code 0)
    Failed,     // connect, TLS, upgrade or read failure; data holds the text
};

struct WsEvent {
    WsEventKind kind;
    std::string data;
    std::uint16_t code = 0;  // End: the close code, 0 when none was sent
};

// Bounded: beyond kMaxQueuedFrames events or kMaxQueuedBytes of data, frames
// are dropped and counted; Open, End and Failed are always kept.
class Mailbox {
public:
    void push(WsEvent event);
    // Frames dropped since the last call.
    std::uint64_t take_dropped();
    // Wakes a waiter without an event (a name entered the subscribe queue).
    void poke();
    // Waits until an event is there or `also()` holds (checked under the
    // mailbox lock), the deadline passes or stop is requested. True when ready.
    bool wait_until(Clock& clock, Clock::Instant deadline, std::stop_token stop, const std::function<bool()>& also);
    std::optional<WsEvent> pop();

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::deque<WsEvent> m_events;
    std::size_t m_bytes = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_pokes = 0;
};

// The outcome of one write: none when sent, else the error text.
using WriteOutcome = rt::Oneshot<std::optional<std::string>>;

class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Queues a text frame; the outcome is set once it was written or failed.
    virtual std::shared_ptr<WriteOutcome> send_text(std::string text) = 0;
    // Drops the connection at once (no close frame) and ends its thread.
    // Safe to call more than once; never from a mailbox callback.
    virtual void close_now() = 0;

    // Starts connecting: TCP, TLS for wss (trusting `trust`'s roots and the
    // system's, checking pins of a pinned host), then the upgrade. Reports
    // Open or Failed, then frames, then End or Failed.
    static std::unique_ptr<WsConnection> open(const WsTarget& target, const Trust& trust,
                                              std::shared_ptr<Mailbox> mailbox);
};

}  // namespace tolvan::realtime
