// The chat thread and the friends list at the player's scale, as the fake
// backend serves them: shared by the front end's benches (Chromium and
// WebKitGTK).
import { backend } from "../tests/e2e/harness";
import { groupMembers, ME, message as chatMessage } from "../tests/e2e/chatData";

export const OLDER_PAGES = 20;
export const PAGE = 50;

const BODIES = [
  "Qui vient ce soir ? @Lysa on part à 21h",
  "Le guide est là : https://tolvan.app/guide et la carte https://wiki.example.org/donjon",
  "Moi ! Je prends l'arc et les potions :gg:",
  "On se retrouve devant la porte nord, prends de quoi manger pour la nuit.\nEt n'oublie pas la pioche.",
  "ok",
  "Regarde ça https://www.youtube.com/watch?v=dQw4w9WgXcQ",
];
const BASE = Date.parse("2026-03-02T09:00:00Z");
export const mid = (n: number) => `m${String(n).padStart(7, "0")}`;
const MEMBERS = groupMembers();

/** Message n of the bench's thread: senders and bodies in turn, a reaction on every seventh. */
export function message(n: number, minutesAgo: number, body = BODIES[n % BODIES.length]) {
  const sender = n % 3 === 0 ? ME : n % 3 === 1 ? "u-2" : "u-3";
  return chatMessage(mid(n), sender, body, 0, {
    sent_at: new Date(BASE - minutesAgo * 60_000).toISOString(),
    reactions: n % 7 === 0 ? [{ emoji: "🔥", count: 2, me: n % 2 === 0 }] : [],
  });
}

export function chatBackend(loaded: number): Record<string, unknown> {
  const total = loaded + OLDER_PAGES * PAGE;
  // Message n was sent (total - n) * 7 minutes ago: a few day separators per hundred.
  const all = Array.from({ length: total }, (_, n) => message(n, (total - n) * 7));
  const newestFirst = (from: number, to: number) => all.slice(from, to).reverse();
  const routes: Record<string, unknown> = {
    "GET /api/v1/friends": { data: [] },
    "GET /api/v1/friends/requests?direction=incoming": { data: [] },
    "GET /api/v1/friends/requests?direction=outgoing": { data: [] },
    "GET /api/v1/friends/blocks": { data: [] },
    "GET /api/v1/me/conversations": {
      data: [
        {
          id: "g1",
          kind: "group",
          name: "Escouade",
          members: MEMBERS,
          my_role: "creator",
          unread_count: 0,
          last_message: all[total - 1],
          updated_at: all[total - 1].sent_at,
        },
      ],
    },
    // The bench's first page is everything it wants loaded.
    "GET /api/v1/me/conversations/g1/messages?limit=50": {
      data: newestFirst(total - loaded, total),
      meta: { has_more: true },
    },
    "POST /api/v1/me/conversations/g1/read": {},
    "POST /api/v1/me/conversations/g1/typing": {},
    "GET /api/v1/me/social-ban": { data: null },
    "GET /api/v1/emotes": { data: [] },
    "GET /api/v1/safe-domains": { data: { trusted_suffixes: ["tolvan.app"] } },
  };
  for (let p = 0; p < OLDER_PAGES; p++) {
    const first = total - loaded - p * PAGE;
    routes[`GET /api/v1/me/conversations/g1/messages?before=${mid(first)}&limit=50`] = {
      data: newestFirst(first - PAGE, first),
      meta: { has_more: true },
    };
  }
  return backend(routes);
}

const inGame = (server: string) => ({
  kind: "in_game",
  tenant: "vellmoor",
  game_session: { server_name: server, joinable: true },
});

export function friendsBackend(count: number): Record<string, unknown> {
  const friends = Array.from({ length: count }, (_, i) => {
    const handle = `Ami${String(i).padStart(5, "0")}`;
    const kind = i % 10;
    if (kind === 0) return { user_id: `f-${i}`, handle, status: "online", presence: inGame("hub.vellmoor.test:25565") };
    if (kind < 3)
      return {
        user_id: `f-${i}`,
        handle,
        status: "online",
        presence: { kind: "in_launcher", tenant: "vellmoor", game_session: null },
      };
    if (kind === 3) return { user_id: `f-${i}`, handle, status: "away", presence: null };
    return { user_id: `f-${i}`, handle, status: "offline", presence: null, certified: i % 11 === 0 };
  });
  return backend({
    "GET /api/v1/friends": { data: friends },
    "GET /api/v1/friends/requests?direction=incoming": { data: [] },
    "GET /api/v1/friends/requests?direction=outgoing": { data: [] },
    "GET /api/v1/friends/blocks": { data: [] },
    "GET /api/v1/me/conversations": { data: [] },
  });
}
