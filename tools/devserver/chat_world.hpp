#pragma once

// The demo backend's conversations: direct and group conversations with
// their members, messages (replies, reactions, pins, moderation, deletion),
// read marks and favourites, kept in memory and seeded for each player the
// first time the player asks. Every member function locks; the JSON returned
// is what the backend sends, seen by one viewer (`me` flags, unread counts).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::devserver {

using Json = nlohmann::ordered_json;

struct ChatMember {
    std::string user_id;
    std::string role;  // "creator", "op", "member"
    std::optional<std::string> title;
    std::optional<std::string> title_color;
};

struct ChatMessage {
    std::string id;
    std::string conversation_id;
    std::string sender_id;
    std::optional<std::string> body;
    Json attachments = Json::array();
    Json mentions = Json::array();
    Json moderation = nullptr;
    std::string sent_at;
    std::optional<std::string> edited_at, deleted_at, pinned_at, pinned_by, client_message_id, reply_to_id;
    std::vector<std::pair<std::string, std::vector<std::string>>> reactions;  // emoji -> users, in first-use order
    bool sender_banned = false;
    bool appeal_submitted = false;
};

struct Conversation {
    std::string id;
    std::string kind;  // "dm" or "group"
    std::optional<std::string> name, description, icon_url;
    std::vector<ChatMember> members;
    std::string created_at, updated_at;
    std::map<std::string, std::string> favorited_at;  // user -> instant
    std::map<std::string, int> unread;
    std::map<std::string, std::string> last_read_at;
    std::vector<ChatMessage> messages;  // oldest first
};

// What a route answers: a status and a JSON body.
struct Reply {
    int status = 200;
    Json body;
};

// The invitation the demo friend posts in the player's conversation.
inline constexpr const char* kDemoInviteToken = "demo-invite-vellmoor";

class ChatWorld {
public:
    // `media_origin`: where the demo's images are served ("https://api.tolvan.test:P").
    explicit ChatWorld(std::string media_origin) : m_media_origin(std::move(media_origin)) {}

    // The quick reactions the backend accepts.
    static bool reaction_allowed(const std::string& emoji);

    // Remembers a real player's handle and seeds the player's demo
    // conversations once.
    void meet(const std::string& user_id, const std::string& handle);

    Json list(const std::string& me);
    Reply get(const std::string& me, const std::string& conv_id);
    Reply create(const std::string& me, const Json& body);
    Reply update(const std::string& me, const std::string& conv_id, const Json& body);
    Reply remove(const std::string& me, const std::string& conv_id);
    Reply messages(const std::string& me, const std::string& conv_id, std::optional<std::string> before, int limit);
    // Appends; answers the new message as `me` sees it. `posted` receives the
    // conversation's real players other than `me` and the message as each sees it.
    Reply send(const std::string& me, const std::string& conv_id, const Json& body,
               std::vector<std::pair<std::string, Json>>* posted = nullptr);
    Reply edit(const std::string& me, const std::string& message_id, const Json& body);
    Reply remove_message(const std::string& me, const std::string& message_id);
    Reply pin(const std::string& me, const std::string& message_id, bool pinned);
    Reply react(const std::string& me, const std::string& message_id, const std::string& emoji, bool add);
    Reply reveal(const std::string& me, const std::string& message_id);
    Reply appeal(const std::string& me, const std::string& message_id);
    Reply read(const std::string& me, const std::string& conv_id);
    Reply favorite(const std::string& me, const std::string& conv_id, bool on);
    Reply pins(const std::string& me, const std::string& conv_id);
    Reply search_members(const std::string& me, const std::string& conv_id, const std::string& q, int limit);
    Reply add_member(const std::string& me, const std::string& conv_id, const std::string& user_id);
    Reply update_member(const std::string& me, const std::string& conv_id, const std::string& user_id,
                        const Json& body);
    Reply remove_member(const std::string& me, const std::string& conv_id, const std::string& user_id);
    Reply promote(const std::string& me, const std::string& conv_id, const Json& body);
    Reply transfer(const std::string& me, const std::string& conv_id, const std::string& user_id);
    // Whether `user` may see the conversation, and its real players.
    bool is_member(const std::string& conv_id, const std::string& user);
    std::vector<std::string> players_of(const std::string& conv_id);
    // The conversation's demo friend that answers, when one is a member.
    std::optional<std::string> answering_friend(const std::string& conv_id, const std::string& sender);
    // Whether a message (any conversation) is known; for reports.
    bool has_message(const std::string& message_id);

    std::string handle_of(const std::string& user_id) const;
    bool known(const std::string& user_id) const;  // needs the lock held or none (reads m_handles)

private:
    Conversation* find(const std::string& conv_id, const std::string& me);
    std::pair<Conversation*, ChatMessage*> find_message(const std::string& message_id, const std::string& me);
    Json member_json(const ChatMember& member) const;
    Json message_json(const Conversation& conv, const ChatMessage& message, const std::string& me) const;
    Json conversation_json(const Conversation& conv, const std::string& me) const;
    Json reactions_json(const ChatMessage& message, const std::string& me) const;
    ChatMessage& append(Conversation& conv, ChatMessage message);
    std::string next_id(const char* prefix);
    void seed(const std::string& me);
    static bool manages(const Conversation& conv, const std::string& user);

    std::string m_media_origin;
    mutable std::mutex m_mutex;
    std::vector<Conversation> m_convs;
    std::map<std::string, std::string> m_handles;
    std::set<std::string> m_seeded;
    std::uint64_t m_serial = 0;
};

// "2026-12-17T09:50:00.000Z" for now shifted by `offset_seconds`.
std::string iso_now(long long offset_seconds = 0);

}  // namespace tolvan::devserver
