// Presence of other users, the player's own status, and the texts and order
// the friends screens derive from them.
import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { ipc } from "../bridge/ipc";
import { KEYS, storage } from "../model/keys";
import { SERVER_DOMAIN_SUFFIXES } from "../config";
import type { PresenceDetails, UserPresence } from "./records";

interface PresenceCacheState {
  /** Replaced entry by entry in place: a change costs one entry, not a copy of every user's. */
  byId: Record<string, UserPresence>;
  /** Counts every change of `byId`, for those that read the whole map. */
  version: number;
  /** Counts the changes that can move a friend to another group or place in the list. */
  orderVersion: number;
  myStatus: string;
  /** `shownAs`: where the list placed the user before the first entry (their friend record's place). */
  put: (userId: string, presence: UserPresence, shownAs?: string) => void;
  reset: () => void;
}

/** What places a user in the friends list: the status rank and whether they play. */
export function placeOf(status: unknown, details: PresenceDetails | null | undefined): string {
  return `${statusOrder(status)}:${details?.kind === "in_game" ? 1 : 0}`;
}

type Persisted = StorageValue<{ myStatus: string }>;

// The persist layer hands over the persisted part after every change of the
// store, presence updates included: the storage is written only when it holds
// something else (a read of the storage costs far less than a write).
function statusStorage(): PersistStorage<{ myStatus: string }> {
  return {
    getItem: (name) => {
      const text = storage()?.getItem(name) ?? null;
      if (text === null) return null;
      try {
        return JSON.parse(text) as Persisted;
      } catch {
        return null;
      }
    },
    setItem: (name, value) => {
      const store = storage();
      const text = JSON.stringify(value);
      if (!store || store.getItem(name) === text) return;
      try {
        store.setItem(name, text);
      } catch {
        // A full or refused storage keeps the status for this session only.
      }
    },
    removeItem: (name) => storage()?.removeItem(name),
  };
}

export const usePresenceCache = create<PresenceCacheState>()(
  persist(
    (set) => ({
      byId: {},
      version: 0,
      orderVersion: 0,
      myStatus: "online",
      put: (userId, presence, shownAs) =>
        set((st) => {
          const before = st.byId[userId];
          st.byId[userId] = presence;
          const was = before ? placeOf(before.status, before.presence) : shownAs;
          const moved = was !== placeOf(presence.status, presence.presence);
          return { version: st.version + 1, orderVersion: moved ? st.orderVersion + 1 : st.orderVersion };
        }),
      reset: () => set((st) => ({ byId: {}, version: st.version + 1, orderVersion: st.orderVersion + 1 })),
    }),
    {
      name: KEYS.presenceStatus,
      version: 0,
      storage: statusStorage(),
      partialize: (st) => ({ myStatus: st.myStatus }),
    },
  ),
);

export const SELECTABLE = ["online", "away", "dnd", "invisible"] as const;
export type SelectableStatus = (typeof SELECTABLE)[number];

export function isSelectable(status: unknown): status is SelectableStatus {
  return (SELECTABLE as readonly unknown[]).includes(status);
}

interface MyStatusState {
  myStatus: SelectableStatus;
  busy: boolean;
  setMyStatus: (status: SelectableStatus) => Promise<void>;
  applyRemoteStatus: (status: unknown) => void;
  reset: () => void;
}

function statusOfReply(reply: unknown): unknown {
  if (!reply || typeof reply !== "object") return undefined;
  const o = reply as { data?: { status?: unknown } | null; status?: unknown };
  const fromData = o.data && typeof o.data === "object" ? o.data.status : undefined;
  return fromData !== undefined ? fromData : o.status;
}

/** The player's own status: what they chose, then what the backend confirms. */
export const useMyStatusStore = create<MyStatusState>((set) => ({
  myStatus: "online",
  busy: false,
  setMyStatus: async (status) => {
    set({ myStatus: status, busy: true });
    usePresenceCache.setState({ myStatus: status });
    try {
      const reply = await ipc.presenceSetStatus({
        status,
        presence: status === "invisible" ? null : { kind: "in_launcher" },
        origin: "launcher",
      });
      const confirmed = statusOfReply(reply);
      if (isSelectable(confirmed)) {
        set({ myStatus: confirmed });
        usePresenceCache.setState({ myStatus: confirmed });
      }
    } catch (err) {
      console.warn("[presence] set_status failed", err);
    } finally {
      set({ busy: false });
    }
  },
  applyRemoteStatus: (status) => {
    if (!isSelectable(status)) return;
    set({ myStatus: status });
    usePresenceCache.setState({ myStatus: status });
  },
  reset: () => set({ myStatus: "online", busy: false }),
}));

export const STATUS_TEXT: Record<string, string> = {
  online: "En ligne",
  away: "Absent",
  dnd: "Ne pas déranger",
  invisible: "Invisible",
  offline: "Hors ligne",
};

const STATUS_ORDER: Record<string, number> = { online: 0, away: 1, dnd: 2, invisible: 3, offline: 4 };

export function statusOrder(status: unknown): number {
  return typeof status === "string" && status in STATUS_ORDER ? STATUS_ORDER[status] : 99;
}

export function statusText(status: unknown): string {
  return typeof status === "string" && status in STATUS_TEXT ? STATUS_TEXT[status] : String(status ?? "");
}

/** The dot of an avatar: online, away and dnd keep their colour, the rest reads offline. */
export function dotStatus(status: unknown): "online" | "away" | "dnd" | "offline" {
  return status === "online" || status === "away" || status === "dnd" ? status : "offline";
}

const TENANT_NAMES: Record<string, string> = { vellmoor: "Vellmoor", quorral: "Quorral" };

export function tenantDisplayName(slug: string): string {
  return TENANT_NAMES[slug] ?? slug;
}

/**
 * "vellmoor-style" names for servers under a tenant's domain suffix
 * ("hub.<suffix>:25565" reads "Vellmoor Hub"); any other host as itself.
 */
export function serverDisplayName(
  address: string,
  tenant?: string | null,
  suffixes: Record<string, string> = SERVER_DOMAIN_SUFFIXES,
): string {
  const host = address.split(":")[0];
  const tenants = tenant ? [tenant] : Object.keys(suffixes);
  for (const t of tenants) {
    const suffix = suffixes[t];
    if (!suffix) continue;
    const tail = `.${suffix}`;
    if (!host.endsWith(tail)) continue;
    const prefix = host.slice(0, host.length - tail.length);
    if (prefix === "" || prefix.includes(".")) continue;
    return `${tenantDisplayName(t)} ${prefix[0].toUpperCase()}${prefix.slice(1)}`;
  }
  return host;
}

export function presenceLine(status: unknown, details: PresenceDetails | null | undefined): string {
  if (status === "offline" || status === "invisible") return statusText(status);
  const tenant = details?.tenant ?? null;
  const server = details?.game_session?.server_name ?? null;
  if (details?.kind === "in_game") {
    if (server) return `Joue · ${serverDisplayName(server, tenant)}`;
    if (tenant) return `Joue · ${tenantDisplayName(tenant)}`;
  }
  if (details?.kind === "in_launcher" && tenant) return `Launcher · ${tenantDisplayName(tenant)}`;
  return statusText(status);
}

export function isJoinable(status: unknown, details: PresenceDetails | null | undefined): boolean {
  if (status === "dnd" || status === "offline" || status === "invisible") return false;
  if (details?.kind !== "in_game") return false;
  const session = details.game_session;
  return (
    !!session && typeof session.server_name === "string" && session.server_name !== "" && session.joinable !== false
  );
}
