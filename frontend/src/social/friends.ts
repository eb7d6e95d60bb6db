// Friends, friend requests and blocks of the signed-in player: three queries
// keyed by the player, loaded with the social area and kept current by the
// realtime events, which write into the query cache.
import { useCallback, useRef, useSyncExternalStore } from "react";
import { useQuery } from "@tanstack/react-query";
import { useAuthStore } from "../auth/authStore";
import { queryClient } from "../model/queryClient";
import { getSocialClient } from "./client";
import { errorText } from "../bridge/errors";
import { withAuthRetry } from "./errors";
import { placeOf, usePresenceCache, useMyStatusStore } from "./presence";
import type { Friend, FriendRequest, PresenceDetails } from "./records";

export interface FriendsList {
  /** Replaced entry by entry in place (see `version`): the list is read at every presence change. */
  byId: Record<string, Friend>;
  ids: string[];
  /** Counts every change of `byId`, for those that read the whole map. */
  version: number;
  /** Counts the changes that can move a friend in the list: arrivals, departures, handles, status ranks, play. */
  orderVersion: number;
}

const EMPTY_LIST: FriendsList = { byId: {}, ids: [], version: 0, orderVersion: 0 };
const NO_REQUESTS: FriendRequest[] = [];
const NO_BLOCKS = new Set<string>();

export function signedInUserId(): string | null {
  return useAuthStore.getState().session?.user_id ?? null;
}

export const friendsKey = (userId: string | null) => ["friends", userId] as const;
export const requestsKey = (userId: string | null) => ["friend-requests", userId] as const;
export const blocksKey = (userId: string | null) => ["friend-blocks", userId] as const;

async function fetchFriends(): Promise<FriendsList> {
  const list = (await withAuthRetry("fetchAll", () => getSocialClient().listFriends())) ?? [];
  const byId: Record<string, Friend> = {};
  const ids: string[] = [];
  for (const f of list) {
    if (!f || typeof f.user_id !== "string") continue;
    if (!(f.user_id in byId)) ids.push(f.user_id);
    byId[f.user_id] = f;
  }
  const before = queryClient.getQueryData<FriendsList>(friendsKey(signedInUserId())) ?? EMPTY_LIST;
  return { byId, ids, version: before.version + 1, orderVersion: before.orderVersion + 1 };
}

async function fetchRequests(): Promise<FriendRequest[]> {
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
  return requests;
}

async function fetchBlocks(): Promise<Set<string>> {
  try {
    const list = (await withAuthRetry("fetchBlocks", () => getSocialClient().listBlocks())) ?? [];
    return new Set(list.filter((id) => typeof id === "string"));
  } catch (err) {
    console.warn("[friends] fetchBlocks failed", err);
    throw err;
  }
}

// The answers are replaced whole or changed in place: comparing them deeply
// would cost a walk of the list at every presence change. Failures keep the
// last answer; the social client already asks again after an auth race.
const options = { structuralSharing: false, retry: false } as const;
const friendsQuery = (userId: string | null) => ({
  queryKey: friendsKey(userId),
  queryFn: fetchFriends,
  enabled: !!userId,
  ...options,
});
const requestsQuery = (userId: string | null) => ({
  queryKey: requestsKey(userId),
  queryFn: fetchRequests,
  enabled: !!userId,
  ...options,
});
const blocksQuery = (userId: string | null) => ({
  queryKey: blocksKey(userId),
  queryFn: fetchBlocks,
  enabled: !!userId,
  ...options,
});

const useUserId = () => useAuthStore((st) => st.session?.user_id ?? null);

// The readers of the friends list, by the hash of its query. One listener
// on the query cache serves them all and keeps the list as the cache holds
// it: an event of the cache (of any query) costs one look-up, and a change
// of the list one call per reader, which reads the kept list rather than
// asking the cache again.
interface Readers {
  list: FriendsList;
  changed: Set<() => void>;
}
const readers = new Map<string, Readers>();
let stopListening: (() => void) | null = null;

const cachedList = (hash: string): FriendsList =>
  (queryClient.getQueryCache().get(hash)?.state.data as FriendsList | undefined) ?? EMPTY_LIST;

function listen(): () => void {
  return queryClient.getQueryCache().subscribe((e) => {
    const hash = e.query.queryHash;
    const those = readers.get(hash);
    if (!those) return;
    const list = cachedList(hash);
    if (list === those.list) return;
    those.list = list;
    for (const changed of those.changed) changed();
  });
}

function readFriends(hash: string, changed: () => void): () => void {
  let those = readers.get(hash);
  if (!those) readers.set(hash, (those = { list: cachedList(hash), changed: new Set() }));
  const mine = those;
  mine.changed.add(changed);
  stopListening ??= listen();
  return () => {
    mine.changed.delete(changed);
    if (mine.changed.size === 0 && readers.get(hash) === mine) readers.delete(hash);
    if (readers.size === 0) {
      stopListening?.();
      stopListening = null;
    }
  };
}

/**
 * A part of the friends list, drawn again only when that part changes. Rows
 * read it at every presence change, so it follows the cache entry directly
 * rather than through an observer of its own (the panel's observer loads it).
 */
export function useFriends<T>(select: (list: FriendsList) => T): T {
  const hash = JSON.stringify(friendsKey(useUserId()));
  const last = useRef<{ list: FriendsList; select: (list: FriendsList) => T; value: T } | null>(null);
  const subscribe = useCallback((changed: () => void) => readFriends(hash, changed), [hash]);
  const snapshot = () => {
    const list = readers.get(hash)?.list ?? cachedList(hash);
    const seen = last.current;
    if (seen && seen.list === list && seen.select === select) return seen.value;
    const value = select(list);
    last.current = { list, select, value: seen && Object.is(seen.value, value) ? seen.value : value };
    return last.current.value;
  };
  return useSyncExternalStore(subscribe, snapshot);
}

/** Whether the list has been asked once, why its last load failed, and whether it is being asked again. */
export function useFriendsLoad(): { known: boolean; error: string | null; loading: boolean } {
  const query = useQuery(friendsQuery(useUserId()), queryClient);
  return {
    known: query.status !== "pending",
    error: query.error ? errorText(query.error) : null,
    loading: query.isFetching,
  };
}

/** The requests, and whether they have been asked once (answered or failed). */
export function useFriendRequests(): { requests: FriendRequest[]; known: boolean } {
  const query = useQuery(requestsQuery(useUserId()), queryClient);
  return { requests: query.data ?? NO_REQUESTS, known: query.status !== "pending" };
}

export function useBlocks(): Set<string> {
  return useQuery(blocksQuery(useUserId()), queryClient).data ?? NO_BLOCKS;
}

/** The lists as they are now, for code outside rendering. */
export const friendsNow = (): FriendsList =>
  queryClient.getQueryData<FriendsList>(friendsKey(signedInUserId())) ?? EMPTY_LIST;
export const requestsNow = (): FriendRequest[] =>
  queryClient.getQueryData<FriendRequest[]>(requestsKey(signedInUserId())) ?? NO_REQUESTS;
export const blocksNow = (): Set<string> =>
  queryClient.getQueryData<Set<string>>(blocksKey(signedInUserId())) ?? NO_BLOCKS;

// Loads ask the service again even when the last answer is recent (a
// reconnection may have missed pushes); one already under way is shared.
// A failure stays in the query.
const load = (
  query: ReturnType<typeof friendsQuery> | ReturnType<typeof requestsQuery> | ReturnType<typeof blocksQuery>,
) =>
  (
    queryClient.fetchQuery({ ...query, staleTime: 0 } as Parameters<
      typeof queryClient.fetchQuery
    >[0]) as Promise<unknown>
  ).then(
    () => undefined,
    () => undefined,
  );

export const loadFriends = (): Promise<void> => load(friendsQuery(signedInUserId()));
export const loadRequests = (): Promise<void> => load(requestsQuery(signedInUserId()));
export const loadBlocks = (): Promise<void> => load(blocksQuery(signedInUserId()));

function changeList(change: (list: FriendsList) => FriendsList | null): void {
  const key = friendsKey(signedInUserId());
  const next = change(queryClient.getQueryData<FriendsList>(key) ?? { ...EMPTY_LIST, byId: {}, ids: [] });
  if (next) queryClient.setQueryData(key, next);
}

const bumped = (list: FriendsList, moved: boolean) => ({
  version: list.version + 1,
  orderVersion: moved ? list.orderVersion + 1 : list.orderVersion,
});

export function upsertFriend(friend: Friend): void {
  changeList((list) => {
    const known = friend.user_id in list.byId;
    list.byId[friend.user_id] = friend;
    return { ...list, ids: known ? list.ids : [...list.ids, friend.user_id], ...bumped(list, true) };
  });
}

export function removeFriend(userId: string): void {
  changeList((list) => {
    delete list.byId[userId];
    return { ...list, ids: list.ids.filter((id) => id !== userId), ...bumped(list, true) };
  });
}

export function setFriendPresence(userId: string, details: PresenceDetails | null, status?: string | null): void {
  const cache = usePresenceCache.getState();
  const cached = cache.byId[userId]?.status;
  const now = new Date().toISOString();
  if (userId === signedInUserId()) {
    if (status) useMyStatusStore.getState().applyRemoteStatus(status);
    cache.put(userId, { status: status || cached || "online", presence: details, last_seen_at: now });
    return;
  }
  const friend = friendsNow().byId[userId];
  const shownAs = friend ? placeOf(friend.status ?? "offline", friend.presence) : undefined;
  cache.put(userId, { status: status || cached || "offline", presence: details, last_seen_at: now }, shownAs);
  if (!friend) return;
  const next = { ...friend, presence: details, ...(status ? { status } : {}), last_seen_at: now };
  changeList((list) => {
    list.byId[userId] = next;
    return {
      ...list,
      ...bumped(list, placeOf(friend.status, friend.presence) !== placeOf(next.status, next.presence)),
    };
  });
}

function changeRequests(change: (requests: FriendRequest[]) => FriendRequest[]): void {
  const key = requestsKey(signedInUserId());
  const before = queryClient.getQueryData<FriendRequest[]>(key) ?? NO_REQUESTS;
  const after = change(before);
  if (after !== before) queryClient.setQueryData(key, after);
}

export function addIncomingRequest(request: FriendRequest): void {
  changeRequests((requests) => (requests.some((r) => r.id === request.id) ? requests : [...requests, request]));
}

export function removeRequest(id: number): void {
  changeRequests((requests) => requests.filter((r) => r.id !== id));
}

export async function blockUser(userId: string): Promise<void> {
  try {
    await getSocialClient().block(userId);
  } catch (err) {
    console.warn("[friends] block failed", err);
    throw err;
  }
  queryClient.setQueryData(blocksKey(signedInUserId()), new Set([...blocksNow(), userId]));
}

export async function unblockUser(userId: string): Promise<void> {
  try {
    await getSocialClient().unblock(userId);
  } catch (err) {
    console.warn("[friends] unblock failed", err);
    throw err;
  }
  const blocks = new Set(blocksNow());
  blocks.delete(userId);
  queryClient.setQueryData(blocksKey(signedInUserId()), blocks);
}

/** Forgets every player's lists (sign-out). */
export function resetFriends(): void {
  for (const queryKey of [["friends"], ["friend-requests"], ["friend-blocks"]]) queryClient.removeQueries({ queryKey });
}
