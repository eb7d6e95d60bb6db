/*
 * Builds the presence payload, posts it and adapts the status to the user's idle time. One loop
 * posts the current payload at each heartbeat interval; the other measures idle time and lets
 * decide pick a status change. Replies pass through publish_reply, and the status recorded there
 * feeds the next idle decision. Payload, override, last status and automatic mode each have their
 * own mutex. The automatic mode's mutex stays held while an automatic change is posted, so it must
 * be taken before the other three.
 */
#include "presence/presence.hpp"

#include "core/log.hpp"

namespace tolvan::presence {
namespace {

using Json = nlohmann::json;

Result<PresenceDetails> decode_details(const json::Value& v) {
    PresenceDetails d;
    std::optional<json::Value> game_session;
    json::Record r(v, "struct PresenceDetails");
    r.optional("kind", d.kind)
        .optional("tenant", d.tenant)
        .optional("profile_id", d.profile_id)
        .optional("profile_username", d.profile_username)
        .custom("game_session", false, [&d](const json::Value& g) -> Result<void> {
            // Kept as raw JSON, whatever its shape; no field inside it is checked here.
            d.game_session = Json(g.to_nlohmann());
            return {};
        });
    TRY(r.finish());
    return d;
}

// A missing key and a value that is not text both read as absent, so a malformed field is dropped
// instead of failing the whole object.
std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A text "status" at the top level wins; otherwise the one inside "data" is used, so {"data":
// {"status": "away"}} gives "away".
std::optional<std::string> reply_status(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    if (auto it = answer.find("status"); it != answer.end() && it->is_string()) return it->get<std::string>();
    if (auto data = answer.find("data"); data != answer.end() && data->is_object())
        if (auto it = data->find("status"); it != data->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

}  // namespace

std::string default_origin() { return "launcher"; }

PresencePayload in_launcher_payload() {
    PresencePayload p;
    p.presence = PresenceDetails{};
    // The status stays unset, so the body made from this payload has no "status" key.
    p.presence->kind = "in_launcher";
    p.origin = default_origin();
    return p;
}

// Unset optional fields are left out of the body, not written as null; "origin" is always present.
Result<Json> payload_to_json(const PresencePayload& payload) {
    Json body = Json::object();
    if (payload.status) body["status"] = *payload.status;
    if (payload.presence) {
        const auto& d = *payload.presence;
        Json details = Json::object();
        if (d.kind) details["kind"] = *d.kind;
        if (d.tenant) details["tenant"] = *d.tenant;
        if (d.profile_id) details["profile_id"] = *d.profile_id;
        if (d.profile_username) details["profile_username"] = *d.profile_username;
        if (d.game_session) details["game_session"] = *d.game_session;
        body["presence"] = std::move(details);
    }
    body["origin"] = payload.origin;
    // Texts from the front end may hold any bytes; the body must be valid JSON.
    try {
        (void)body.dump();
    } catch (const std::exception& e) {
        // dump() throws on text that is not valid UTF-8. The trial run turns that into an error
        // here, before the body reaches the poster.
        return fail(error::json(e.what()));
    }
    return body;
}

Result<PresencePayload> decode_payload(const json::Value& value) {
    PresencePayload p;
    std::optional<std::string> origin;
    json::Record r(value, "struct PresencePayload");
    r.optional("status", p.status)
        .custom("presence", false,
                [&p](const json::Value& v) -> Result<void> {
                    // An explicit null leaves the presence unset, the same as a missing key.
                    if (v.is_null()) return {};
                    p.presence = TRY(decode_details(v));
                    return {};
                })
        .optional("origin", origin);
    TRY(r.finish());
    p.origin = origin.value_or(default_origin());
    return p;
}

// The lenient counterpart of decode_details: it cannot report an error, and input that is not an
// object gives empty details.
PresenceDetails details_from_json(const nlohmann::ordered_json& details) {
    PresenceDetails d;
    if (!details.is_object()) return d;
    d.kind = text_member(details, "kind");
    d.tenant = text_member(details, "tenant");
    d.profile_id = text_member(details, "profile_id");
    d.profile_username = text_member(details, "profile_username");
    if (auto it = details.find("game_session"); it != details.end() && !it->is_null()) d.game_session = Json(*it);
    return d;
}

// Answers the status to post, if any, and the automatic mode to keep. From None and "online", an
// idle time of exactly kAwayAfter gives "away" and mode Away; a later call with idle 0 gives
// "online" and mode None.
IdleDecision decide(AutoStatus mode, std::string_view current, std::uint64_t idle) {
    const bool active = idle < kAwayAfter;
    const bool offline_idle = idle >= kOfflineAfter;
    switch (mode) {
        case AutoStatus::None:
            // Only "online" is ever replaced automatically, so another status the user chose
            // survives any idle time.
            if (current != "online" || active) return {std::nullopt, AutoStatus::None};
            if (offline_idle) return {"offline", AutoStatus::Offline};
            return {"away", AutoStatus::Away};
        case AutoStatus::Away:
            // "online" is accepted too, because the last known status stays "online" when the
            // "away" post failed or its reply held no status. Any other value means the status was
            // changed elsewhere, so the automatic mode gives up without posting.
            if (current != "away" && current != "online") return {std::nullopt, AutoStatus::None};
            if (active) return {"online", AutoStatus::None};
            if (offline_idle) return {"offline", AutoStatus::Offline};
            return {std::nullopt, AutoStatus::Away};
        case AutoStatus::Offline:
            if (current != "offline" && current != "online") return {std::nullopt, AutoStatus::None};
            if (active) return {"online", AutoStatus::None};
            return {std::nullopt, AutoStatus::Offline};
    }
    return {std::nullopt, mode};
}

// ---- State -------------------------------------------------------------------

std::shared_ptr<PresenceState> PresenceState::create(Poster post, std::shared_ptr<platform::IdleTime> idle,
                                                     Clock& clock, rt::TaskGroup& tasks) {
    // Must be owned by a shared_ptr: spawn_loop calls shared_from_this().
    return std::make_shared<PresenceState>(std::move(post), std::move(idle), clock, tasks);
}

PresenceState::PresenceState(Poster post, std::shared_ptr<platform::IdleTime> idle, Clock& clock, rt::TaskGroup& tasks)
    : m_post(std::move(post)), m_idle(std::move(idle)), m_clock(clock), m_tasks(tasks) {}

void PresenceState::spawn_loop(std::string name, const std::stop_source& own, Loop loop) {
    m_tasks.spawn(std::move(name), [self = shared_from_this(), own, loop](std::stop_token group) {
        // Either stop ends the loop: stop() through its own source, or the owner's group.
        std::stop_source source = own;
        // If the group has already been asked to stop, the callback runs at once. It is declared
        // after source, so it is unregistered before source is destroyed.
        std::stop_callback link(group, [&source] { source.request_stop(); });
        ((*self).*loop)(source.get_token());
    });
}

void PresenceState::start() {
    {
        std::lock_guard slot(m_heartbeat_slot);
        // A filled slot means the loop was started and not stopped since, so a repeated start()
        // adds no second loop. stop() empties the slots, which lets start() run again.
        if (m_heartbeat_stop) return;
        m_heartbeat_stop.emplace();
        spawn_loop("presence-heartbeat", *m_heartbeat_stop, &PresenceState::heartbeat_loop);
    }
    std::lock_guard slot(m_idle_slot);
    if (m_idle_stop) return;
    m_idle_stop.emplace();
    spawn_loop("presence-idle", *m_idle_stop, &PresenceState::idle_watcher);
}

// Asks both loops to end without waiting for them, then posts a separate offline payload. The
// stored payload is left untouched.
void PresenceState::stop() {
    {
        std::lock_guard slot(m_heartbeat_slot);
        if (m_heartbeat_stop) m_heartbeat_stop->request_stop();
        m_heartbeat_stop.reset();
    }
    {
        std::lock_guard slot(m_idle_slot);
        if (m_idle_stop) m_idle_stop->request_stop();
        m_idle_stop.reset();
    }
    // Waits for an idle cycle that is deciding or posting, since idle_cycle holds the same mutex
    // throughout.
    set_auto_status(AutoStatus::None);
    PresencePayload offline;
    offline.status = "offline";
    offline.origin = default_origin();
    auto body = payload_to_json(offline);
    if (!body) return;
    if (auto posted = m_post(*body); !posted)
        log::debug(kLogTarget, "presence: offline notice failed (non-critical)", {{"error", posted.error().display()}});
}

Json PresenceState::set_and_push(PresencePayload payload) {
    payload.origin = default_origin();
    // Forgets any automatic mode, so the status set here counts as the user's own. Were the mode
    // still Away, a hand-picked "away" would be turned to "online" at the next activity.
    set_auto_status(AutoStatus::None);
    {
        std::lock_guard lock(m_payload_mutex);
        m_payload = std::move(payload);
    }
    auto answer = heartbeat();
    // A failed post is published as null: the listener learns of it, while the last known status
    // stays as it was.
    publish_reply(answer ? *answer : Json(nullptr));
    return answer ? *answer : Json(nullptr);
}

std::optional<Json> PresenceState::heartbeat() {
    PresencePayload sent = this->payload();
    // The override replaces the whole presence object, with no merging of fields; status and
    // origin still come from the stored payload. Both getters return copies, so neither of their
    // locks is held during the post.
    if (auto details = presence_override()) sent.presence = std::move(details);
    auto body = payload_to_json(sent);
    if (!body) {
        log::warn(kLogTarget, "presence: serialize payload", {{"error", body.error().display()}});
        return std::nullopt;
    }
    auto answer = m_post(*body);
    if (!answer) {
        log::warn(kLogTarget, "presence: heartbeat failed", {{"error", answer.error().display()}});
        return std::nullopt;
    }
    log::trace(kLogTarget, "presence: heartbeat ok");
    return *answer;
}

void PresenceState::publish_reply(const Json& answer) {
    // Recorded even when nobody listens, because idle_cycle needs it. A reply without a status
    // keeps the earlier one.
    if (auto status = reply_status(answer)) {
        std::lock_guard lock(m_status_mutex);
        m_last_status = std::move(status);
    }
    if (!m_reply_listener) return;
    m_replies.set(answer);
    // Runs after the reply is set, so the hook can already read it. During an automatic change it
    // runs with m_auto_mutex held, so it must not call set_and_push, stop or auto_status, which
    // take that mutex.
    if (m_reply_hook) m_reply_hook();
}

void PresenceState::heartbeat_loop(std::stop_token stop) {
    // The first heartbeat goes out at once, before any sleep.
    do {
        if (auto answer = heartbeat()) publish_reply(*answer);
    } while (m_clock.sleep_for(kHeartbeatInterval, stop));
}

void PresenceState::idle_watcher(std::stop_token stop) {
    do {
        idle_cycle();
    } while (m_clock.sleep_for(kIdleCycle, stop));
}

void PresenceState::idle_cycle() {
    std::uint64_t idle = 0;
    Result<std::uint64_t> measured = m_idle ? m_idle->idle_seconds() : fail(error::runtime("no idle source"));
    if (measured) {
        // A failed measurement leaves idle at 0, which counts as active and so also ends an
        // automatic away or offline.
        idle = *measured;
    } else {
        log::trace(kIdleTarget, "idle: get_time failed, treating as active",
                   {{"error", "XScreenSaverQueryInfo failed"}});
    }
    m_idle_seconds.store(idle);
    // Until a reply has carried a status, the user counts as online.
    const std::string current = last_server_status().value_or("online");
    // Held across the post as well, so that a mode reset by set_and_push cannot be overwritten by
    // the older decision stored below.
    std::lock_guard hold(m_auto_mutex);
    const auto decision = decide(m_auto, current, idle);
    if (decision.apply) apply_auto_status(*decision.apply);
    m_auto = decision.mode;
}

void PresenceState::apply_auto_status(const std::string& status) {
    {
        std::lock_guard lock(m_payload_mutex);
        // The status stays in the stored payload, so if this post fails the next heartbeat sends
        // it again.
        m_payload.status = status;
        m_payload.origin = default_origin();
    }
    if (auto answer = heartbeat()) publish_reply(*answer);
}

// Posts nothing itself: the next heartbeat picks the change up, and an empty value brings the
// stored presence back.
void PresenceState::set_override(std::optional<PresenceDetails> details) {
    std::lock_guard lock(m_override_mutex);
    m_override = std::move(details);
}

std::optional<PresenceDetails> PresenceState::presence_override() const {
    std::lock_guard lock(m_override_mutex);
    return m_override;
}

PresencePayload PresenceState::payload() const {
    std::lock_guard lock(m_payload_mutex);
    return m_payload;
}

std::optional<std::string> PresenceState::last_server_status() const {
    std::lock_guard lock(m_status_mutex);
    return m_last_status;
}

// Can block for as long as an automatic status post takes, because idle_cycle keeps this mutex
// meanwhile.
AutoStatus PresenceState::auto_status() const {
    std::lock_guard lock(m_auto_mutex);
    return m_auto;
}

void PresenceState::set_auto_status(AutoStatus mode) {
    std::lock_guard lock(m_auto_mutex);
    m_auto = mode;
}

}  // namespace tolvan::presence
