/*
 * Holds the demo's conversations, messages and known players in memory and carries out each chat
 * operation on them. A request method locks m_mutex, looks up its conversation or message through
 * the caller's membership, checks rights and input, changes the state and renders JSON as that
 * caller may see it. Helpers such as find, append, next_id and the JSON builders take no lock and
 * count on the caller holding it. Failures come back as a Reply with an error code. A player has
 * to go through meet first, which records the handle and seeds the starting conversations.
 */
#include "chat_world.hpp"

#include <algorithm>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "demo_people.hpp"

namespace tolvan::devserver {

namespace {

// Counted in code points, not bytes, and shared by send and edit, so an edit cannot grow a message
// past what send accepts.
constexpr std::size_t kMaxBody = 4000;
// Upper bound for one page of messages; a larger request is cut down to it, not refused.
constexpr int kMaxLimit = 100;

// When no message is given the code serves as both, so clients find the two keys in every error.
Reply error_reply(int status, const std::string& code, const std::string& message = {}) {
    return {status, {{"error", code}, {"message", message.empty() ? code : message}}};
}

// Absent, null and non-string values all give nullopt, so callers that must tell "absent" from
// "cleared" test contains first. The object check comes first because a JSON array or number has
// no keys to index.
std::optional<std::string> opt_text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
}

// Writes an absent value as an explicit null, so the key is still present in the answer.
Json opt_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Code points, for the 4000-character limit and the reply excerpt.
std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx and are skipped.
    // "é!" is C3 A9 21: C3 and 21 count, A9 does not, giving 2.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts only in front of a character's first byte, so a multi-byte character is never split. For
// "éa" and a count of 1, the "é" raises seen to 1, its second byte is skipped, and the "a" at
// index 2 triggers the cut, leaving the two bytes of "é". A shorter text comes back whole.
std::string first_code_points(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Reactions compare without the variation selectors U+FE0E / U+FE0F.
std::string bare_emoji(std::string emoji) {
    // Each selector is three bytes long in UTF-8, hence the erase of 3; the search repeats until
    // none is left.
    for (const char* selector : {"\xEF\xB8\x8E", "\xEF\xB8\x8F"})
        for (std::size_t at; (at = emoji.find(selector)) != std::string::npos;) emoji.erase(at, 3);
    return emoji;
}

// Hidden means "blocked" with no overturn time. A message without a moderation object, a merely
// flagged one, and a blocked one whose decision was overturned all stay visible.
bool is_hidden_by_moderation(const ChatMessage& m) {
    return m.moderation.is_object() && m.moderation.value("status", "ok") == "blocked" &&
           m.moderation.value("overturned_at", Json(nullptr)).is_null();
}

}  // namespace

// UTC time moved by the given seconds: -3600 is an hour ago. The width is fixed, with
// milliseconds, so comparing two of these strings as text orders them by time, which list relies
// on.
std::string iso_now(long long offset_seconds) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) +
                     std::chrono::seconds(offset_seconds);
    return date::format("%FT%TZ", now);
}

// The allowed set holds bare forms, so the heart passes with or without its variation selector.
bool ChatWorld::reaction_allowed(const std::string& emoji) {
    static const std::set<std::string> allowed = {"\U0001F44D", "\U0001F44E", "\u2764",     "\U0001F602",
                                                  "\U0001F62E", "\U0001F622", "\U0001F525", "\U0001F389"};
    return allowed.contains(bare_emoji(emoji));
}

// Every person of the demo a player can befriend, and the players met.
bool ChatWorld::known(const std::string& user_id) const {
    return demo_person(user_id) || demo_stranger(user_id) || m_handles.contains(user_id);
}

// Demo people and strangers come before the players met; an id found nowhere gives an empty
// handle.
std::string ChatWorld::handle_of(const std::string& user_id) const {
    if (const auto* p = demo_person(user_id)) return p->handle;
    if (const auto* p = demo_stranger(user_id)) return p->handle;
    const auto it = m_handles.find(user_id);
    return it == m_handles.end() ? std::string() : it->second;
}

// One counter serves all prefixes, so a number is never shared by a conversation and a message. A
// serial of 12 gives "msg_00000012". The caller must hold the lock. Prefixes have to stay within
// letters, digits and underscore, the set the routes accept in an id.
std::string ChatWorld::next_id(const char* prefix) { return fmt::format("{}{:08}", prefix, ++m_serial); }

// True for the creator and the ops. Someone who is not a member gets false, as does either side of
// a direct conversation, where both roles are "member".
bool ChatWorld::manages(const Conversation& conv, const std::string& user) {
    for (const auto& m : conv.members)
        if (m.user_id == user) return m.role == "creator" || m.role == "op";
    return false;
}

// An unknown conversation and one the user does not belong to both give null, so callers answer
// 404 in both cases and do not reveal that it exists. The pointer leads into m_convs: use it only
// under the lock and not after conversations are added or erased.
Conversation* ChatWorld::find(const std::string& conv_id, const std::string& me) {
    for (auto& c : m_convs) {
        if (c.id != conv_id) continue;
        for (const auto& m : c.members)
            if (m.user_id == me) return &c;
        return nullptr;
    }
    return nullptr;
}

// Searches every conversation by message id, then applies the membership rule of find. Both
// pointers are set or both are null, so callers test only the message.
std::pair<Conversation*, ChatMessage*> ChatWorld::find_message(const std::string& message_id, const std::string& me) {
    for (auto& c : m_convs)
        for (auto& m : c.messages)
            if (m.id == message_id) {
                if (!find(c.id, me)) return {nullptr, nullptr};
                return {&c, &m};
            }
    return {nullptr, nullptr};
}

Json ChatWorld::member_json(const ChatMember& member) const {
    // Null for players and strangers, who are then shown as uncertified and online in the
    // launcher; only demo people have a presence of their own.
    const auto* person = demo_person(member.user_id);
    return {{"user_id", member.user_id},
            {"handle", handle_of(member.user_id)},
            {"avatar_url", nullptr},
            {"role", member.role},
            {"title", opt_json(member.title)},
            {"title_color", opt_json(member.title_color)},
            {"certified", person ? person->certified : false},
            {"presence",
             person ? user_presence(*person)
                    : Json{{"status", "online"},
                           {"presence", {{"kind", "in_launcher"}, {"tenant", nullptr}, {"game_session", nullptr}}},
                           {"last_seen_at", nullptr}}}};
}

// The "me" flag depends on the viewer, so this list cannot be shared between recipients. Entries
// without users are left out.
Json ChatWorld::reactions_json(const ChatMessage& message, const std::string& me) const {
    Json list = Json::array();
    for (const auto& [emoji, users] : message.reactions) {
        if (users.empty()) continue;
        list.push_back({{"emoji", emoji},
                        {"count", users.size()},
                        {"me", std::find(users.begin(), users.end(), me) != users.end()}});
    }
    return list;
}

// Renders a message for one viewer. The same message can differ between two members: a blocked
// body is sent to its author only, and the reaction flags are personal.
Json ChatWorld::message_json(const Conversation& conv, const ChatMessage& m, const std::string& me) const {
    Json reply = nullptr;
    // The quoted message is looked up in the same conversation at render time, so a later edit or
    // deletion shows in the excerpt. An id that is not found leaves reply_to null.
    if (m.reply_to_id) {
        for (const auto& q : conv.messages) {
            if (q.id != *m.reply_to_id) continue;
            // A quote of a deleted or blocked message keeps its author but loses the excerpt, for
            // every viewer, or the quote would show text that the message itself withholds.
            const bool gone = q.deleted_at.has_value() || is_hidden_by_moderation(q);
            reply = {{"id", q.id},
                     {"author", {{"id", q.sender_id}, {"handle", handle_of(q.sender_id)}}},
                     {"excerpt", gone || !q.body ? Json(nullptr) : Json(first_code_points(*q.body, 120))},
                     {"deleted", gone}};
        }
    }
    // A message hidden by moderation travels without its body; "reveal" fetches it.
    const bool withhold = m.deleted_at.has_value() || (is_hidden_by_moderation(m) && m.sender_id != me);
    return {{"id", m.id},
            {"conversation_id", conv.id},
            {"sender_id", m.sender_id},
            {"body", withhold ? Json(nullptr) : opt_json(m.body)},
            {"attachments", m.deleted_at ? Json::array() : m.attachments},
            {"mentions", m.mentions},
            {"moderation", m.moderation},
            {"sent_at", m.sent_at},
            {"edited_at", opt_json(m.edited_at)},
            {"deleted_at", opt_json(m.deleted_at)},
            {"pinned_at", opt_json(m.pinned_at)},
            {"pinned_by", opt_json(m.pinned_by)},
            {"client_message_id", opt_json(m.client_message_id)},
            {"reply_to", reply},
            {"reactions", reactions_json(m, me)},
            {"sender_banned", m.sender_banned},
            {"appeal_submitted", m.appeal_submitted}};
}

// Lists all members, but takes role, title, unread count, read time and favourite state from the
// viewer's own entries. A viewer with no entry in these maps gets 0, null or false.
Json ChatWorld::conversation_json(const Conversation& conv, const std::string& me) const {
    Json members = Json::array();
    Json my_role = nullptr, my_title = nullptr, my_color = nullptr;
    for (const auto& m : conv.members) {
        members.push_back(member_json(m));
        if (m.user_id == me) {
            my_role = m.role;
            my_title = opt_json(m.title);
            my_color = opt_json(m.title_color);
        }
    }
    const auto fav = conv.favorited_at.find(me);
    const auto unread = conv.unread.find(me);
    const auto read = conv.last_read_at.find(me);
    return {{"id", conv.id},
            {"kind", conv.kind},
            {"name", opt_json(conv.name)},
            {"description", opt_json(conv.description)},
            {"icon_url", opt_json(conv.icon_url)},
            {"members", members},
            {"my_role", my_role},
            {"my_title", my_title},
            {"my_title_color", my_color},
            {"unread_count", unread == conv.unread.end() ? 0 : unread->second},
            {"my_last_read_at", read == conv.last_read_at.end() ? Json(nullptr) : Json(read->second)},
            {"last_message", conv.messages.empty() ? Json(nullptr) : message_json(conv, conv.messages.back(), me)},
            {"updated_at", conv.updated_at},
            {"created_at", conv.created_at},
            {"is_favorite", fav != conv.favorited_at.end()},
            {"favorited_at", fav == conv.favorited_at.end() ? Json(nullptr) : Json(fav->second)}};
}

// The single way a message enters a conversation. It fills in the id and time when they are empty,
// so the seed can pass its own past times, and counts the message as unread for everyone but the
// sender. The returned reference holds until the next message is added.
ChatMessage& ChatWorld::append(Conversation& conv, ChatMessage message) {
    message.conversation_id = conv.id;
    if (message.id.empty()) message.id = next_id("msg_");
    if (message.sent_at.empty()) message.sent_at = iso_now();
    // Follows the message's own time and not the clock, so seeded conversations sort by their
    // pretended age.
    conv.updated_at = message.sent_at;
    for (const auto& m : conv.members)
        if (m.user_id != message.sender_id) ++conv.unread[m.user_id];
    conv.messages.push_back(std::move(message));
    return conv.messages.back();
}

void ChatWorld::meet(const std::string& user_id, const std::string& handle) {
    std::lock_guard lock(m_mutex);
    // Stored before seeding, because the seed writes the handle into a mention; a later sign-in
    // under a new handle replaces it.
    m_handles[user_id] = handle;
    // The insert reports true only for a new id, which keeps the seed from running twice for one
    // player.
    if (m_seeded.insert(user_id).second) seed(user_id);
}

Json ChatWorld::list(const std::string& me) {
    std::lock_guard lock(m_mutex);
    std::vector<const Conversation*> mine;
    for (const auto& c : m_convs)
        for (const auto& m : c.members)
            if (m.user_id == me) mine.push_back(&c);
    // Newest first, by text comparison of the ISO times. The stable sort keeps creation order
    // between equal times.
    std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->updated_at > b->updated_at; });
    Json out = Json::array();
    for (const auto* c : mine) out.push_back(conversation_json(*c, me));
    return out;
}

Reply ChatWorld::get(const std::string& me, const std::string& conv_id) {
    std::lock_guard lock(m_mutex);
    const auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    return {200, {{"data", conversation_json(*c, me)}}};
}

// Opens a direct conversation or a group. Checks run before anything is stored, so a refused
// request leaves no trace. The caller may be in the list and is skipped, and duplicates collapse:
// [me, a, a] counts as one other person and is valid for a "dm".
Reply ChatWorld::create(const std::string& me, const Json& body) {
    std::lock_guard lock(m_mutex);
    const auto kind = opt_text(body, "kind").value_or("dm");
    if (kind != "dm" && kind != "group") return error_reply(422, "invalid_kind");
    if (!body.contains("members") || !body["members"].is_array()) return error_reply(422, "members_required");
    std::vector<std::string> others;
    for (const auto& id : body["members"]) {
        if (!id.is_string()) return error_reply(422, "invalid_member");
        const auto text = id.get<std::string>();
        if (text == me) continue;
        if (!known(text)) return error_reply(404, "user_not_found");
        if (std::find(others.begin(), others.end(), text) == others.end()) others.push_back(text);
    }
    // A direct conversation needs exactly one other person, a group at least one. Listing only
    // oneself ends here too.
    if (others.empty() || (kind == "dm" && others.size() != 1)) return error_reply(422, "invalid_members");
    if (kind == "dm") {
        // A pair has one direct conversation: if it exists, whoever opened it, it is returned with
        // 200 in place of 201. The members are compared in both orders for that reason.
        for (const auto& c : m_convs) {
            if (c.kind != "dm" || c.members.size() != 2) continue;
            const bool mine = (c.members[0].user_id == me && c.members[1].user_id == others[0]) ||
                              (c.members[1].user_id == me && c.members[0].user_id == others[0]);
            if (mine) return {200, {{"data", conversation_json(c, me)}}};
        }
    }
    Conversation conv;
    conv.id = next_id("conv_");
    conv.kind = kind;
    if (kind == "group") conv.name = opt_text(body, "name");
    conv.created_at = conv.updated_at = iso_now();
    conv.members.push_back({me, kind == "group" ? "creator" : "member", {}, {}});
    for (const auto& o : others) conv.members.push_back({o, "member", {}, {}});
    m_convs.push_back(std::move(conv));
    // Rendered from the stored element, since conv has been moved from.
    return {201, {{"data", conversation_json(m_convs.back(), me)}}};
}

Reply ChatWorld::update(const std::string& me, const std::string& conv_id, const Json& body) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    // Direct conversations have no name or description to manage, so they are refused like a
    // missing right.
    if (c->kind != "group" || !manages(*c, me)) return error_reply(403, "forbidden");
    if (body.contains("name")) {
        // A name can be replaced but not cleared: null, a non-string and an empty text are all
        // refused.
        const auto name = opt_text(body, "name");
        if (!name || name->empty() || code_points(*name) > 64) return error_reply(422, "invalid_name");
        c->name = name;
    }
    if (body.contains("description")) {
        // Unlike the name, null or any non-string clears the description; leaving the key out
        // keeps it.
        const auto d = opt_text(body, "description");
        if (d && code_points(*d) > 500) return error_reply(422, "invalid_description");
        c->description = d;
    }
    if (body.contains("icon_url")) c->icon_url = opt_text(body, "icon_url");
    c->updated_at = iso_now();
    return {200, {{"data", conversation_json(*c, me)}}};
}

Reply ChatWorld::remove(const std::string& me, const std::string& conv_id) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    // Either side may delete a direct conversation and it disappears for both; a group can be
    // deleted by its creator only, not by an op.
    if (c->kind == "group") {
        bool creator = false;
        for (const auto& m : c->members) creator |= m.user_id == me && m.role == "creator";
        if (!creator) return error_reply(403, "not_creator");
    }
    // Ends the life of what c points to; nothing may read it from here on.
    std::erase_if(m_convs, [&](const Conversation& x) { return x.id == conv_id; });
    return {204, nullptr};
}

// Returns a page newest first, ending just before the "before" message. With 63 messages and a
// limit of 50, the first page covers indexes 62 down to 13 and has_more is true; passing the id at
// index 13 sets end to 13 and start to 0, so the rest follows and has_more is false.
Reply ChatWorld::messages(const std::string& me, const std::string& conv_id, std::optional<std::string> before,
                          int limit) {
    std::lock_guard lock(m_mutex);
    const auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    limit = std::clamp(limit, 1, kMaxLimit);
    std::size_t end = c->messages.size();
    if (before) {
        const auto it =
            std::find_if(c->messages.begin(), c->messages.end(), [&](const auto& m) { return m.id == *before; });
        if (it == c->messages.end()) return error_reply(422, "unknown_before");
        end = static_cast<std::size_t>(it - c->messages.begin());
    }
    // The comparison comes before the subtraction because the values are unsigned: 13 - 50 would
    // wrap to a huge index.
    const std::size_t start = end > static_cast<std::size_t>(limit) ? end - static_cast<std::size_t>(limit) : 0;
    Json page = Json::array();
    // Counting from end with i - 1 lets the loop stop at a start of 0 without going below zero.
    for (std::size_t i = end; i > start; --i) page.push_back(message_json(*c, c->messages[i - 1], me));
    return {200, {{"data", page}, {"meta", {{"has_more", start > 0}}}}};
}

// Validates, detects a retry, then stores. "posted" is optional and receives one entry per
// recipient; it stays untouched on errors and retries, so the caller can treat its contents as
// messages still to be pushed.
Reply ChatWorld::send(const std::string& me, const std::string& conv_id, const Json& body,
                      std::vector<std::pair<std::string, Json>>* posted) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    ChatMessage m;
    m.sender_id = me;
    m.body = opt_text(body, "body");
    // Exactly 4000 code points still pass, however many bytes they take.
    if (m.body && code_points(*m.body) > kMaxBody) return error_reply(422, "body_too_long");
    if (body.contains("attachments") && body["attachments"].is_array()) {
        if (body["attachments"].size() > 4) return error_reply(422, "too_many_attachments");
        for (const auto& a : body["attachments"]) {
            const auto url = opt_text(a, "url").value_or("");
            const auto type = opt_text(a, "type").value_or("");
            if ((type != "image" && type != "gif") || !url.starts_with("https://"))
                return error_reply(422, "invalid_attachment");
            m.attachments.push_back(a);
        }
    }
    // Either a text or an attachment is enough: a GIF alone is valid, an empty string without
    // attachments is not.
    if ((!m.body || m.body->empty()) && m.attachments.empty()) return error_reply(422, "empty_message");
    if (body.contains("mentions") && body["mentions"].is_array()) m.mentions = body["mentions"];
    m.client_message_id = opt_text(body, "client_message_id");
    // A retry with the same client id answers the message already stored.
    if (m.client_message_id)
        for (const auto& old : c->messages)
            if (old.sender_id == me && old.client_message_id == m.client_message_id)
                return {200, {{"data", message_json(*c, old, me)}}};
    // The id is stored unchecked; message_json shows no quote when it matches nothing in this
    // conversation.
    m.reply_to_id = opt_text(body, "reply_to_id");
    // The reference stays usable below because the lock is held and nothing else is appended.
    auto& stored = append(*c, std::move(m));
    if (posted)
        for (const auto& member : c->members)
            if (member.user_id != me && !demo_person(member.user_id))
                posted->emplace_back(member.user_id, message_json(*c, stored, member.user_id));
    return {201, {{"data", message_json(*c, stored, me)}}};
}

// Only the sender may edit, whatever role others have, and a deleted message cannot be brought
// back by an edit. The conversation's updated_at stays, so an edit does not move it up the list.
Reply ChatWorld::edit(const std::string& me, const std::string& message_id, const Json& body) {
    std::lock_guard lock(m_mutex);
    auto [c, m] = find_message(message_id, me);
    if (!m) return error_reply(404, "not_found");
    if (m->sender_id != me || m->deleted_at) return error_reply(403, "forbidden");
    const auto text = opt_text(body, "body");
    if (!text || text->empty() || code_points(*text) > kMaxBody) return error_reply(422, "invalid_body");
    m->body = text;
    m->edited_at = iso_now();
    return {200, {{"data", message_json(*c, *m, me)}}};
}

Reply ChatWorld::remove_message(const std::string& me, const std::string& message_id) {
    std::lock_guard lock(m_mutex);
    auto [c, m] = find_message(message_id, me);
    if (!m) return error_reply(404, "not_found");
    // In a group the creator and ops may delete other people's messages; in a direct conversation
    // only the sender may.
    if (m->sender_id != me && !(c->kind == "group" && manages(*c, me))) return error_reply(403, "forbidden");
    // The entry is kept and only emptied. Pages that start from its id still work, and replies to
    // it can show that it was deleted.
    m->deleted_at = iso_now();
    m->body.reset();
    m->attachments = Json::array();
    return {204, nullptr};
}

Reply ChatWorld::pin(const std::string& me, const std::string& message_id, bool pinned) {
    std::lock_guard lock(m_mutex);
    auto [c, m] = find_message(message_id, me);
    if (!m) return error_reply(404, "not_found");
    // In a direct conversation either side may pin.
    if (c->kind == "group" && !manages(*c, me)) return error_reply(403, "forbidden");
    if (m->deleted_at) return error_reply(422, "message_deleted");
    if (pinned) {
        m->pinned_at = iso_now();
        m->pinned_by = me;
    } else {
        m->pinned_at.reset();
        m->pinned_by.reset();
    }
    return {200, {{"data", message_json(*c, *m, me)}}};
}

// Adds or removes one user's reaction and returns the whole list for that user. Both directions
// are idempotent: adding twice keeps one entry, and removing an absent one changes nothing and
// still answers 200.
Reply ChatWorld::react(const std::string& me, const std::string& message_id, const std::string& emoji, bool add) {
    std::lock_guard lock(m_mutex);
    auto [c, m] = find_message(message_id, me);
    if (!m) return error_reply(404, "not_found");
    // The allowed set matters only when adding; an unlisted emoji on removal simply finds no
    // entry.
    if (add && !reaction_allowed(emoji)) return error_reply(422, "emoji_not_allowed");
    if (m->deleted_at || is_hidden_by_moderation(*m)) return error_reply(422, "message_unavailable");
    // Matching uses the bare form, while the entry keeps the spelling of whoever reacted first. If
    // a heart with U+FE0F is stored, a bare heart adds its user to that entry and does not open a
    // second one.
    const auto key = bare_emoji(emoji);
    auto entry = std::find_if(m->reactions.begin(), m->reactions.end(),
                              [&](const auto& r) { return bare_emoji(r.first) == key; });
    if (add) {
        // The iterator is taken again from insert, as the old one is no longer valid after the
        // list grows.
        if (entry == m->reactions.end()) entry = m->reactions.insert(m->reactions.end(), {emoji, {}});
        if (std::find(entry->second.begin(), entry->second.end(), me) == entry->second.end())
            entry->second.push_back(me);
    } else if (entry != m->reactions.end()) {
        std::erase(entry->second, me);
        // The last user takes the entry along, so a later reaction with this emoji starts anew at
        // the end of the list.
        if (entry->second.empty()) m->reactions.erase(entry);
    }
    return {200, {{"data", {{"reactions", reactions_json(*m, me)}}}}};
}

// Gives any member the body that message_json withholds from others when a message is blocked. A
// deleted message has none left and answers null.
Reply ChatWorld::reveal(const std::string& me, const std::string& message_id) {
    std::lock_guard lock(m_mutex);
    auto [c, m] = find_message(message_id, me);
    if (!m) return error_reply(404, "not_found");
    return {200, {{"data", {{"body", m->deleted_at ? Json(nullptr) : opt_json(m->body)}}}}};
}

Reply ChatWorld::appeal(const std::string& me, const std::string& message_id) {
    std::lock_guard lock(m_mutex);
    auto [c, m] = find_message(message_id, me);
    if (!m) return error_reply(404, "not_found");
    if (m->sender_id != me) return error_reply(403, "forbidden");
    // Flagged and blocked messages can both be appealed; a message without moderation, or with
    // status "ok", cannot.
    if (!m->moderation.is_object() || m->moderation.value("status", "ok") == "ok")
        return error_reply(422, "not_moderated", "Ce message n'est pas modéré.");
    // Read before the flag is set: the first appeal answers 201 with created true, a repeat
    // answers 200 with created false and the same id. The moderation itself does not change.
    const bool created = !m->appeal_submitted;
    m->appeal_submitted = true;
    return {created ? 201 : 200,
            {{"data",
              {{"id", "appeal-" + m->id}, {"status", "pending"}, {"created", created}, {"created_at", iso_now()}}}}};
}

// Clears the caller's own counter only and records the time; the other members' counts and the
// sending order stay as they are.
Reply ChatWorld::read(const std::string& me, const std::string& conv_id) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    c->unread[me] = 0;
    c->last_read_at[me] = iso_now();
    return {200, {{"data", {{"last_read_at", c->last_read_at[me]}}}}};
}

// The presence of a time is the favourite flag. Marking again renews the time, and unmarking
// something that is not a favourite does nothing.
Reply ChatWorld::favorite(const std::string& me, const std::string& conv_id, bool on) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    if (on) c->favorited_at[me] = iso_now();
    else c->favorited_at.erase(me);
    return {200, {{"data", {{"is_favorite", on}}}}};
}

// Newest message first, by position in the conversation and not by when it was pinned. Deletion
// leaves the pin fields set, so deleted messages are filtered out here.
Reply ChatWorld::pins(const std::string& me, const std::string& conv_id) {
    std::lock_guard lock(m_mutex);
    const auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    Json list = Json::array();
    for (auto it = c->messages.rbegin(); it != c->messages.rend(); ++it)
        if (it->pinned_at && !it->deleted_at) list.push_back(message_json(*c, *it, me));
    return {200, {{"data", list}}};
}

// Matches the start of the handle without regard to case, in member order, and skips the caller.
// An empty query matches everybody else.
Reply ChatWorld::search_members(const std::string& me, const std::string& conv_id, const std::string& q, int limit) {
    std::lock_guard lock(m_mutex);
    const auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    auto lower = [](std::string s) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which the bytes of accented letters can be.
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    Json list = Json::array();
    for (const auto& m : c->members) {
        // The limit is held between 1 and 25, so zero or a negative number still gives one result.
        if (static_cast<int>(list.size()) >= std::clamp(limit, 1, 25)) break;
        if (m.user_id == me) continue;
        if (lower(handle_of(m.user_id)).starts_with(lower(q))) list.push_back(member_json(m));
    }
    return {200, {{"data", list}}};
}

Reply ChatWorld::add_member(const std::string& me, const std::string& conv_id, const std::string& user_id) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    if (c->kind != "group" || !manages(*c, me)) return error_reply(403, "forbidden");
    // Checked after the right to add, so a plain member cannot use this to learn which ids exist.
    if (!known(user_id)) return error_reply(404, "user_not_found");
    for (const auto& m : c->members)
        if (m.user_id == user_id) return error_reply(409, "already_member");
    c->members.push_back({user_id, "member", {}, {}});
    return {200, {{"data", conversation_json(*c, me)}}};
}

Reply ChatWorld::update_member(const std::string& me, const std::string& conv_id, const std::string& user_id,
                               const Json& body) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    // Nobody changes their own entry here, so an op cannot alter their own role or title.
    if (c->kind != "group" || !manages(*c, me) || user_id == me) return error_reply(403, "forbidden");
    for (auto& m : c->members) {
        if (m.user_id != user_id) continue;
        // Together with the two roles accepted below, this means the creator role cannot be given
        // or taken here; that goes through transfer.
        if (m.role == "creator") return error_reply(403, "forbidden");
        if (body.contains("role")) {
            const auto role = opt_text(body, "role").value_or("");
            if (role != "op" && role != "member") return error_reply(422, "invalid_role");
            m.role = role;
        }
        if (body.contains("title")) {
            // A null or non-string title clears it, while a missing key leaves it as it was.
            const auto title = opt_text(body, "title");
            if (title && code_points(*title) > 32) return error_reply(422, "invalid_title");
            m.title = title;
        }
        return {200, {{"data", member_json(m)}}};
    }
    return error_reply(404, "not_a_member");
}

Reply ChatWorld::remove_member(const std::string& me, const std::string& conv_id, const std::string& user_id) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    if (c->kind != "group") return error_reply(422, "not_a_group");
    // Leaving needs no right; removing somebody else needs the creator or an op.
    if (user_id != me && !manages(*c, me)) return error_reply(403, "forbidden");
    const auto before = c->members.size();
    std::erase_if(c->members,
                  [&](const ChatMember& m) { return m.user_id == user_id && (user_id == me || m.role != "creator"); });
    if (c->members.size() == before) return error_reply(404, "not_a_member");
    return {204, nullptr};
}

// Builds a new group from a direct conversation, which itself stays, with its messages. The group
// starts without messages, with the caller as creator and the other side as a member.
Reply ChatWorld::promote(const std::string& me, const std::string& conv_id, const Json& body) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    if (c->kind != "dm") return error_reply(422, "not_a_dm");
    if (!body.contains("member_ids") || !body["member_ids"].is_array()) return error_reply(422, "member_ids_required");
    Conversation group;
    group.id = next_id("conv_");
    group.kind = "group";
    group.created_at = group.updated_at = iso_now();
    for (const auto& m : c->members)
        group.members.push_back({m.user_id, m.user_id == me ? "creator" : "member", {}, {}});
    for (const auto& id : body["member_ids"]) {
        if (!id.is_string()) return error_reply(422, "invalid_member");
        const auto text = id.get<std::string>();
        if (!known(text)) return error_reply(404, "user_not_found");
        // Ids already taken over from the direct conversation, or given twice, are skipped, so
        // nobody is listed two times.
        if (std::none_of(group.members.begin(), group.members.end(), [&](const auto& m) { return m.user_id == text; }))
            group.members.push_back({text, "member", {}, {}});
    }
    // Stored only once every id has passed, so a bad one leaves no half-built group. The list may
    // move its elements here, which is why c is not used afterwards.
    m_convs.push_back(std::move(group));
    return {201, {{"data", conversation_json(m_convs.back(), me)}}};
}

// Hands the creator role to another member. Both entries are found before either is changed, so a
// failed request leaves the roles alone and a group keeps one creator.
Reply ChatWorld::transfer(const std::string& me, const std::string& conv_id, const std::string& user_id) {
    std::lock_guard lock(m_mutex);
    auto* c = find(conv_id, me);
    if (!c) return error_reply(404, "not_found");
    ChatMember* mine = nullptr;
    ChatMember* target = nullptr;
    for (auto& m : c->members) {
        if (m.user_id == me) mine = &m;
        if (m.user_id == user_id) target = &m;
    }
    if (!mine || mine->role != "creator") return error_reply(403, "not_creator");
    // Naming oneself is refused; otherwise the two assignments below would hit the same entry.
    if (!target || target == mine) return error_reply(404, "not_a_member");
    mine->role = "op";
    target->role = "creator";
    return {200, {{"data", {{"former_creator", me}, {"new_creator", user_id}}}}};
}

// Takes the lock itself and returns a plain answer, so no pointer into the world leaves it.
bool ChatWorld::is_member(const std::string& conv_id, const std::string& user) {
    std::lock_guard lock(m_mutex);
    return find(conv_id, user) != nullptr;
}

// Gives the members who are not demo people, without checking that the caller belongs; an unknown
// conversation gives an empty list.
std::vector<std::string> ChatWorld::players_of(const std::string& conv_id) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& c : m_convs)
        if (c.id == conv_id)
            for (const auto& m : c.members)
                if (!demo_person(m.user_id)) out.push_back(m.user_id);
    return out;
}

// Names the demo friend if they are a member and did not send the message themselves. The id is
// returned as a copy, fit for use after the lock is released.
std::optional<std::string> ChatWorld::answering_friend(const std::string& conv_id, const std::string& sender) {
    std::lock_guard lock(m_mutex);
    const std::string& answerer = demo_people().front().id;
    if (sender == answerer) return std::nullopt;
    for (const auto& c : m_convs)
        if (c.id == conv_id)
            for (const auto& m : c.members)
                if (m.user_id == answerer) return answerer;
    return std::nullopt;
}

// Looks through every conversation without regard to membership. Deleted messages count too, as
// their entries remain.
bool ChatWorld::has_message(const std::string& message_id) {
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_convs)
        for (const auto& m : c.messages)
            if (m.id == message_id) return true;
    return false;
}

}  // namespace tolvan::devserver
