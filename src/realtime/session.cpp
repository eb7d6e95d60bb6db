/*
 * Drives one websocket session on the caller's thread, from the upgrade to the end of the link.
 * The connection reports what happens as events in a Mailbox, which bounds the backlog, and the
 * session pops them one at a time. It connects, waits for the socket id, authorises and subscribes
 * the channels, then stays in a loop that pings, retries refused subscriptions and handles frames.
 * That loop has a single wait, woken by an event, a newly queued channel name, a deadline or a
 * stop. What the server asks about reconnecting is kept apart from the outcome, and both are
 * returned to the caller.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/token.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "realtime/realtime.hpp"
#include "realtime/websocket.hpp"

namespace tolvan::realtime {

// ---- Mailbox -------------------------------------------------------------------

void Mailbox::push(WsEvent event) {
    {
        // Open, End and Failed get in even when the queue is full, because the session relies on
        // them to learn that the link came up or ended. For other events the byte bound is
        // inclusive: sixteen of 1 MiB fit, and one more byte is dropped.
        std::lock_guard lock(m_mutex);
        const bool frame =
            event.kind != WsEventKind::Open && event.kind != WsEventKind::End && event.kind != WsEventKind::Failed;
        if (frame && (m_events.size() >= kMaxQueuedFrames || m_bytes + event.data.size() > kMaxQueuedBytes)) {
            ++m_dropped;
            return;
        }
        // Must stay the sum of the data sizes in the queue; pop() subtracts the same amount.
        m_bytes += event.data.size();
        m_events.push_back(std::move(event));
    }
    m_cv.notify_all();
}

std::uint64_t Mailbox::take_dropped() {
    std::lock_guard lock(m_mutex);
    // Reading resets the count, so each drop is logged once.
    return std::exchange(m_dropped, 0);
}

void Mailbox::poke() {
    {
        // The lock matters more than the counter: it keeps a poke from falling between a waiter's
        // check of its condition and its sleep, where the notification would be lost.
        std::lock_guard lock(m_mutex);
        ++m_pokes;
    }
    m_cv.notify_all();
}

bool Mailbox::wait_until(Clock& clock, Clock::Instant deadline, std::stop_token stop,
                         const std::function<bool()>& also) {
    // The extra condition runs with the mailbox locked and may lock the subscribe queue. The queue
    // calls its listener with no lock held, so poke() cannot lock the two in the opposite order.
    std::unique_lock lock(m_mutex);
    return clock.wait_until(lock, m_cv, deadline, stop, [&] { return !m_events.empty() || (also && also()); });
}

std::optional<WsEvent> Mailbox::pop() {
    std::lock_guard lock(m_mutex);
    if (m_events.empty()) return std::nullopt;
    auto event = std::move(m_events.front());
    m_events.pop_front();
    // Uses the event that was moved out, since its slot in the queue is already gone.
    m_bytes -= event.data.size();
    return event;
}

namespace {

using Json = nlohmann::ordered_json;

// substr cuts at the end of the text, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads a data text (itself JSON) strictly.
Result<Json> read_json_text(std::string_view text) {
    auto value = TRY(json::parse(text));
    return value.to_nlohmann();
}

std::string shown(const std::optional<std::string>& text) { return log::escape_control(text.value_or("")); }

// Holds references to the context, configuration and channel set, which must outlive it. Its own
// fields have no lock and belong to the thread that calls run().
class Session {
public:
    Session(const Context& context, const ReverbConfig& config, const ChannelSet& channels, std::stop_token stop)
        : m_context(context),
          m_config(config),
          m_channels(channels),
          m_clock(*context.clock),
          m_stop(std::move(stop)) {}

    const std::shared_ptr<Mailbox>& mailbox() const { return m_mailbox; }
    Reconnect reconnect() const { return m_reconnect; }
    // Whether the session went live (handshake done, channels subscribed) and
    // stayed so past the few seconds after which an end is no longer the
    // connection failing.
    bool stayed_up() const { return m_live_at && m_clock.now() - *m_live_at >= kShortSession; }

    ~Session() {
        // There is no connection when the host or key was rejected before opening.
        if (m_connection) m_connection->close_now();
    }

    // Success can come only from live(), when the server closes the link acceptably; a stop, a
    // timeout and a failed write are all errors.
    Result<void> run(SubscribeQueue& queue, bool reconnect) {
        TRY(connect());
        const auto socket_id = TRY(wait_connection_established());
        log::debug(kLogTarget, "realtime: handshake done", {{"socket_id", log::escape_control(socket_id)}});
        // Kept because a later retry of the private channel needs authorisation for this same
        // socket.
        m_socket_id = socket_id;
        TRY(subscribe_private("reverb subscribe: "));
        // Drained before the set is read: a name added in between is then in
        // the set, and one added after stays in the queue for the live loop.
        while (queue.try_receive()) {}
        // Names drained above are not lost: subscribe_public() puts a name into the set before it
        // queues it.
        for (const auto& name : m_channels.snapshot()) {
            log::info(kLogTarget, "realtime: subscribing public channel", {{"channel", log::escape_control(name)}});
            TRY(write(public_subscribe_frame(name), "reverb public subscribe: "));
        }
        // Comes after the subscribe frames are written, so the front end is told to refresh only
        // once the channels have been asked for again. The server's confirmations are not waited
        // for.
        if (reconnect) {
            Json restored;
            restored["data"] = Json::object();
            restored["name"] = "connection.restored";
            emit(restored);
            log::info(
                kLogTarget,
                "realtime: reconnect\u00e9 \u2014 connection.restored \u00e9mis (re-snapshot pr\u00e9sence frontend)");
        }
        return live(queue);
    }

private:
    // A refused subscription is tried again after its own back-off.
    struct Retry {
        // The wait after the next refusal; it doubles each time up to the cap.
        std::chrono::milliseconds backoff = kFirstBackoff;
        // Empty from the moment a retry is sent until the channel is refused again.
        std::optional<Clock::Instant> due;
    };

    void emit(const Json& payload) {
        if (m_context.events) m_context.events->emit(kEventName, payload);
    }

    // A stop is reported as an error, so it cannot pass for a clean end.
    Result<void> stopped() const { return fail(error::cancelled()); }

    // The next event of the mailbox; frames the reader had to drop are logged first.
    std::optional<WsEvent> next_event() {
        if (const auto dropped = m_mailbox->take_dropped())
            log::warn(kLogTarget, "realtime: incoming frames dropped, the session fell behind", {{"dropped", dropped}});
        return m_mailbox->pop();
    }

    Result<void> connect() {
        const auto url = websocket_url(m_config, m_context.version);
        log::info(kLogTarget, "realtime: connecting", {{"url", log::escape_control(url.text())}});
        // Host and key come from the configuration and end up in the upgrade request, where a
        // space or line break would cut a line short and a slash or @ would change which part is
        // the host.
        if (url.host.empty() || url.host.find_first_of(" /?#@\r\n\t") != std::string::npos)
            return fail(error::network("reverb req build: invalid host"));
        if (url.target.find_first_of(" \r\n\t") != std::string::npos)
            return fail(error::network("reverb req build: invalid key"));
        m_connection = WsConnection::open({url, m_context.origin, m_context.user_agent}, m_context.trust, m_mailbox);
        const auto deadline = m_clock.now() + kConnectDeadline;
        // The open call reports through the mailbox, so this one wait covers the whole connection
        // attempt.
        if (!m_mailbox->wait_until(m_clock, deadline, m_stop, {})) {
            if (m_stop.stop_requested()) return stopped();
            return fail(error::network("reverb connect: no answer within 15 s"));
        }
        // Cannot be empty: without an extra condition a true wait means an event is queued, and
        // this thread is the one that pops.
        auto event = *next_event();
        if (event.kind == WsEventKind::Failed) return fail(error::network(event.data));
        if (event.kind != WsEventKind::Open) return fail(error::network("reverb connect: closed during the upgrade"));
        // ended() measures an early close from here, while stayed_up() counts from the start of
        // the live loop.
        m_opened_at = m_clock.now();
        log::trace(kLogTarget, "realtime: websocket open");
        return {};
    }

    // Logs a pusher:error with the server's code and message, and keeps what it asks for.
    PusherError server_error(const PusherEnvelope& envelope) {
        auto error = pusher_error_from(envelope.data);
        log::warn(kLogTarget, "realtime: pusher protocol error",
                  {{"code", error.code ? std::to_string(*error.code) : std::string("none")},
                   {"message", log::escape_control(error.message)},
                   {"data", shown(envelope.data)}});
        // An error without a code leaves an earlier request standing. The value takes effect when
        // the session ends, as the error itself does not end a live session.
        if (error.code) m_reconnect = reconnect_for(error.code);
        return error;
    }

    // Leaves out missing parts along with their spaces: "reverb refused:", 4001 and "bad key" give
    // "reverb refused: 4001 bad key", and with neither code nor message just the prefix.
    static std::string refusal_text(std::string_view prefix, std::optional<int> code, std::string_view message) {
        std::string text(prefix);
        if (code) text += " " + std::to_string(*code);
        if (!message.empty()) text += " " + log::escape_control(message);
        return text;
    }

    Result<std::string> wait_connection_established() {
        // Two limits work together: 5 s of silence fails at once, and no new wait starts after 10
        // s. A wait begun at 9 s may still run to 14 s, and a greeting that arrives within it is
        // accepted.
        const auto deadline = m_clock.now() + kHandshakeDeadline;
        while (true) {
            const auto now = m_clock.now();
            if (now >= deadline) return fail(error::network("reverb handshake timeout"));
            if (!m_mailbox->wait_until(m_clock, now + kHandshakeReadLimit, m_stop, {})) {
                if (m_stop.stop_requested()) return fail(error::cancelled());
                return fail(error::network("reverb handshake timeout"));
            }
            auto event = *next_event();
            if (event.kind == WsEventKind::End) {
                // Code 0 is treated as a close without a code, so there is nothing to ask
                // reconnect_for().
                if (event.code == 0) return fail(error::network("reverb closed before handshake"));
                // A code that asks for nothing special must not overwrite what an earlier
                // pusher:error asked for.
                if (const auto asked = reconnect_for(event.code); asked != Reconnect::Backoff) m_reconnect = asked;
                return fail(error::network(refusal_text("reverb closed before handshake:", event.code, event.data)));
            }
            if (event.kind == WsEventKind::Failed) return fail(error::network("reverb recv: " + event.data));
            if (event.kind != WsEventKind::Text) continue;
            // Stricter than the live loop: a malformed frame here ends the session, where later it
            // is only logged.
            auto envelope = TRY(parse_envelope(event.data));
            // The server refuses the connection (unknown key, over quota, closing).
            if (envelope.event == "pusher:error") {
                const auto error = server_error(envelope);
                return fail(error::network(refusal_text("reverb refused:", error.code, error.message)));
            }
            if (envelope.event != "pusher:connection_established" || !envelope.data) continue;
            // The data is JSON inside a JSON string, so it needs a second parse before the socket
            // id can be read.
            auto data = TRY(read_json_text(*envelope.data));
            return socket_id_from(nlohmann::json(data));
        }
    }

    Result<std::string> authorize_channel(const std::string& socket_id) {
        // Both values are encoded so that a character such as & or = in them cannot split the
        // form; "a&b" is sent as "a%26b".
        const std::string body =
            "socket_id=" + form_encode(socket_id) + "&channel_name=" + form_encode(m_config.channels.user);
        // A stop cancels the request itself, so it ends at once and nothing outlives the session.
        auto response = api::send_raw(*m_context.api, "POST", m_config.auth_endpoint, body,
                                      "application/x-www-form-urlencoded", m_stop);
        // Looked at before the response, so a request cut off by the stop reports a cancellation
        // and not a network failure.
        if (m_stop.stop_requested()) return fail(error::cancelled());
        auto reply = TRY(std::move(response));
        if (reply.status < 200 || reply.status > 299) {
            // The body may be any bytes and any length, so it is made valid UTF-8 first and then
            // shortened for the error text.
            return fail(error::network(fmt::format("broadcasting/auth: {} {} \u2014 {}", reply.status,
                                                   api::reason_phrase(reply.status),
                                                   utf8_prefix(lossy_utf8(reply.body), 200))));
        }
        auto parsed = TRY(read_json_text(reply.body));
        return auth_from_reply(nlohmann::json(parsed));
    }

    // Authorises the player's channel for this socket and subscribes it.
    Result<void> subscribe_private(std::string_view what) {
        // The server's signature covers the socket id, so an answer from an earlier connection
        // cannot be reused and each attempt asks again.
        const auto auth = TRY(authorize_channel(m_socket_id));
        return write(private_subscribe_frame(auth, m_config.channels.user), what);
    }

    // Blocks until the connection reports the result, and no event is handled meanwhile. The
    // result has two layers: an empty outer value means a timeout or a stop, and an inner value is
    // the error text, absent on success.
    Result<void> write(std::string frame, std::string_view what) {
        auto outcome = m_connection->send_text(std::move(frame));
        auto written = outcome->wait_until(m_clock, m_clock.now() + kWriteDeadline, m_stop);
        if (!written) {
            if (m_stop.stop_requested()) return stopped();
            return fail(error::network(std::string(what) + "write timed out after 15 s"));
        }
        if (*written) return fail(error::network(std::string(what) + **written));
        return {};
    }

    // The earliest retry still to be sent, or nothing; entries whose retry is already on its way
    // have no due time and are skipped.
    std::optional<Clock::Instant> next_retry() const {
        std::optional<Clock::Instant> first;
        for (const auto& [name, retry] : m_retries)
            if (retry.due && (!first || *retry.due < *first)) first = retry.due;
        return first;
    }

    Result<void> retry_due_subscriptions(Clock::Instant now) {
        // Writing handles no incoming frames, so the map does not change under this loop.
        for (auto& [name, retry] : m_retries) {
            if (!retry.due || *retry.due > now) continue;
            // Cleared before sending, or the next round would send it again. The entry stays with
            // its longer wait in case the server refuses once more.
            retry.due.reset();
            log::info(kLogTarget, "realtime: retrying refused subscription", {{"channel", log::escape_control(name)}});
            // The player's channel needs a new authorisation, while public ones need just the
            // frame.
            if (name == m_config.channels.user) TRY(subscribe_private("reverb subscribe: "));
            else TRY(write(public_subscribe_frame(name), "reverb public subscribe: "));
        }
        return {};
    }

    Result<void> live(SubscribeQueue& queue) {
        m_live_at = m_clock.now();
        auto last_received = m_clock.now();
        auto next_ping = last_received + kPingInterval;
        while (true) {
            const auto now = m_clock.now();
            // The next ping is counted from now and not from the missed time, so a round that was
            // held up sends one ping and not a burst.
            if (now >= next_ping) {
                TRY(write(ping_frame(), "reverb ping: "));
                next_ping = now + kPingInterval;
            }
            // Checked once a round, and pings bound the sleep. If nothing arrives or wakes the
            // loop otherwise, the rounds fall at about 25, 50 and 75 s, so the link is given up at
            // 75 s.
            if (now - last_received > kIdleLimit) return fail(error::network("reverb idle timeout"));
            TRY(retry_due_subscriptions(now));
            auto wake = next_ping;
            if (const auto retry = next_retry()) wake = std::min(wake, *retry);
            // The result is not needed: the lines below look at the stop, the queue and the
            // mailbox in turn to find what woke the loop.
            m_mailbox->wait_until(m_clock, wake, m_stop, [&queue] { return queue.has_items(); });
            if (m_stop.stop_requested()) return stopped();
            // Takes one name a round, ahead of events. If more are queued the next wait returns at
            // once, and the ping and idle checks still run between them.
            if (auto name = queue.try_receive()) {
                log::info(kLogTarget, "realtime: live subscribing public channel",
                          {{"channel", log::escape_control(*name)}});
                TRY(write(public_subscribe_frame(*name), "reverb live subscribe: "));
                continue;
            }
            auto event = next_event();
            // The wait ended at its deadline, so go round to send the ping or retry that is due.
            if (!event) continue;
            // Any event counts as a sign of life, including pings and oversized messages, not just
            // the answer to our own ping.
            last_received = m_clock.now();
            switch (event->kind) {
                case WsEventKind::Text: handle_frame(event->data); break;
                case WsEventKind::End: return ended(*event);
                case WsEventKind::Failed: return fail(error::network("reverb recv: " + event->data));
                case WsEventKind::Oversized:
                    log::warn(kLogTarget, "realtime: message too big, dropped",
                              {{"size", event->data}, {"bound", kMaxFrameBytes}});
                    break;
                default: break;  // pings are answered by the connection; others are ignored
            }
        }
    }

    Result<void> ended(const WsEvent& end) {
        // Both the close code and the age of the link count. Code 4200 after 3 s is a failure that
        // asks to reconnect at once; after an hour it is a clean end. Code 4001 is a failure at
        // any age, so the caller backs off.
        const bool early = m_clock.now() - m_opened_at < kShortSession;
        if (end.code != 0) {
            log::info(kLogTarget, "realtime: server closed the link",
                      {{"code", end.code}, {"reason", log::escape_control(end.data)}});
            const auto asked = reconnect_for(end.code);
            if (asked != Reconnect::Backoff) m_reconnect = asked;
            if (asked == Reconnect::NewSettings || asked == Reconnect::Pause)
                return fail(error::network(refusal_text("reverb closed by the server:", end.code, end.data)));
        }
        if (early) return fail(error::network("reverb closed by the server within 5 s of connecting"));
        return {};
    }

    void handle_frame(const std::string& text) {
        // Errors stop here: one bad frame is logged and the session goes on.
        auto envelope = parse_envelope(text);
        if (!envelope) {
            log::warn(kLogTarget, "realtime: bad frame", {{"error", envelope.error().display()}});
            return;
        }
        if (auto handled = dispatch(*envelope); !handled)
            log::warn(kLogTarget, "realtime: bad frame",
                      {{"error", handled.error().display()},
                       {"event", log::escape_control(envelope->event)},
                       {"channel", shown(envelope->channel)}});
    }

    // An event's data: the JSON its text holds, or, for a text that is not
    // JSON, the text itself (Pusher carries any string). An empty text is
    // refused.
    static Result<Json> event_data(const std::optional<std::string>& text) {
        // Missing data becomes null, {"id":7} an object, and the text hello the string "hello". A
        // text of 7 becomes a number, because it is valid JSON.
        if (!text) return Json(nullptr);
        auto read = read_json_text(*text);
        if (read) return std::move(*read);
        if (text->empty()) return fail(std::move(read.error()));
        return Json(*text);
    }

    Result<void> dispatch(const PusherEnvelope& envelope) {
        const auto& event = envelope.event;
        // Protocol events stay inside the session; the front end receives just the application's
        // own.
        if (starts_with(event, "pusher:") || starts_with(event, "pusher_internal:")) {
            protocol_event(envelope);
            return {};
        }
        // Read before anything is triggered, so a build.published with an empty data text is
        // reported as a bad frame and does not wake the checker.
        Json data = TRY(event_data(envelope.data));
        const auto channel = shown(envelope.channel);
        if (event == "build.published") {
            log::info(kLogTarget, "realtime: build.published received \u2192 trigger update_checker",
                      {{"channel", channel}, {"data", log::escape_control(data.dump())}});
            // The event still goes on to the front end below, like any other.
            if (m_context.wake_update_checker) m_context.wake_update_checker();
        } else {
            log::debug(kLogTarget, "realtime: event received",
                       {{"event", log::escape_control(event)}, {"channel", channel}});
        }
        Json payload;
        payload["data"] = std::move(data);
        payload["name"] = event;
        emit(payload);
        return {};
    }

    // Only the channels this session asked for are tried again.
    bool subscribed_here(const std::string& channel) const {
        // The player's channel is not in the shared set, so it is compared separately.
        if (channel == m_config.channels.user) return true;
        const auto names = m_channels.snapshot();
        return std::find(names.begin(), names.end(), channel) != names.end();
    }

    void refused(const PusherEnvelope& envelope) {
        std::optional<std::chrono::milliseconds> retry_in;
        if (envelope.channel && subscribed_here(*envelope.channel)) {
            auto& retry = m_retries[*envelope.channel];
            // Successive refusals of a channel schedule retries after 1, 2, 4, 8, 16 and then 30
            // s. The live loop picks up the due time when it works out its next wake.
            retry.due = m_clock.now() + retry.backoff;
            // Copied before the doubling, so the log shows the wait that was really scheduled.
            retry_in = retry.backoff;
            retry.backoff = std::min(retry.backoff * 2, kMaxBackoff);
        }
        log::warn(kLogTarget, "realtime: SUBSCRIPTION ERROR \u2014 channel not subscribed, no events will arrive",
                  {{"event", envelope.event},
                   {"channel", shown(envelope.channel)},
                   {"data", shown(envelope.data)},
                   {"retry_ms", retry_in ? std::to_string(retry_in->count()) : std::string("none")}});
    }

    void protocol_event(const PusherEnvelope& envelope) {
        const auto& event = envelope.event;
        if (event == "pusher_internal:subscription_succeeded") {
            log::info(kLogTarget, "realtime: subscription confirmed", {{"channel", shown(envelope.channel)}});
            // Forgets the refusals, so a later one starts again at 1 s.
            if (envelope.channel) m_retries.erase(*envelope.channel);
        } else if (event == "pusher:subscription_error" || event == "pusher_internal:subscription_error") {
            refused(envelope);
        } else if (event == "pusher:error") {
            // The session goes on; the server is left to close the link, and its request is
            // remembered for that moment.
            server_error(envelope);
        } else {
            log::trace(kLogTarget, "realtime: protocol frame", {{"event", log::escape_control(event)}});
        }
    }

    const Context& m_context;
    const ReverbConfig& m_config;
    const ChannelSet& m_channels;
    Clock& m_clock;
    std::stop_token m_stop;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    std::unique_ptr<WsConnection> m_connection;
    Clock::Instant m_opened_at{};
    // Empty until the live loop starts, so a session that fails during the handshake does not
    // count as having stayed up.
    std::optional<Clock::Instant> m_live_at;
    std::string m_socket_id;
    // Keyed by channel name; holds channels refused in this session and not confirmed since.
    std::map<std::string, Retry> m_retries;
    Reconnect m_reconnect = Reconnect::Backoff;
};

}  // namespace

SessionEnd run_session(const Context& context, const ReverbConfig& config, const ChannelSet& channels,
                       SubscribeQueue& queue, bool reconnect, std::stop_token stop) {
    Session session(context, config, channels, std::move(stop));
    // The listener shares ownership of the mailbox and does not touch the session, so a sender
    // that calls it late still finds a live object.
    queue.set_listener([mailbox = session.mailbox()] { mailbox->poke(); });
    auto outcome = session.run(queue, reconnect);
    // Detached before the session is destroyed. The queue itself lives on and serves the next
    // session, which sets its own listener.
    queue.set_listener(nullptr);
    return {std::move(outcome), session.reconnect(), session.stayed_up()};
}

}  // namespace tolvan::realtime
