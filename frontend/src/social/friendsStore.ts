// Friends, friend requests and blocks of the signed-in player, kept current by
// the realtime events.
import { create } from "zustand";
import { useAuthStore } from "../auth/authStore";
import { getSocialClient } from "./client";
import { errorText } from "../bridge/errors";
import { withAuthRetry } from "./errors";
import { placeOf, usePresenceCache, useMyStatusStore } from "./presence";
import type { Friend, FriendRequest, PresenceDetails } from "./records";

interface FriendsState {
  /** Replaced entry by entry in place (see `version`). */
  byId: Record<string, Friend>;
  ids: string[];
  /** Counts every change of `byId`, for those that read the whole map. */
  version: number;
  /** Counts the changes that can move a friend in the list: arrivals, departures, handles, status ranks, play. */
  orderVersion: number;
  requests: FriendRequest[];
  blocks: Set<string>;
  loading: boolean;
  error: string | null;
  /** Why the friends list itself failed to load, until a load succeeds. */
  listError: string | null;
  /** Whether the friends list has been asked once (answered or failed): until then it is not said to be empty. */
  listKnown: boolean;
  /** Whether the requests have been asked once (answered or failed): the list is drawn from then on. */
  requestsKnown: boolean;
  fetchAll: () => Promise<void>;
  fetchRequests: () => Promise<void>;
  fetchBlocks: () => Promise<void>;
  block: (userId: string) => Promise<void>;
  unblock: (userId: string) => Promise<void>;
  upsert: (friend: Friend) => void;
  remove: (userId: string) => void;
  setPresence: (userId: string, details: PresenceDetails | null, status?: string | null) => void;
  addIncomingRequest: (request: FriendRequest) => void;
  removeRequest: (id: number) => void;
  reset: () => void;
}

const empty = () => ({ byId: {}, ids: [], requests: [], blocks: new Set<string>(), loading: false, error: null, listError: null, listKnown: false, requestsKnown: false });

const bumped = (st: { version: number; orderVersion: number }, moved: boolean) => ({
  version: st.version + 1,
  orderVersion: moved ? st.orderVersion + 1 : st.orderVersion,
});

export function signedInUserId(): string | null {
  return useAuthStore.getState().session?.user_id ?? null;
}

export const useFriendsStore = create<FriendsState>((set, get) => ({
  ...empty(),
  version: 0,
  orderVersion: 0,

  fetchAll: async () => {
    set({ loading: true, error: null });
    try {
      const list = (await withAuthRetry("fetchAll", () => getSocialClient().listFriends())) ?? [];
      const byId: Record<string, Friend> = {};
      const ids: string[] = [];
      for (const f of list) {
        if (!f || typeof f.user_id !== "string") continue;
        if (!(f.user_id in byId)) ids.push(f.user_id);
        byId[f.user_id] = f;
      }
      set((st) => ({ byId, ids, loading: false, listError: null, listKnown: true, ...bumped(st, true) }));
    } catch (err) {
      set({ loading: false, error: errorText(err), listError: errorText(err), listKnown: true });
    }
  },

  fetchRequests: async () => {
    try {
      const client = getSocialClient();
      const [incoming, outgoing] = await withAuthRetry("fetchRequests", () =>
        Promise.all([client.listRequests("incoming"), client.listRequests("outgoing")]),
      );
      const seen = new Set<number>();
      const requests: FriendRequest[] = [];
      for (const r of [...(incoming ?? []), ...(outgoing ?? [])]) {
        if (!r || seen.has(r.id)) continue;
        seen.add(r.id);
        requests.push(r);
      }
      set({ requests, requestsKnown: true });
    } catch (err) {
      set({ error: errorText(err), requestsKnown: true });
    }
  },

  fetchBlocks: async () => {
    try {
      const list = (await withAuthRetry("fetchBlocks", () => getSocialClient().listBlocks())) ?? [];
      set({ blocks: new Set(list.filter((id) => typeof id === "string")) });
    } catch (err) {
      console.warn("[friends] fetchBlocks failed", err);
    }
  },

  block: async (userId) => {
    try {
      await getSocialClient().block(userId);
    } catch (err) {
      console.warn("[friends] block failed", err);
      throw err;
    }
    set((st) => ({ blocks: new Set([...st.blocks, userId]) }));
  },

  unblock: async (userId) => {
    try {
      await getSocialClient().unblock(userId);
    } catch (err) {
      console.warn("[friends] unblock failed", err);
      throw err;
    }
    set((st) => {
      const blocks = new Set(st.blocks);
      blocks.delete(userId);
      return { blocks };
    });
  },

  upsert: (friend) =>
    set((st) => {
      const known = friend.user_id in st.byId;
      st.byId[friend.user_id] = friend;
      return { ids: known ? st.ids : [...st.ids, friend.user_id], ...bumped(st, true) };
    }),

  remove: (userId) =>
    set((st) => {
      delete st.byId[userId];
      return { ids: st.ids.filter((id) => id !== userId), ...bumped(st, true) };
    }),

  setPresence: (userId, details, status) => {
    const cache = usePresenceCache.getState();
    const cached = cache.byId[userId]?.status;
    const now = new Date().toISOString();
    if (userId === signedInUserId()) {
      if (status) useMyStatusStore.getState().applyRemoteStatus(status);
      cache.put(userId, { status: status || cached || "online", presence: details, last_seen_at: now });
      return;
    }
    const friend = get().byId[userId];
    const shownAs = friend ? placeOf(friend.status ?? "offline", friend.presence) : undefined;
    cache.put(userId, { status: status || cached || "offline", presence: details, last_seen_at: now }, shownAs);
    if (friend) {
      const next = { ...friend, presence: details, ...(status ? { status } : {}), last_seen_at: now };
      set((st) => {
        st.byId[userId] = next;
        return bumped(st, placeOf(friend.status, friend.presence) !== placeOf(next.status, next.presence));
      });
    }
  },

  addIncomingRequest: (request) =>
    set((st) => (st.requests.some((r) => r.id === request.id) ? st : { requests: [...st.requests, request] })),

  removeRequest: (id) => set((st) => ({ requests: st.requests.filter((r) => r.id !== id) })),

  reset: () => set((st) => ({ ...empty(), ...bumped(st, true) })),
}));
