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
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    m_cv.notify_all();
}

void Mailbox::poke() {
    {
        std::lock_guard lock(m_mutex);
        ++m_pokes;
    }
    m_cv.notify_all();
}

bool Mailbox::wait_until(Clock& clock, Clock::Instant deadline, std::stop_token stop,
                         const std::function<bool()>& also) {
    std::unique_lock lock(m_mutex);
    return clock.wait_until(lock, m_cv, deadline, stop, [&] { return !m_events.empty() || (also && also()); });
}

std::optional<WsEvent> Mailbox::pop() {
    std::lock_guard lock(m_mutex);
    if (m_events.empty()) return std::nullopt;
    auto event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

namespace {

using Json = nlohmann::ordered_json;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads a data text (itself JSON) strictly.
Result<Json> read_json_text(std::string_view text) {
    auto value = TRY(json::parse(text));
    return value.to_nlohmann();
}

std::string shown(const std::optional<std::string>& text) { return log::escape_control(text.value_or("")); }

class Session {
public:
    Session(const Context& context, const ReverbConfig& config, std::stop_token stop)
        : m_context(context), m_config(config), m_clock(*context.clock), m_stop(std::move(stop)) {}

    const std::shared_ptr<Mailbox>& mailbox() const { return m_mailbox; }

    ~Session() {
        if (m_connection) m_connection->close_now();
    }

    Result<void> run(const ChannelSet& channels, SubscribeQueue& queue, bool reconnect) {
        TRY(connect());
        const auto socket_id = TRY(wait_connection_established());
        log::debug(kLogTarget, "realtime: handshake done", {{"socket_id", log::escape_control(socket_id)}});
        const auto auth = TRY(authorize_channel(socket_id));
        TRY(write(private_subscribe_frame(auth, m_config.channels.user), "reverb subscribe: "));
        for (const auto& name : channels.snapshot()) {
            log::info(kLogTarget, "realtime: subscribing public channel", {{"channel", log::escape_control(name)}});
            TRY(write(public_subscribe_frame(name), "reverb public subscribe: "));
        }
        // Names queued before this point were in the set and are subscribed already.
        while (queue.try_receive()) {
        }
        if (reconnect) {
            Json restored;
            restored["data"] = Json::object();
            restored["name"] = "connection.restored";
            emit(restored);
            log::info(kLogTarget, "realtime: reconnect\u00e9 \u2014 connection.restored \u00e9mis (re-snapshot pr\u00e9sence frontend)");
        }
        return live(queue);
    }

private:
    void emit(const Json& payload) {
        if (m_context.events) m_context.events->emit(kEventName, payload);
    }

    Result<void> stopped() const { return fail(error::cancelled()); }

    Result<void> connect() {
        const auto url = websocket_url(m_config, m_context.version);
        log::info(kLogTarget, "realtime: connecting", {{"url", log::escape_control(url.text())}});
        if (url.host.empty() || url.host.find_first_of(" /?#@\r\n\t") != std::string::npos)
            return fail(error::network("reverb req build: invalid host"));
        if (url.target.find_first_of(" \r\n\t") != std::string::npos)
            return fail(error::network("reverb req build: invalid key"));
        m_connection = WsConnection::open({url, m_context.origin, m_context.user_agent}, m_context.trust, m_mailbox);
        const auto deadline = m_clock.now() + kConnectDeadline;
        if (!m_mailbox->wait_until(m_clock, deadline, m_stop, {})) {
            if (m_stop.stop_requested()) return stopped();
            return fail(error::network("reverb connect: no answer within 15 s"));
        }
        auto event = *m_mailbox->pop();
        if (event.kind == WsEventKind::Failed) return fail(error::network(event.data));
        if (event.kind != WsEventKind::Open) return fail(error::network("reverb connect: closed during the upgrade"));
        m_opened_at = m_clock.now();
        log::trace(kLogTarget, "realtime: websocket open");
        return {};
    }

    Result<std::string> wait_connection_established() {
        const auto deadline = m_clock.now() + kHandshakeDeadline;
        while (true) {
            const auto now = m_clock.now();
            if (now >= deadline) return fail(error::network("reverb handshake timeout"));
            if (!m_mailbox->wait_until(m_clock, now + kHandshakeReadLimit, m_stop, {})) {
                if (m_stop.stop_requested()) return fail(error::cancelled());
                return fail(error::network("reverb handshake timeout"));
            }
            auto event = *m_mailbox->pop();
            if (event.kind == WsEventKind::End) return fail(error::network("reverb closed before handshake"));
            if (event.kind == WsEventKind::Failed) return fail(error::network("reverb recv: " + event.data));
            if (event.kind != WsEventKind::Text) continue;
            auto envelope = TRY(parse_envelope(event.data));
            if (envelope.event != "pusher:connection_established" || !envelope.data) continue;
            auto data = TRY(read_json_text(*envelope.data));
            return socket_id_from(nlohmann::json(data));
        }
    }

    Result<std::string> authorize_channel(const std::string& socket_id) {
        const std::string body =
            "socket_id=" + form_encode(socket_id) + "&channel_name=" + form_encode(m_config.channels.user);
        // A stop cancels the request itself, so it ends at once and nothing outlives the session.
        auto response =
            api::send_raw(*m_context.api, "POST", m_config.auth_endpoint, body, "application/x-www-form-urlencoded", m_stop);
        if (m_stop.stop_requested()) return fail(error::cancelled());
        auto reply = TRY(std::move(response));
        if (reply.status < 200 || reply.status > 299) {
            return fail(error::network(fmt::format("broadcasting/auth: {} {} \u2014 {}", reply.status,
                                                   api::reason_phrase(reply.status),
                                                   api::first_chars(lossy_utf8(reply.body), 200))));
        }
        auto parsed = TRY(read_json_text(reply.body));
        return auth_from_reply(nlohmann::json(parsed));
    }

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

    Result<void> live(SubscribeQueue& queue) {
        auto last_received = m_clock.now();
        auto next_ping = last_received + kPingInterval;
        while (true) {
            const auto now = m_clock.now();
            if (now >= next_ping) {
                TRY(write(ping_frame(), "reverb ping: "));
                next_ping = now + kPingInterval;
            }
            if (now - last_received > kIdleLimit) return fail(error::network("reverb idle timeout"));
            m_mailbox->wait_until(m_clock, next_ping, m_stop, [&queue] { return queue.has_items(); });
            if (m_stop.stop_requested()) return stopped();
            if (auto name = queue.try_receive()) {
                log::info(kLogTarget, "realtime: live subscribing public channel",
                          {{"channel", log::escape_control(*name)}});
                TRY(write(public_subscribe_frame(*name), "reverb live subscribe: "));
                continue;
            }
            auto event = m_mailbox->pop();
            if (!event) continue;
            last_received = m_clock.now();
            switch (event->kind) {
                case WsEventKind::Text: handle_frame(event->data); break;
                case WsEventKind::End: return ended();
                case WsEventKind::Failed: return fail(error::network("reverb recv: " + event->data));
                default: break;  // pings are answered by the connection; others are ignored
            }
        }
    }

    Result<void> ended() {
        if (m_clock.now() - m_opened_at < kShortSession)
            return fail(error::network("reverb closed by the server within 5 s of connecting"));
        return {};
    }

    void handle_frame(const std::string& text) {
        if (auto handled = dispatch(text); !handled)
            log::warn(kLogTarget, "realtime: bad frame", {{"error", handled.error().display()}});
    }

    Result<void> dispatch(const std::string& text) {
        auto envelope = TRY(parse_envelope(text));
        const auto& event = envelope.event;
        if (starts_with(event, "pusher:") || starts_with(event, "pusher_internal:")) {
            protocol_event(envelope);
            return {};
        }
        Json data = nullptr;
        if (envelope.data) data = TRY(read_json_text(*envelope.data));
        const auto channel = shown(envelope.channel);
        if (event == "build.published") {
            log::info(kLogTarget, "realtime: build.published received \u2192 trigger update_checker",
                      {{"channel", channel}, {"data", log::escape_control(data.dump())}});
            if (m_context.wake_update_checker) m_context.wake_update_checker();
        } else {
            log::info(kLogTarget, "realtime: event received",
                      {{"event", log::escape_control(event)}, {"channel", channel}});
        }
        Json payload;
        payload["data"] = std::move(data);
        payload["name"] = event;
        emit(payload);
        return {};
    }

    void protocol_event(const PusherEnvelope& envelope) {
        const auto& event = envelope.event;
        if (event == "pusher_internal:subscription_succeeded") {
            log::info(kLogTarget, "realtime: subscription confirmed", {{"channel", shown(envelope.channel)}});
        } else if (event == "pusher:subscription_error" || event == "pusher_internal:subscription_error") {
            log::warn(kLogTarget, "realtime: SUBSCRIPTION ERROR \u2014 channel not subscribed, no events will arrive",
                      {{"event", event}, {"channel", shown(envelope.channel)}, {"data", shown(envelope.data)}});
        } else if (event == "pusher:error") {
            log::warn(kLogTarget, "realtime: pusher protocol error", {{"data", shown(envelope.data)}});
        } else {
            log::trace(kLogTarget, "realtime: protocol frame", {{"event", log::escape_control(event)}});
        }
    }

    const Context& m_context;
    const ReverbConfig& m_config;
    Clock& m_clock;
    std::stop_token m_stop;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    std::unique_ptr<WsConnection> m_connection;
    Clock::Instant m_opened_at{};
};

}  // namespace

Result<void> run_session(const Context& context, const ReverbConfig& config, const ChannelSet& channels,
                         SubscribeQueue& queue, bool reconnect, std::stop_token stop) {
    Session session(context, config, std::move(stop));
    queue.set_listener([mailbox = session.mailbox()] { mailbox->poke(); });
    auto outcome = session.run(channels, queue, reconnect);
    queue.set_listener(nullptr);
    return outcome;
}

}  // namespace tolvan::realtime
