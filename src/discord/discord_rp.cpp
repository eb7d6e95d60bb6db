/*
 * Turns the backend's presence answer and the player's privacy setting into a Discord activity,
 * refreshed by one background loop. A cycle rereads the privacy setting, parses the answer into a
 * PresenceView, gets an invitation if the player can be joined, then builds the activity and sends
 * it over the IPC client, or clears it. m_mutex guards the cached privacy and invitation and is
 * not held during backend calls. m_ipc_mutex covers the connection for a whole exchange, and
 * m_loop_mutex the loop's start and stop. A failed send drops the connection, so a later cycle
 * reconnects.
 */
#include "discord/discord_rp.hpp"

#include <algorithm>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvan::discord {
namespace {

using Json = nlohmann::json;

// Accepts both a wrapped answer {"data": {...}} and a bare one. The result refers into the
// argument, so the caller must keep that answer alive while it uses the result.
const Json& data_or_self(const Json& answer) {
    if (answer.is_object()) {
        auto it = answer.find("data");
        if (it != answer.end()) return *it;
    }
    return answer;
}

std::optional<std::string> string_member(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace

Privacy parse_privacy(const Json& answer) {
    const Json& data = data_or_self(answer);
    Privacy privacy;
    if (data.is_object()) {
        auto it = data.find("discord_rich_presence");
        // Only an explicit false turns the presence off. A missing member, null or a string such
        // as "false" leaves it on, as does an answer that is not an object.
        privacy.discord_rich_presence = !(it != data.end() && it->is_boolean() && !it->get<bool>());
        privacy.joinable_by = string_member(data, "joinable_by").value_or("friends");
    }
    return privacy;
}

std::string tenant_display_name(std::string_view slug) {
    if (slug == "vellmoor") return "Vellmoor";
    if (slug == "quorral") return "Quorral";
    return std::string(slug);
}

// Names a server only when its host is exactly one label under server_domain. With domain
// "play.test", the host "eu.play.test" has 12 characters against 9, the character at index 2 is
// the dot, and the label "eu" gives "Vellmoor Eu". "a.eu.play.test" is refused for its inner dot,
// and "play.test" itself for having no label.
std::optional<std::string> server_display_name(std::string_view host, std::string_view server_domain) {
    // This length check also keeps the index and the substr length on the next lines from wrapping
    // below zero.
    if (server_domain.empty() || host.size() <= server_domain.size() + 1) return std::nullopt;
    if (!host.ends_with(server_domain) || host[host.size() - server_domain.size() - 1] != '.') return std::nullopt;
    std::string label(host.substr(0, host.size() - server_domain.size() - 1));
    if (label.empty() || label.find('.') != std::string::npos) return std::nullopt;
    return "Vellmoor " + upper_first_unicode(label);
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
    auto ms = parse_rfc3339_ms(text);
    if (!ms) return std::nullopt;
    // Rounds down on both sides of 1970, where plain division would round negative values towards
    // zero: 1500 ms gives 1, and -1500 ms gives -(2499 / 1000) = -2.
    return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

Json activity_to_json(const Activity& activity, const Settings& settings) {
    Json out;
    out["details"] = activity.details;
    if (activity.state) out["state"] = *activity.state;
    Json assets = Json::object();
    if (activity.tenant) assets["large_image"] = *activity.tenant;
    if (activity.tenant_name) assets["large_text"] = *activity.tenant_name;
    // Any kind_key other than "in_game" gets the launcher image, so this test must match the keys
    // set in build_activity.
    assets["small_image"] = activity.kind_key == "in_game" ? settings.game_asset : settings.launcher_asset;
    if (activity.small_text) assets["small_text"] = *activity.small_text;
    out["assets"] = assets;
    out["timestamps"] = Json{{"start", activity.start}};
    if (activity.button_label)
        out["buttons"] =
            Json::array({Json{{"label", *activity.button_label}, {"url", activity.button_url.value_or("")}}});
    return out;
}

// Nothing here means that the answer tells nothing about presence, and cycle then clears the
// activity. An answer with only a status still gives a view, with kind unset, which build_activity
// shows as being in the launcher.
std::optional<PresenceView> read_presence(const std::optional<Json>& answer) {
    if (!answer || answer->is_null()) return std::nullopt;
    const Json& data = data_or_self(*answer);
    if (!data.is_object() || (!data.contains("status") && !data.contains("presence"))) return std::nullopt;
    PresenceView view;
    view.status = string_member(data, "status").value_or("online");
    auto presence = data.find("presence");
    if (presence != data.end() && presence->is_object()) {
        view.kind = string_member(*presence, "kind");
        view.tenant = string_member(*presence, "tenant");
        auto session = presence->find("game_session");
        if (session != presence->end() && session->is_object()) {
            view.server_name = string_member(*session, "server_name");
            view.channel = string_member(*session, "channel");
            view.joined_at = string_member(*session, "joined_at");
            auto joinable = session->find("joinable");
            // Unlike the privacy flag, this one defaults to false: without an explicit true, no
            // invitation is requested.
            view.joinable = joinable != session->end() && joinable->is_boolean() && joinable->get<bool>();
        }
    }
    return view;
}

// Besides deciding on the button, this is the guard for invite_url, which dereferences server_name
// and tenant without checking them. Keep both tests here if the conditions change.
bool wants_invite(const PresenceView& view, const Privacy& privacy) {
    return view.kind == "in_game" && view.server_name && !trim_unicode(*view.server_name).empty() && view.joinable &&
           view.status != "invisible" && view.status != "dnd" && privacy.joinable_by != "nobody" &&
           privacy.discord_rich_presence && view.tenant && !view.tenant->empty();
}

Activity build_activity(const PresenceView& view, const std::optional<std::string>& invite_url, std::int64_t started_at,
                        std::string_view server_domain) {
    Activity activity;
    if (view.tenant && !view.tenant->empty()) {
        activity.tenant = *view.tenant;
        activity.tenant_name = tenant_display_name(*view.tenant);
    }
    // Counts from the start of the program, unless a readable joined_at replaces it further down
    // for a player in a game.
    activity.start = started_at;
    if (view.kind != "in_game") {
        activity.details = "Dans le launcher";
        activity.small_text = "Dans le launcher";
        activity.kind_key = "in_launcher";
        return activity;
    }
    activity.details = "En jeu";
    activity.kind_key = "in_game";
    const std::string server = view.server_name ? std::string(trim_unicode(*view.server_name)) : std::string();
    if (!server.empty()) {
        // Drops a port before the name lookup: "eu.play.test:25565" becomes "eu.play.test".
        // Without a colon, find returns npos and substr keeps the whole text. A host outside
        // server_domain is shown as it is.
        const std::string host = server.substr(0, server.find(':'));
        const std::string text = server_display_name(host, server_domain).value_or(host);
        activity.state = "sur " + text;
        activity.small_text = "En jeu \u00b7 " + text;
    } else {
        activity.small_text = "En jeu";
    }
    if (view.joined_at)
        if (auto joined = parse_rfc3339_seconds(*view.joined_at)) activity.start = *joined;
    // wants_invite already refuses "dnd", so cycle passes no link in that case. The test here
    // keeps the rule for callers that pass a link themselves.
    if (invite_url && view.status != "dnd") {
        activity.button_label = "Rejoindre";
        activity.button_url = *invite_url;
    }
    return activity;
}

DiscordRpState::DiscordRpState(Request request, Settings settings, Clock& clock, Connector connect)
    : m_request(std::move(request)),
      m_settings(std::move(settings)),
      m_clock(clock),
      m_connect(std::move(connect)),
      m_started_at(unix_seconds(clock)) {
    // The default connector uses empty options, so the folder, deadline and process id take the
    // defaults of IpcOptions.
    if (!m_connect) m_connect = [](const std::string& id) { return IpcClient::connect(id, {}); };
}

// The loop's thread captures this, so it has to end before the members are destroyed.
DiscordRpState::~DiscordRpState() { stop(); }

void DiscordRpState::start(std::function<std::optional<Json>()> latest) {
    std::lock_guard lock(m_loop_mutex);
    if (m_loop.joinable()) return;
    m_loop = rt::spawn("discord_rp", [this, latest = std::move(latest)](std::stop_token stop) {
        rt::run_guarded("discord_rp", [&] {
            log::info(kLogTarget, "discord_rp: service loop started");
            while (!stop.stop_requested()) {
                const auto wait = cycle(latest());
                // The wait is computed after the cycle, so time spent on backend and IPC calls
                // adds to the interval. The stop token is passed in so that stop need not sit out
                // the full wait.
                m_wake.wait_until(m_clock, m_clock.now() + wait, stop);
            }
        });
    });
}

void DiscordRpState::stop() {
    // Held through the join, so a concurrent start waits until the old loop is gone. The loop
    // itself must never take this mutex, or the join would deadlock.
    std::lock_guard lock(m_loop_mutex);
    m_loop.request_stop();
    m_loop.join();
}

Result<void> DiscordRpState::set_enabled(bool enabled) {
    // The backend comes first: TRY returns on failure, before the cached value changes or the loop
    // is woken.
    TRY(m_request("PATCH", kPrivacyPath, Json{{"discord_rich_presence", enabled}}));
    {
        std::lock_guard lock(m_mutex);
        m_privacy.discord_rich_presence = enabled;
    }
    wake();
    return {};
}

Privacy DiscordRpState::privacy() const {
    std::lock_guard lock(m_mutex);
    return m_privacy;
}

std::optional<JoinInvite> DiscordRpState::invite() const {
    std::lock_guard lock(m_mutex);
    return m_invite;
}

// Reads the setting at most once per kCycle, even when cycles come faster through wake or kRetry.
// After a read at 0 s, retries at 15, 30 and 45 s use the cached value.
void DiscordRpState::refresh_privacy() {
    const auto now = m_clock.now();
    {
        std::lock_guard lock(m_mutex);
        if (m_last_privacy_read && now - *m_last_privacy_read < kCycle) return;
        // Set before the request, so a failed read also waits a full kCycle before the next try.
        m_last_privacy_read = now;
    }
    auto answer = m_request("GET", kPrivacyPath, std::nullopt);
    if (!answer) {
        log::debug(kLogTarget, "discord_rp: get_privacy failed \u2014 garde l'ancienne pref",
                   {{"error", answer.error().display()}});
        return;
    }
    std::lock_guard lock(m_mutex);
    m_privacy = parse_privacy(*answer);
}

// Returns a link for the view's server, reusing the stored one while it has at least kInviteMargin
// seconds left. An invitation made at 0 s for 3600 s is reused up to 3299 s and replaced from 3300
// s on. A failure only costs the button, as the activity is still sent without a link.
std::optional<std::string> DiscordRpState::invite_url(const PresenceView& view) {
    const std::string& server = *view.server_name;
    const std::int64_t now = unix_seconds(m_clock);
    {
        std::lock_guard lock(m_mutex);
        if (m_invite && m_invite->target_server == server && m_invite->expires_at >= now + kInviteMargin)
            return m_invite->url;
    }
    Json body{
        {"tenant", *view.tenant}, {"target_server", server}, {"policy", "open_link"}, {"expires_in_seconds", 3600}};
    if (view.channel && !view.channel->empty()) body["target_channel"] = *view.channel;
    auto answer = m_request("POST", kInvitesPath, body);
    if (!answer) {
        log::debug(kLogTarget, "discord_rp: invite create failed \u2014 pas de bouton Rejoindre",
                   {{"error", answer.error().display()}, {"server", server}});
        return std::nullopt;
    }
    const Json& data = data_or_self(*answer);
    auto url = string_member(data, "url");
    if (!url) return std::nullopt;
    // Falls back to the lifetime asked for when the backend gives no readable expiry.
    std::int64_t expires = now + 3600;
    if (auto text = string_member(data, "expires_at"))
        if (auto parsed = parse_rfc3339_seconds(*text)) expires = *parsed;
    std::lock_guard lock(m_mutex);
    m_invite = JoinInvite{server, *url, expires};
    return url;
}

// Sends the activity, or clears it when there is none. Callers that clear pass false for
// connect_if_needed: without a connection there is nothing to clear, so that counts as success.
Result<void> DiscordRpState::set_activity(const std::optional<Activity>& activity, bool connect_if_needed) {
    std::lock_guard lock(m_ipc_mutex);
    if (!m_ipc) {
        if (!connect_if_needed) return {};
        m_ipc = TRY(m_connect(m_settings.application_id));
        if (!m_ipc) return fail(error::runtime("no discord client after connect"));
    }
    auto done =
        m_ipc->set_activity(activity ? std::optional<Json>(activity_to_json(*activity, m_settings)) : std::nullopt);
    // After a timeout the stream may stop in the middle of a frame, so the client is not reused
    // after any failure.
    if (!done) m_ipc.reset();
    return done;
}

std::chrono::seconds DiscordRpState::cycle(const std::optional<Json>& answer) {
    refresh_privacy();
    const Privacy privacy = this->privacy();
    const auto view = read_presence(answer);
    // With the presence switched off or no usable answer, the activity is cleared and a failure to
    // do so is ignored.
    if (!privacy.discord_rich_presence || !view) {
        (void)set_activity(std::nullopt, false);
        return kCycle;
    }
    std::optional<std::string> url;
    if (wants_invite(*view, privacy)) url = invite_url(*view);
    if (view->status == "offline" || view->status == "invisible") {
        (void)set_activity(std::nullopt, false);
        return kCycle;
    }
    auto done = set_activity(build_activity(*view, url, m_started_at, m_settings.server_domain), true);
    if (!done) {
        log::debug(kLogTarget, "discord_rp: set_activity failed (Discord absent ?) \u2014 retry",
                   {{"error", done.error().display()}});
        // Discord may simply not be running yet, so the next try comes after 15 s instead of 60.
        return kRetry;
    }
    return kCycle;
}

}  // namespace tolvan::discord
