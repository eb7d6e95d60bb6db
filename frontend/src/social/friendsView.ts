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

// The merged record of a friend, kept while neither its record nor its cached
// presence changes: a presence change makes one new record, not one per friend.
const merged = new WeakMap<Friend, { cached: UserPresence | undefined; view: FriendView }>();

export function mergedFriend(friend: Friend, cached: UserPresence | undefined): FriendView {
  const known = merged.get(friend);
  if (known && known.cached === cached) return known.view;
  const view = !cached
    ? { ...friend, status: friend.status ?? "offline" }
    : {
        ...friend,
        status: cached.status,
        presence: cached.presence,
        last_seen_at: cached.last_seen_at ?? friend.last_seen_at,
      };
  merged.set(friend, { cached, view });
  return view;
}

// The same order as localeCompare, without building its comparison rules for every call.
const handleOrder = new Intl.Collator();

// The friends in handle order, kept while the same friends with the same
// handles come in the same order: a presence change sorts nothing again.
let byHandle: { ids: string[]; handles: string[]; order: number[] } | null = null;

function sortedByHandle(friends: Friend[]): Friend[] {
  const known = byHandle;
  if (
    known &&
    known.ids.length === friends.length &&
    friends.every((f, i) => f.user_id === known.ids[i] && (f.handle ?? "") === known.handles[i])
  ) {
    // Same people in the same order: their records may be newer ones.
    return known.order.map((i) => friends[i]);
  }
  const order = friends
    .map((_, i) => i)
    .sort((a, b) => handleOrder.compare(friends[a].handle ?? "", friends[b].handle ?? "") || a - b);
  byHandle = { ids: friends.map((f) => f.user_id), handles: friends.map((f) => f.handle ?? ""), order };
  return order.map((i) => friends[i]);
}

export function friendGroups(friends: Friend[], presence: Record<string, UserPresence>, search: string): FriendGroups {
  const needle = search.trim().toLowerCase();
  // Sorted by status order, then by handle: a stable split of the handle order by status.
  const byStatus = new Map<number, FriendView[]>();
  for (const f of sortedByHandle(friends)) {
    if (
      needle !== "" &&
      !(f.handle ?? "").toLowerCase().includes(needle) &&
      !(f.name ?? "").toLowerCase().includes(needle)
    )
      continue;
    const view = mergedFriend(f, presence[f.user_id]);
    const rank = statusOrder(view.status);
    const bucket = byStatus.get(rank);
    if (bucket) bucket.push(view);
    else byStatus.set(rank, [view]);
  }
  const list = [...byStatus.keys()].sort((a, b) => a - b).flatMap((rank) => byStatus.get(rank)!);
  const groups: FriendGroups = { inGame: [], online: [], offline: [] };
  for (const f of list) {
    if (isAway(f.status)) groups.offline.push(f);
    else if (f.presence?.kind === "in_game") groups.inGame.push(f);
    else groups.online.push(f);
  }
  return groups;
}

export function splitRequests(
  requests: FriendRequest[],
  me: string | null,
): { received: FriendRequest[]; sent: FriendRequest[] } {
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
  return received > 0
    ? `Ajouter un ami · ${plural(received, "demande en attente", "demandes en attente")}`
    : "Ajouter un ami";
}

/** The add-friend query: trimmed, without one leading "@". */
export function friendQuery(text: string): string {
  const t = text.trim();
  return t.startsWith("@") ? t.slice(1) : t;
}
