// The chat's records as the fake backend sends them, shared by the browser
// flows, the screenshot scenes and the front-end bench.
import { SESSION } from "./backendData";

export const ME = SESSION.user_id;

/** The instant `minutes` minutes ago. */
export const at = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

export const member = (user_id: string, handle: string, role = "member", extra: Record<string, unknown> = {}) => ({
  user_id,
  handle,
  role,
  avatar_url: null,
  certified: false,
  ...extra,
});

/** The group's members: the player (creator), an op playing, a member away. */
export const groupMembers = (brann = "Brann") => [
  member(ME, SESSION.handle, "creator"),
  member("u-2", brann, "op", {
    title: "Stratège",
    title_color: "#3a7bff",
    certified: true,
    presence: { status: "online", presence: { kind: "in_game", tenant: "vellmoor", game_session: null } },
  }),
  member("u-3", "cyra", "member", { presence: { status: "away", presence: null } }),
];

/** A message of the group "g1" sent `minutes` ago; `extra` sets or overrides any field. */
export const message = (
  id: string,
  sender: string,
  body: string | null,
  minutes: number,
  extra: Record<string, unknown> = {},
) => ({
  id,
  conversation_id: "g1",
  sender_id: sender,
  body,
  attachments: [],
  mentions: [],
  moderation: null,
  sent_at: at(minutes),
  reply_to: null,
  reactions: [],
  ...extra,
});

/** A thread with a pin, reactions, a reply, a GIF, links, moderation, an invitation and a deleted message. */
export const GROUP_MESSAGES = [
  message("m1", "u-3", `Qui vient ce soir ? @${SESSION.handle}`, 60, {
    pinned_at: at(50),
    reactions: [
      { emoji: "🔥", count: 2, me: true },
      { emoji: "❤️", count: 1, me: false },
    ],
  }),
  message("m2", "u-2", "Moi ! 21h devant la porte nord.", 55, {
    reply_to: { id: "m1", author: { id: "u-3", handle: null }, excerpt: "Qui vient ce soir ?", deleted: false },
  }),
  message("m3", "u-2", null, 54, {
    attachments: [{ type: "gif", url: "https://cdn.tolvan.app/victoire.gif", width: 240, height: 160, giphy_id: "g" }],
  }),
  message("m4", "u-3", "Le guide : https://wiki.example.org/donjon et le site https://tolvan.app/guide", 50),
  message("m5", "u-2", "Capture", 45, {
    moderation: { status: "blocked", reason: "violence", overturned_at: null },
    body: null,
  }),
  message("m6", "u-3", "Tu es nul", 44, {
    moderation: { status: "flagged", reason: "harassment", overturned_at: null },
  }),
  message("m7", "u-2", "Rejoins-moi : https://tolvan.app/join/demo-invite-vellmoor", 40),
  message("m8", "u-3", null, 30, { deleted_at: at(29), reactions: [{ emoji: "👍", count: 1, me: false }] }),
];

/** The group "g1", a favourite with three unread messages. */
export const group = (members: unknown[], messages: Array<{ sent_at: string }>) => ({
  id: "g1",
  kind: "group",
  name: "Escouade du soir",
  description: "Les sorties du soir sur Vellmoor",
  icon_url: null,
  members,
  my_role: "creator",
  unread_count: 3,
  last_message: messages[messages.length - 1],
  updated_at: messages[messages.length - 1].sent_at,
  is_favorite: true,
  favorited_at: at(10),
});

/** The direct conversation "d1" with Brann, 120 unread. */
export const dm = (brann = "Brann") => ({
  id: "d1",
  kind: "dm",
  members: [member(ME, SESSION.handle), member("u-2", brann)],
  unread_count: 120,
  last_message: {
    ...message("x1", "u-2", "Salut ! Tu viens sur Vellmoor ce soir ? On a besoin d'un mage pour le donjon.", 5),
    conversation_id: "d1",
  },
  updated_at: at(5),
});
