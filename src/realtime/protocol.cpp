/*
 * Translates between the text of a Pusher-style link and typed values: it reads the connection
 * settings, builds the socket URL and the outgoing frames, and takes apart incoming envelopes. An
 * envelope's data stays text, from which pusher_error_from draws the code that reconnect_for turns
 * into a way to reconnect. These functions keep no state, and most report bad input as a failed
 * Result. The two classes at the end do hold state, each behind its own mutex: a queue of channel
 * names with a wake-up for its receiver, and a set of names without duplicates.
 */
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "realtime/realtime.hpp"

namespace tolvan::realtime {
namespace {

// Plain ASCII ranges, so the locale has no say, unlike with isalnum.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

Result<ReverbConfig> decode_config(const json::Value& v) {
    ReverbConfig out;
    json::Record r(v, "struct ReverbConfig");
    r.defaulted("driver", out.driver)
        .required("key", out.key)
        .required("host", out.host)
        .required("port", out.port)
        .required("scheme", out.scheme)
        .required("auth_endpoint", out.auth_endpoint)
        .custom("channels", true, [&out](const json::Value& c) -> Result<void> {
            json::Record channels(c, "struct ReverbChannels");
            channels.required("user", out.channels.user);
            return channels.finish();
        });
    TRY(r.finish());
    return out;
}

}  // namespace

Result<ReverbConfig> read_config_text(std::string_view text) {
    return json::read<ReverbConfig>(text, [](const json::Value& root) -> Result<ReverbConfig> {
        // Accepts the settings bare or wrapped: {"data":{"key":...}} and {"key":...} give the same
        // result. If "data" is present it is decoded, whatever else stands beside it.
        if (root.is_object())
            if (const json::Value* data = root.find("data")) return decode_config(*data);
        return decode_config(root);
    });
}

Result<PusherEnvelope> parse_envelope(std::string_view text) {
    return json::read<PusherEnvelope>(text, [](const json::Value& v) -> Result<PusherEnvelope> {
        PusherEnvelope out;
        json::Record r(v, "struct PusherEnvelope");
        r.required("event", out.event)
            .optional("channel", out.channel)
            .custom("data", false, [&out](const json::Value& data) -> Result<void> {
                if (data.is_null()) return {};
                // Pusher servers usually send data as a string holding JSON. An object is written
                // back to text so that callers see one form: "{\"a\":1}" and {"a":1} both give
                // {"a":1}. Null counts as absent; numbers, booleans and arrays are refused.
                if (data.is_string()) out.data = data.text;
                else if (data.is_object()) out.data = json::write(data.to_nlohmann());
                else return fail(json::invalid_type(data, "a string or a map"));
                return {};
            });
        TRY(r.finish());
        return out;
    });
}

// Never fails: what cannot be read keeps its default.
PusherError pusher_error_from(const std::optional<std::string>& data) {
    PusherError out;
    if (!data) return out;
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so data such
    // as `over quota` becomes the message as it stands.
    const auto value = nlohmann::json::parse(*data, nullptr, false);
    if (!value.is_object()) {
        out.message = *data;
        return out;
    }
    if (auto code = value.find("code"); code != value.end() && code->is_number_integer()) {
        const auto number = code->get<std::int64_t>();
        // The range is checked on 64 bits before narrowing, so 65536 or -1 is ignored rather than
        // wrapped into another code.
        if (number >= 0 && number <= 65535) out.code = static_cast<int>(number);
    }
    if (auto message = value.find("message"); message != value.end() && message->is_string())
        out.message = message->get<std::string>();
    return out;
}

// Sorts by the protocol's blocks of a hundred: 4009 gives NewSettings, 4100 Pause, 4201 AtOnce. No
// code, or one outside the blocks such as 1006 or 4300, gives Backoff.
Reconnect reconnect_for(std::optional<int> code) {
    if (!code) return Reconnect::Backoff;
    if (*code >= 4000 && *code <= 4099) return Reconnect::NewSettings;
    if (*code >= 4100 && *code <= 4199) return Reconnect::Pause;
    if (*code >= 4200 && *code <= 4299) return Reconnect::AtOnce;
    return Reconnect::Backoff;
}

Result<std::string> socket_id_from(const std::optional<nlohmann::json>& data) {
    if (data && data->is_object())
        if (auto it = data->find("socket_id"); it != data->end() && it->is_string()) return it->get<std::string>();
    return fail(error::network("connection_established: no socket_id"));
}

// Works byte by byte, so "é" in UTF-8 becomes %C3%A9. A space becomes %20, not a plus sign.
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be negative, which would spoil the two-digit hex form.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

Result<std::string> auth_from_reply(const std::optional<nlohmann::json>& reply) {
    if (reply && reply->is_object())
        if (auto it = reply->find("auth"); it != reply->end() && it->is_string()) return it->get<std::string>();
    return fail(error::network("broadcasting/auth: missing 'auth' field"));
}

WebsocketUrl websocket_url(const ReverbConfig& config, std::string_view version) {
    WebsocketUrl url;
    // Whatever is not "http", in any case, gets TLS, including an empty or unknown scheme.
    url.secure = !iequals_ascii(config.scheme, "http");
    const std::uint16_t default_port = url.secure ? 443 : 80;
    url.host = config.host;
    url.port = config.port;
    // The default port is left out, as is usual in a Host header: with TLS, port 443 gives
    // "ws.example" and 8080 gives "ws.example:8080".
    url.authority = config.port == default_port ? config.host : fmt::format("{}:{}", config.host, config.port);
    url.target = fmt::format("/app/{}?protocol=7&client=launcher&version={}", config.key, version);
    return url;
}

std::string private_subscribe_frame(std::string_view auth, std::string_view channel) {
    nlohmann::json frame;
    frame["event"] = "pusher:subscribe";
    frame["data"] = {{"auth", auth}, {"channel", channel}};
    return frame.dump();
}

std::string public_subscribe_frame(std::string_view channel) {
    nlohmann::json frame;
    frame["event"] = "pusher:subscribe";
    // The double braces matter: a list of key and value pairs becomes an object, while {"channel",
    // channel} would become an array.
    frame["data"] = {{"channel", channel}};
    return frame.dump();
}

std::string ping_frame() {
    nlohmann::json frame;
    frame["event"] = "pusher:ping";
    // Set explicitly, as an untouched value would be written as null instead of {}.
    frame["data"] = nlohmann::json::object();
    return frame.dump();
}

// ---- Queue and channel set -------------------------------------------------

bool SubscribeQueue::send(std::string name) {
    std::function<void()> listener;
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver_closed) return false;
        m_items.push_back(std::move(name));
        listener = m_listener;
    }
    // Called on a copy after the lock is released, so the listener may use the queue itself
    // without deadlock. A call may therefore still be under way when close_receiver or
    // set_listener returns.
    if (listener) listener();
    return true;
}

std::optional<std::string> SubscribeQueue::try_receive() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty()) return std::nullopt;
    auto name = std::move(m_items.front());
    m_items.pop_front();
    return name;
}

bool SubscribeQueue::has_items() const {
    std::lock_guard lock(m_mutex);
    return !m_items.empty();
}

// Final: names still queued are dropped, and send returns false from then on.
void SubscribeQueue::close_receiver() {
    std::lock_guard lock(m_mutex);
    m_receiver_closed = true;
    m_items.clear();
    m_listener = nullptr;
}

// Names queued earlier do not trigger the new listener; has_items tells whether there are some.
void SubscribeQueue::set_listener(std::function<void()> listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

// True only when the name was not there yet.
bool ChannelSet::add(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return m_names.insert(name).second;
}

// A copy, so the caller can go through it without holding the lock; later additions do not show in
// it.
std::vector<std::string> ChannelSet::snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_names.begin(), m_names.end()};
}

}  // namespace tolvan::realtime
