// What the friends panel lists: friends merged with the presence cache,
// filtered, sorted and grouped; requests split by direction.
import { statusOrder } from "./presence";
import type { Friend, FriendRequest, UserPresence } from "./records";

export interface FriendView extends Friend {
  status: string;
}

export interface FriendGroups {
  inGame: FriendView[];
  online: FriendView[];
  offline: FriendView[];
}

const isAway = (status: string) => status === "offline" || status === "invisible";

export function mergedFriend(friend: Friend, cached: UserPresence | undefined): FriendView {
  if (!cached) return { ...friend, status: friend.status ?? "offline" };
  return { ...friend, status: cached.status, presence: cached.presence, last_seen_at: cached.last_seen_at ?? friend.last_seen_at };
}

export function friendGroups(friends: Friend[], presence: Record<string, UserPresence>, search: string): FriendGroups {
  const needle = search.trim().toLowerCase();
  const list = friends
    .map((f) => mergedFriend(f, presence[f.user_id]))
    .filter((f) => needle === "" || (f.handle ?? "").toLowerCase().includes(needle) || (f.name ?? "").toLowerCase().includes(needle))
    .sort((a, b) => statusOrder(a.status) - statusOrder(b.status) || (a.handle ?? "").localeCompare(b.handle ?? ""));
  const groups: FriendGroups = { inGame: [], online: [], offline: [] };
  for (const f of list) {
    if (isAway(f.status)) groups.offline.push(f);
    else if (f.presence?.kind === "in_game") groups.inGame.push(f);
    else groups.online.push(f);
  }
  return groups;
}

export function splitRequests(requests: FriendRequest[], me: string | null): { received: FriendRequest[]; sent: FriendRequest[] } {
  const received: FriendRequest[] = [];
  const sent: FriendRequest[] = [];
  for (const r of requests) (r.requester?.id === me ? sent : received).push(r);
  return { received, sent };
}

/** Friends counted online: cached status first, else the record's; neither offline nor invisible. */
export function onlineCount(friends: Friend[], presence: Record<string, UserPresence>): number {
  return friends.filter((f) => !isAway(presence[f.user_id]?.status ?? f.status ?? "offline")).length;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n > 1 ? many : one}`;
}

export function closedPanelLabel(received: number, online: number): string {
  if (received > 0) return plural(received, "demande d'ami en attente", "demandes d'ami en attente");
  if (online > 0) return plural(online, "ami en ligne", "amis en ligne");
  return "Ouvrir les amis";
}

export function addFriendTooltip(received: number): string {
  return received > 0 ? `Ajouter un ami · ${plural(received, "demande en attente", "demandes en attente")}` : "Ajouter un ami";
}

/** The add-friend query: trimmed, without one leading "@". */
export function friendQuery(text: string): string {
  const t = text.trim();
  return t.startsWith("@") ? t.slice(1) : t;
}

/** Keeps a menu of 200×140 inside the window with an 8 px margin. */
export function clampMenu(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(x, width - 200)), top: Math.max(8, Math.min(y, height - 140)) };
}
