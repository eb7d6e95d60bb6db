// The realtime attachment: while a player is signed in, the social stores are
// loaded, the program's realtime link runs and every "realtime-event" is
// routed by name. Other social areas (chat, joining) add their loads, resets
// and event handlers with registerSocialArea.
import { useEffect } from "react";
import { listen, type Unlisten } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";
import { registerSignOutHook, useAuthStore } from "../auth/authStore";
import { sendOsNotification } from "../platform/notifications";
import {
  addIncomingRequest,
  loadBlocks,
  loadFriends,
  loadRequests,
  removeFriend,
  removeRequest,
  requestsNow,
  resetFriends,
  setFriendPresence,
  upsertFriend,
} from "./friends";
import { useEmoteCatalogue } from "./emoteCatalogue";
import { useMyStatusStore, usePresenceCache } from "./presence";
import { useTypingStore } from "./typingStore";
import type { Friend, FriendRequest, PresenceDetails, UserRef } from "./records";
import { parseRealtimeEvent, record, text as str, type RealtimeHandler, type RealtimeRoutes } from "./realtimeEvents";

export type { RealtimeData, RealtimeHandler, RealtimeRoutes } from "./realtimeEvents";

export const REALTIME_EVENT = "realtime-event";

export interface SocialArea {
  /** Loads after each sign-in and each reconnection. */
  load?: () => Promise<void>;
  /** Forgets everything at sign-out. */
  reset?: () => void;
  /** Handlers by event name; a name already routed is replaced. */
  routes?: RealtimeRoutes;
}

const routes = new Map<string, RealtimeHandler>();
const areas: SocialArea[] = [];

export function registerSocialArea(area: SocialArea): void {
  areas.push(area);
  for (const [name, handler] of Object.entries(area.routes ?? {})) if (handler) routes.set(name, handler);
}

export function routedEventNames(): string[] {
  return [...routes.keys()].sort();
}

/** Every load of the social stores, in parallel; failures stay in the stores. */
export async function loadSocial(): Promise<void> {
  const loads = [loadFriends(), loadRequests(), loadBlocks()];
  for (const area of areas) if (area.load) loads.push(area.load());
  await Promise.allSettled(loads);
}

export function resetSocial(): void {
  resetFriends();
  usePresenceCache.getState().reset();
  useMyStatusStore.getState().reset();
  useTypingStore.getState().reset();
  useEmoteCatalogue.getState().reset();
  for (const area of areas) area.reset?.();
}

function userRef(v: unknown): UserRef | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const id = str(o.id) ?? (typeof o.id === "number" ? String(o.id) : null);
  if (id === null) return null;
  return {
    id,
    handle: str(o.handle),
    name: str(o.name),
    avatar_url: str(o.avatar_url),
    certified: o.certified === true,
  };
}

function isFriend(v: unknown): v is Friend {
  return !!v && typeof v === "object" && typeof (v as Friend).user_id === "string";
}

function capitalised(text: string): string {
  return text === "" ? text : text[0].toUpperCase() + text.slice(1);
}

async function notify(title: string, body: string): Promise<void> {
  try {
    await sendOsNotification(title, body);
  } catch (err) {
    console.warn("[realtime] OS notification failed", err);
  }
}

registerSocialArea({
  routes: {
    "realtime.connected": () => loadSocial(),
    "connection.restored": () => loadSocial(),
    "presence.update": (d) => {
      const userId = str(d.user_id);
      if (!userId) return;
      const p = record(d.presence) ?? {};
      // What the player is doing is shown as sent; its readers check each member.
      const details = record(p.presence) as PresenceDetails | null;
      setFriendPresence(userId, details, str(p.status) ?? "offline");
    },
    "friend.request.incoming": (d) => {
      const id = Number(d.id);
      if (!Number.isFinite(id)) return;
      const request: FriendRequest = {
        id,
        status: "pending",
        message: str(d.message),
        requester: userRef(d.requester),
        recipient: null,
        created_at: str(d.created_at),
      };
      addIncomingRequest(request);
    },
    "friend.request.accepted": async (d) => {
      const userId = str(d.user_id);
      const friend = d.friend;
      if (isFriend(friend)) upsertFriend(friend);
      else await loadFriends();
      if (!userId) return;
      for (const r of requestsNow()) {
        if (r.requester?.id === userId || r.recipient?.id === userId) removeRequest(r.id);
      }
    },
    "friend.request.resolved": (d) => {
      const id = Number(d.id);
      if (Number.isFinite(id)) removeRequest(id);
      const friend = d.friend;
      if (d.resolution === "accepted" && isFriend(friend)) upsertFriend(friend);
    },
    "friend.removed": (d) => {
      const userId = str(d.user_id);
      if (userId) removeFriend(userId);
    },
    "build.published": async (d) => {
      if (document.hasFocus()) {
        console.info("[realtime] launcher focused, skipping OS notification");
        return;
      }
      const channel = capitalised(String(d.channel ?? ""));
      await notify(
        "Nouvelle version disponible",
        `${d.tenant ?? ""} · ${channel} ${d.version ?? ""}. Ouvre le launcher pour mettre à jour.`,
      );
    },
    "system.announcement": async (d) => {
      const [id, title, body] = [d.id, d.title, d.body];
      if (typeof id !== "string" || typeof title !== "string" || typeof body !== "string") return;
      if (id.trim() === "" || title.trim() === "" || body.trim() === "") return;
      await notify(title.trim(), body.trim());
    },
  },
});

/** Routes one "realtime-event" payload; a handler's failure is logged. */
export async function routeRealtimeEvent(payload: unknown): Promise<void> {
  const event = parseRealtimeEvent(payload);
  const name = event?.name ?? record(payload)?.name;
  const handler = event ? routes.get(event.name) : undefined;
  if (!event || !handler) {
    console.info("[realtime] unhandled event", name);
    return;
  }
  try {
    await handler(event.data);
  } catch (err) {
    console.warn(`[realtime] ${String(name)} handler failed`, err);
  }
}

let generation = 0;
let attached: { unlisten: Unlisten | null } | null = null;

/** Loads the stores, then (once) listens to the events and starts the program's link. */
export async function attachRealtime(): Promise<void> {
  const gen = ++generation;
  await loadSocial();
  if (gen !== generation || attached) return;
  const mine: { unlisten: Unlisten | null } = { unlisten: null };
  attached = mine;
  const unlisten = await listen(REALTIME_EVENT, (e) => void routeRealtimeEvent(e.payload)).catch((err) => {
    console.warn("[realtime] listen failed", err);
    return null;
  });
  if (attached !== mine) {
    unlisten?.();
    return;
  }
  mine.unlisten = unlisten;
  // False only means the program's realtime service is not running.
  await ipc.realtimeStart().catch((err) => {
    console.warn("[realtime] realtime_start failed", err);
    return false;
  });
}

/** Stops listening and stops the program's link; nothing when not attached. */
export async function detachRealtime(): Promise<void> {
  generation++;
  const was = attached;
  attached = null;
  if (!was) return;
  was.unlisten?.();
  await ipc.realtimeStop().catch(() => undefined);
}

registerSignOutHook(detachRealtime);

/** Mounted by the signed-in shell: follows the session of the sign-in store. */
export function useRealtime(): void {
  const userId = useAuthStore((st) => st.session?.user_id ?? null);
  useEffect(() => {
    if (!userId) return;
    void attachRealtime();
    return () => {
      void detachRealtime();
      resetSocial();
    };
  }, [userId]);
}
