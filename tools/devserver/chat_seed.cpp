// The conversations a player finds on first sign-in: a long direct
// conversation with the friend who answers (older pages, a reaction, an
// invitation), one with moderated messages, and a group with replies, pins,
// reactions, a GIF, links and a deleted message.

#include <array>

#include "chat_world.hpp"
#include "demo_people.hpp"

namespace tolvan::devserver {

// Runs from meet, with the world's lock held and the player's handle already stored, once per user
// id. Each conversation is built locally, oldest message first because append sets updated_at from
// the latest one added, and is moved into m_convs when complete.
void ChatWorld::seed(const std::string& me) {
    const auto& people = demo_people();
    // The first person must stay the partner of the long conversation: answering_friend picks the
    // front of the same list, so only conversations with that person get live answers.
    const std::string maelis = people[0].id, corentin = people[1].id, oriane = people[2].id;
    constexpr long long kDay = 86'400;

    {
        Conversation dm;
        dm.id = next_id("conv_");
        dm.kind = "dm";
        dm.created_at = iso_now(-20 * kDay);
        // The fields are user id, role, title and title colour. Both sides are plain members,
        // since a direct conversation has no manager.
        dm.members = {{me, "member", {}, {}}, {maelis, "member", {}, {}}};
        static const std::array<const char*, 8> lines = {"Tu as vu la nouvelle carte ?",
                                                         "Oui, le passage au nord est superbe.",
                                                         "On tente le donjon demain ?",
                                                         "Ça marche, vers 20h.",
                                                         "J'ai trouvé un coffre caché près du lac.",
                                                         "Montre-moi ça ce soir !",
                                                         "GG pour hier, on a tout nettoyé.",
                                                         "Merci, belle équipe !"};
        // Sixty older messages over the past days: more than one page.
        for (int i = 0; i < 60; ++i) {
            ChatMessage m;
            // Even indexes come from the friend and odd ones from the player, which matches the
            // question-and-answer order of the eight lines.
            m.sender_id = i % 2 == 0 ? maelis : me;
            m.body = lines[static_cast<std::size_t>(i) % lines.size()];
            // One message every six hours from 18 days ago: the last, i = 59, lies 354 hours
            // later, about 3.25 days ago, and so still before the greeting below.
            m.sent_at = iso_now(-(18 * kDay) + i * 6 * 3600);
            append(dm, std::move(m));
        }
        ChatMessage hello;
        hello.sender_id = maelis;
        hello.body = "Salut ! Tu viens sur Vellmoor ce soir ?";
        hello.sent_at = iso_now(-3600);
        append(dm, std::move(hello));
        ChatMessage yes;
        yes.sender_id = me;
        yes.body = "Carrément, je finis un truc et j'arrive.";
        yes.sent_at = iso_now(-3500);
        yes.reactions = {{"\U0001F44D", {maelis}}};
        append(dm, std::move(yes));
        ChatMessage invite;
        invite.sender_id = maelis;
        invite.body = std::string("Je t'ai invité sur mon serveur : https://tolvan.app/join/") + kDemoInviteToken;
        invite.sent_at = iso_now(-600);
        append(dm, std::move(invite));
        // Set after the appends, which counted every message from the other side as unread: 32 for
        // the player and 31 for the friend by now. Only the invitation is left unread.
        dm.unread[me] = 1;
        dm.unread[maelis] = 0;
        m_convs.push_back(std::move(dm));
    }
    {
        Conversation dm;
        dm.id = next_id("conv_");
        dm.kind = "dm";
        dm.created_at = iso_now(-5 * kDay);
        dm.members = {{me, "member", {}, {}}, {corentin, "member", {}, {}}};
        ChatMessage rude;
        rude.sender_id = corentin;
        rude.body = "T'es vraiment le pire coéquipier du serveur.";
        // "flagged" does not hide a message; only "blocked" does, so the player can read this one.
        rude.moderation = {{"status", "flagged"}, {"reason", "harassment"}, {"overturned_at", nullptr}};
        rude.sent_at = iso_now(-2 * kDay);
        append(dm, std::move(rude));
        ChatMessage sorry;
        sorry.sender_id = corentin;
        sorry.body = "Désolé, je me suis emporté après la défaite.";
        sorry.sent_at = iso_now(-2 * kDay + 120);
        append(dm, std::move(sorry));
        ChatMessage mine;
        mine.sender_id = me;
        mine.body = "Pas de souci, mais regarde ça : une capture de la défaite.";
        // The sender still sees the body of a blocked message, so the player has one of their own
        // that can be appealed.
        mine.moderation = {{"status", "blocked"}, {"reason", "nsfw"}, {"overturned_at", nullptr}};
        mine.sent_at = iso_now(-2 * kDay + 300);
        append(dm, std::move(mine));
        dm.unread[me] = 0;
        m_convs.push_back(std::move(dm));
    }
    {
        Conversation group;
        group.id = next_id("conv_");
        group.kind = "group";
        group.name = "Escouade du soir";
        group.description = "Les sorties du soir sur Vellmoor et Quorral : horaires, stratégies et captures.";
        group.created_at = iso_now(-10 * kDay);
        // The player is the creator and can try every group action; the others cover an op, a
        // plain member, and titles with and without a colour.
        group.members = {{me, "creator", {}, {}},
                         {maelis, "op", "Stratège", "#3a7bff"},
                         {corentin, "member", {}, {}},
                         {oriane, "member", "Bâtisseuse", {}}};
        ChatMessage ask;
        ask.sender_id = oriane;
        // The handle is there because meet stores it before it seeds.
        ask.body = "Qui est chaud pour une session ce soir ? @" + m_handles[me];
        ask.mentions = Json::array({me});
        ask.sent_at = iso_now(-5400);
        ask.pinned_at = iso_now(-5000);
        ask.pinned_by = me;
        // The heart carries the variation selector here; react compares without it, so a bare
        // heart joins this entry.
        ask.reactions = {{"\U0001F525", {maelis, me}}, {"\u2764\uFE0F", {corentin}}};
        auto& asked = append(group, std::move(ask));
        // The id is copied because the returned reference points into the message list, and the
        // next append may move its elements.
        const std::string ask_id = asked.id;
        ChatMessage answer;
        answer.sender_id = maelis;
        answer.body = "Moi ! 21h devant la porte nord ?";
        answer.reply_to_id = ask_id;
        answer.sent_at = iso_now(-5300);
        append(group, std::move(answer));
        ChatMessage gif;
        gif.sender_id = corentin;
        gif.attachments = Json::array({{{"type", "gif"},
                                        {"url", m_media_origin + "/media/gifs/victoire.gif"},
                                        {"width", 240},
                                        {"height", 160},
                                        {"giphy_id", "demo-victoire"}}});
        gif.sent_at = iso_now(-5200);
        append(group, std::move(gif));
        ChatMessage guide;
        guide.sender_id = oriane;
        guide.body =
            "Le guide du donjon : https://wiki.example.org/donjon-nord et la vidéo "
            "https://www.youtube.com/watch?v=aqz-KE-bpKQ";
        guide.sent_at = iso_now(-5100);
        append(group, std::move(guide));
        ChatMessage gone;
        gone.sender_id = oriane;
        // No body is set, the same state remove_message leaves behind: the entry stays in the
        // history as a deleted message.
        gone.deleted_at = iso_now(-4900);
        gone.sent_at = iso_now(-5000);
        append(group, std::move(gone));
        ChatMessage blocked;
        blocked.sender_id = corentin;
        blocked.body = "Contenu retiré par la modération.";
        blocked.attachments = Json::array(
            {{{"type", "image"}, {"url", m_media_origin + "/media/gifs/orage.gif"}, {"width", 240}, {"height", 240}}});
        // Sent by someone else and not overturned, so the player gets a null body until they ask
        // for it with reveal.
        blocked.moderation = {{"status", "blocked"}, {"reason", "violence"}, {"overturned_at", nullptr}};
        blocked.sent_at = iso_now(-4800);
        append(group, std::move(blocked));
        ChatMessage last;
        last.sender_id = maelis;
        last.body = "Je prépare les potions, à tout à l'heure !";
        last.sent_at = iso_now(-4700);
        append(group, std::move(last));
        // Replaces the count of 7 that the appends gave, as all seven messages come from others.
        group.unread[me] = 3;
        m_convs.push_back(std::move(group));
    }
}

}  // namespace tolvan::devserver
