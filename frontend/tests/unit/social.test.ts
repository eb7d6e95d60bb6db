import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "../../src/auth/authStore";
import { configureSocialCore } from "../../src/app/socialCore";
import {
  getSocialClient,
  NOT_CONFIGURED_TEXT,
  resetSocialCoreForTests,
  configureSocialCore as configureWith,
} from "../../src/social/client";
import {
  ScopeError,
  SocialApiError,
  SocialDisabledError,
  TwoFactorRequiredError,
  twoFactorText,
  withAuthRetry,
} from "../../src/social/errors";
import {
  blocksKey,
  blocksNow,
  blockUser,
  friendsKey,
  friendsNow,
  loadBlocks,
  loadFriends,
  loadRequests,
  requestsKey,
  requestsNow,
  resetFriends,
  setFriendPresence,
  unblockUser,
  useFriends,
  useFriendsLoad,
} from "../../src/social/friends";
import { focusManager } from "@tanstack/react-query";
import { queryClient } from "../../src/model/queryClient";
import { errorText } from "../../src/bridge/errors";
import { useEmoteCatalogue } from "../../src/social/emoteCatalogue";
import {
  isJoinable,
  presenceLine,
  serverDisplayName,
  statusOrder,
  useMyStatusStore,
  usePresenceCache,
} from "../../src/social/presence";
import {
  attachRealtime,
  detachRealtime,
  routedEventNames,
  routeRealtimeEvent,
  useRealtime,
} from "../../src/social/realtime";
import { TYPING_TTL_MS, useTypingStore } from "../../src/social/typingStore";
import { ulid } from "../../src/social/records";
import { fake } from "../fake-bridge";
import { act, render, renderHook } from "./render";
import { withBridge, withoutBridge } from "./setup";

const ME = { user_id: "u-me", handle: "Lysa" };

const FRIENDS = [
  {
    user_id: "u-2",
    handle: "Brann",
    status: "online",
    presence: { kind: "in_launcher", tenant: "vellmoor", game_session: null },
  },
  { user_id: "u-3", handle: "Cyra", status: "offline", presence: null },
];
const INCOMING = {
  id: 7,
  status: "pending",
  requester: { id: "u-9", handle: "Dax" },
  recipient: { id: "u-me", handle: "Lysa" },
};
const OUTGOING = {
  id: 8,
  status: "pending",
  requester: { id: "u-me", handle: "Lysa" },
  recipient: { id: "u-4", handle: "Eli" },
};

function socialBackend(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    "GET /api/v1/friends": { data: FRIENDS },
    "GET /api/v1/friends/requests?direction=incoming": { data: [INCOMING, OUTGOING] },
    "GET /api/v1/friends/requests?direction=outgoing": { data: [OUTGOING] },
    "GET /api/v1/friends/blocks": { data: ["u-66"] },
    ...extra,
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

/** The friends list's last load: why it failed, and whether it is being asked. */
function friendsLoad(): { error: string | null; loading: boolean } {
  const state = queryClient.getQueryState(friendsKey(ME.user_id));
  return { error: state?.error ? errorText(state.error) : null, loading: state?.fetchStatus === "fetching" };
}

beforeEach(() => {
  vi.useFakeTimers();
  withBridge({ session: ME, backend: socialBackend() });
  resetSocialCoreForTests();
  configureSocialCore();
  useAuthStore.setState({ session: ME as never });
  resetFriends();
  usePresenceCache.setState({ byId: {}, myStatus: "online" });
  useMyStatusStore.getState().reset();
  useTypingStore.getState().reset();
  useEmoteCatalogue.getState().reset();
});
afterEach(async () => {
  await detachRealtime();
  vi.useRealTimers();
  withoutBridge();
});

describe("social client pipeline", () => {
  it("throws its French text before configuration, and keeps the first configuration", async () => {
    resetSocialCoreForTests();
    expect(() => getSocialClient()).toThrow(NOT_CONFIGURED_TEXT);
    const first = vi.fn(async () => ({ status: 200, ok: true, bodyText: '{"data":[]}' }));
    configureWith({ baseUrl: "/api//", transport: first });
    configureWith({ baseUrl: "/other", transport: async () => ({ status: 500, ok: false, bodyText: "" }) });
    await getSocialClient().listFriends();
    expect(first).toHaveBeenCalledWith({
      url: "/api/v1/friends",
      method: "GET",
      headers: { Accept: "application/json" },
      bodyText: null,
      form: null,
    });
  });

  it.each([
    [
      "remove a friend",
      (c: ReturnType<typeof getSocialClient>) => c.removeFriend("a/b?c#d"),
      "DELETE",
      "/api/v1/friends/a%2Fb%3Fc%23d",
      null,
    ],
    [
      "accept a request",
      (c: ReturnType<typeof getSocialClient>) => c.acceptRequest(7),
      "POST",
      "/api/v1/friends/requests/7/accept",
      null,
    ],
    [
      "search",
      (c: ReturnType<typeof getSocialClient>) => c.searchUsers("é & co"),
      "GET",
      "/api/v1/friends/search?q=%C3%A9%20%26%20co",
      null,
    ],
    [
      "request by handle",
      (c: ReturnType<typeof getSocialClient>) => c.sendRequest({ handle: "Brann" }),
      "POST",
      "/api/v1/friends/requests",
      '{"handle":"Brann"}',
    ],
    [
      "unblock",
      (c: ReturnType<typeof getSocialClient>) => c.unblock("../me"),
      "DELETE",
      "/api/v1/friends/blocks/..%2Fme",
      null,
    ],
    [
      "older messages",
      (c: ReturnType<typeof getSocialClient>) => c.messages("c 1", "m/9"),
      "GET",
      "/api/v1/me/conversations/c%201/messages?before=m%2F9&limit=50",
      null,
    ],
    [
      "unreact",
      (c: ReturnType<typeof getSocialClient>) => c.unreact("m1", "❤️"),
      "DELETE",
      "/api/v1/me/messages/m1/reactions?emoji=%E2%9D%A4%EF%B8%8F",
      null,
    ],
    [
      "invite token",
      (c: ReturnType<typeof getSocialClient>) => c.acceptInvite("t/../x"),
      "POST",
      "/api/v1/social/invites/t%2F..%2Fx/accept",
      null,
    ],
    [
      "join a friend",
      (c: ReturnType<typeof getSocialClient>) => c.joinFriend("u?1"),
      "POST",
      "/api/v1/social/join/u%3F1",
      null,
    ],
  ])("%s: encodes ids as one path segment through api_request_raw", async (_n, call, method, path, body) => {
    fake().handlers.api_request_raw = () => ({ status: 200, ok: true, body_text: "{}" });
    await call(getSocialClient());
    expect(
      fake()
        .callsOf("api_request_raw")
        .map((x) => x.args),
    ).toEqual([{ method, path, body }]);
  });

  it.each([
    [
      "2FA with redirect",
      403,
      { error: "two_factor_enrollment_required", message: "Active la 2FA", redirect_url: "  https://tolvan.app/2fa " },
      TwoFactorRequiredError,
      "Active la 2FA",
    ],
    ["scope by error", 403, { error: "insufficient_scope" }, ScopeError, "insufficient_scope"],
    [
      "scope by message",
      403,
      { error: "forbidden", message: "Invalid_Scope for chat" },
      ScopeError,
      "insufficient_scope",
    ],
    ["plain 403", 403, { error: "forbidden", message: "Non" }, SocialApiError, "Non"],
    ["link revoked", 409, { error: "Link_Revoked" }, SocialDisabledError, "social disabled: Link_Revoked"],
    ["409 other", 409, { error: "conflict" }, SocialApiError, "HTTP 409"],
    ["text body", 500, "Internal error", SocialApiError, "HTTP 500"],
    ["empty body", 404, undefined, SocialApiError, "HTTP 404"],
  ])("%s → its error class", async (_n, status, body, cls, message) => {
    fake().state.backend["GET /api/v1/friends"] = { __status: status, __body: body };
    const err = await getSocialClient()
      .listFriends()
      .catch((e) => e);
    expect(err).toBeInstanceOf(cls);
    expect(err.constructor).toBe(cls);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
  });

  it("two-factor refusals carry the trimmed address and the text screens show", async () => {
    const cases: Array<[unknown, string | null, string]> = [
      [
        { error: "two_factor_enrollment_required", message: "Active-la", redirect_url: " https://x/2fa " },
        "https://x/2fa",
        "Active-la",
      ],
      [
        { error: "two_factor_enrollment_required", redirect_url: "   " },
        null,
        "La double authentification est obligatoire sur Tolvan. Active-la pour continuer.",
      ],
      [
        { error: "two_factor_enrollment_required", message: "two_factor_enrollment_required" },
        null,
        "La double authentification est obligatoire sur Tolvan. Active-la pour continuer.",
      ],
    ];
    for (const [body, url, text] of cases) {
      fake().state.backend["GET /api/v1/emotes"] = { __status: 403, __body: body };
      const err = (await getSocialClient()
        .emotes()
        .catch((e) => e)) as TwoFactorRequiredError;
      expect(err.enrollUrl).toBe(url);
      expect(err.code).toBe("two_factor_enrollment_required");
      expect(twoFactorText(err)).toBe(text);
    }
  });

  it("a refusal of the program itself reaches the caller unchanged", async () => {
    const refusal = { kind: "invalid_path", message: "chemin refusé" };
    fake().state.failures.api_request_raw = refusal;
    await expect(getSocialClient().listFriends()).rejects.toEqual(refusal);
  });
});

describe("authorisation race", () => {
  it.each([
    ["kind unauthorized", { kind: "unauthorized" }, true],
    ["kind auth", { kind: "auth", message: "x" }, true],
    ["HTTP 401", new SocialApiError(401, {}, "HTTP 401"), true],
    ["token message", new Error("Token not ready"), true],
    ["Unauthenticated", new Error("UNAUTHENTICATED"), true],
    ["server error", new SocialApiError(500, {}, "HTTP 500"), false],
    ["network", { kind: "network", message: "offline" }, false],
  ])("%s: retried=%s", async (_n, error, retried) => {
    const log = vi.spyOn(console, "info").mockImplementation(() => {});
    let calls = 0;
    const run = withAuthRetry("fetchAll", async () => {
      calls++;
      throw error;
    }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(499);
    expect(calls).toBe(retried ? 1 : 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(retried ? 2 : 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await run).toBe(error);
    expect(calls).toBe(retried ? 4 : 1);
    if (retried)
      expect(log.mock.calls.map((c) => c[0])).toEqual(
        [1, 2, 3].map((n) => `[social] fetchAll auth retry ${n}/3 after race`),
      );
  });

  it("fetchAll succeeds once the token is ready", async () => {
    let n = 0;
    const handler = fake().handlers.api_request_raw;
    fake().handlers.api_request_raw = (a) =>
      ++n <= 2 ? { status: 401, ok: false, body_text: '{"message":"Unauthenticated."}' } : handler(a);
    vi.spyOn(console, "info").mockImplementation(() => {});
    const done = loadFriends();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(friendsNow().ids).toEqual(["u-2", "u-3"]);
    expect(friendsLoad()).toEqual({ error: null, loading: false });
  });
});

describe("friends store", () => {
  it("loads friends in order, requests once per id, and the block set", async () => {
    await Promise.all([loadFriends(), loadRequests(), loadBlocks()]);
    expect(friendsNow().ids).toEqual(["u-2", "u-3"]);
    expect(requestsNow().map((r) => r.id)).toEqual([7, 8]);
    expect([...blocksNow()]).toEqual(["u-66"]);
  });

  it("a failed load sets the error; a failed block list is only logged", async () => {
    fake().state.backend["GET /api/v1/friends"] = { __status: 500, __body: { message: "boom" } };
    fake().state.backend["GET /api/v1/friends/blocks"] = { __status: 500, __body: {} };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    queryClient.setQueryData(blocksKey(ME.user_id), new Set(["kept"]));
    await loadFriends();
    await loadBlocks();
    expect(friendsLoad()).toEqual({ error: "boom", loading: false });
    expect([...blocksNow()]).toEqual(["kept"]);
    expect(warn.mock.calls[0][0]).toBe("[friends] fetchBlocks failed");
  });

  it("block and unblock change the set only when the backend agrees", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake().state.backend["POST /api/v1/friends/blocks"] = {};
    await blockUser("u-5");
    expect([...blocksNow()]).toEqual(["u-5"]);
    fake().state.backend["DELETE /api/v1/friends/blocks/u-5"] = { __status: 500, __body: {} };
    await expect(unblockUser("u-5")).rejects.toBeInstanceOf(SocialApiError);
    expect([...blocksNow()]).toEqual(["u-5"]);
  });

  it.each([
    ["other, no cache, no status", "u-2", undefined, null, "offline", "online"],
    ["other, status given", "u-2", undefined, "away", "away", "away"],
    ["other, cached status kept", "u-2", "dnd", null, "dnd", "online"],
    ["self, no cache", "u-me", undefined, null, "online", undefined],
    ["self, cached invisible", "u-me", "invisible", null, "invisible", undefined],
  ])("setPresence %s", async (_n, userId, cached, status, cachedAfter, friendStatus) => {
    await loadFriends();
    if (cached) usePresenceCache.getState().put(userId, { status: cached, presence: null });
    const details = {
      kind: "in_game",
      tenant: "vellmoor",
      game_session: { server_name: "hub.vellmoor.test", joinable: true },
    };
    setFriendPresence(userId, details, status);
    expect(usePresenceCache.getState().byId[userId]).toMatchObject({ status: cachedAfter, presence: details });
    if (friendStatus) expect(friendsNow().byId[userId]).toMatchObject({ status: friendStatus, presence: details });
  });

  it.each([
    {
      name: "another server, still in game",
      status: "online",
      details: {
        kind: "in_game",
        tenant: "vellmoor",
        game_session: { server_name: "arena.vellmoor.test", joinable: true },
      },
      moves: false,
    },
    { name: "the same status, no details", status: "online", details: null, moves: true },
    { name: "away", status: "away", details: { kind: "in_game", tenant: "vellmoor", game_session: null }, moves: true },
    { name: "offline", status: "offline", details: null, moves: true },
  ])(
    "a presence change replaces one entry in place and says whether the friend moves: $name",
    async ({ status, details, moves }) => {
      await loadFriends();
      const inGame = {
        kind: "in_game",
        tenant: "vellmoor",
        game_session: { server_name: "hub.vellmoor.test", joinable: true },
      };
      setFriendPresence("u-2", inGame, "online");
      const friends = friendsNow();
      const cache = usePresenceCache.getState();
      const other = friends.byId["u-3"];
      setFriendPresence("u-2", details, status);
      const after = friendsNow();
      expect(after.byId).toBe(friends.byId);
      expect(after.byId["u-3"]).toBe(other);
      expect(after.byId["u-2"]).toMatchObject({ status, presence: details });
      expect(usePresenceCache.getState().byId).toBe(cache.byId);
      expect(after.version).toBe(friends.version + 1);
      expect(usePresenceCache.getState().version).toBe(cache.version + 1);
      expect(after.orderVersion !== friends.orderVersion).toBe(moves);
      expect(usePresenceCache.getState().orderVersion !== cache.orderVersion).toBe(moves);
    },
  );

  it("the first cached presence of a friend moves them only when it places them elsewhere than their record", async () => {
    await loadFriends();
    const u2 = friendsNow().byId["u-2"];
    const order = usePresenceCache.getState().orderVersion;
    setFriendPresence("u-2", u2.presence ?? null, u2.status);
    expect(usePresenceCache.getState().orderVersion).toBe(order);
    setFriendPresence("u-2", null, "offline");
    expect(usePresenceCache.getState().orderVersion).toBe(order + 1);
  });

  it("rows reading the list share one listener of the query cache and draw again only for their friend", async () => {
    await loadFriends();
    const cache = queryClient.getQueryCache() as unknown as { listeners: Set<unknown> };
    const before = cache.listeners.size;
    const draws: Record<string, number> = {};
    const seen: Record<string, unknown> = {};
    function Row({ id }: { id: string }) {
      const f = useFriends((l) => l.byId[id]);
      draws[id] = (draws[id] ?? 0) + 1;
      seen[id] = f?.status;
      return null;
    }
    const ids = ["u-2", "u-3", ...Array.from({ length: 48 }, (_, i) => `u-x${i}`)];
    const { unmount } = render(ids.map((id) => createElement(Row, { key: id, id })));
    expect(cache.listeners.size).toBe(before + 1);
    expect(seen["u-2"]).toBe("online");
    act(() => setFriendPresence("u-2", null, "away"));
    expect(seen["u-2"]).toBe("away");
    expect(draws["u-2"]).toBe(2);
    expect(draws["u-3"]).toBe(1);
    // Signing out forgets the list; the rows see it go.
    act(() => resetFriends());
    expect(seen["u-3"]).toBeUndefined();
    unmount();
    expect(cache.listeners.size).toBe(before);
  });

  it("own presence updates reach the own-status store, except offline", () => {
    setFriendPresence("u-me", null, "away");
    expect(useMyStatusStore.getState().myStatus).toBe("away");
    setFriendPresence("u-me", null, "offline");
    expect(useMyStatusStore.getState().myStatus).toBe("away");
  });
});

describe("the friends list when the window comes back", () => {
  it.each([
    { name: "after 10 s away it is kept", away: 10_000, asked: 1 },
    { name: "after 31 s away it is asked again", away: 31_000, asked: 2 },
  ])("$name", async ({ away, asked }) => {
    // As under the app's provider, which mounts the client: it follows the window's focus from then on.
    queryClient.mount();
    const { unmount } = renderHook(() => useFriendsLoad());
    await act(flush);
    const loads = () =>
      fake()
        .callsOf("api_request_raw")
        .filter((c) => c.args.path === "/api/v1/friends").length;
    expect(loads()).toBe(1);
    await act(async () => {
      focusManager.setFocused(false);
      await vi.advanceTimersByTimeAsync(away);
      focusManager.setFocused(true);
      await flush();
    });
    expect(loads()).toBe(asked);
    focusManager.setFocused(undefined);
    unmount();
    queryClient.unmount();
  });
});

describe("own status", () => {
  it.each([
    ["invisible sends a null presence, a confirmed away wins", "invisible", { data: { status: "away" } }, null, "away"],
    ["online, reply status at the top", "online", { status: "dnd" }, { kind: "in_launcher" }, "dnd"],
    ["offline is never taken", "dnd", { status: "offline" }, { kind: "in_launcher" }, "dnd"],
    ["no reply keeps the choice", "away", null, { kind: "in_launcher" }, "away"],
  ] as const)("%s", async (_n, chosen, reply, presence, after) => {
    fake().handlers.presence_set_status = () => reply;
    await useMyStatusStore.getState().setMyStatus(chosen);
    expect(fake().callsOf("presence_set_status")[0].args).toEqual({
      payload: { status: chosen, presence, origin: "launcher" },
    });
    expect(useMyStatusStore.getState()).toMatchObject({ myStatus: after, busy: false });
  });

  it("a failure is logged and the chosen value stays", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake().state.failures.presence_set_status = { kind: "network", message: "x" };
    await useMyStatusStore.getState().setMyStatus("dnd");
    expect(useMyStatusStore.getState()).toMatchObject({ myStatus: "dnd", busy: false });
    expect(warn.mock.calls[0][0]).toBe("[presence] set_status failed");
  });

  it("writes the storage when the own status changes, not when others' presence does", () => {
    const write = vi.spyOn(Storage.prototype, "setItem");
    const put = (status: string) => usePresenceCache.getState().put("u-2", { status, presence: null });
    put("online");
    put("away");
    expect(write).not.toHaveBeenCalled();
    usePresenceCache.setState({ myStatus: "dnd" });
    put("online");
    expect(write.mock.calls).toEqual([
      ["tolvan.social.presence.status", JSON.stringify({ state: { myStatus: "dnd" }, version: 0 })],
    ]);
    // Cleared behind its back, the storage gets the status again with the next change.
    window.localStorage.clear();
    put("away");
    expect(JSON.parse(window.localStorage.getItem("tolvan.social.presence.status") ?? "null")).toEqual({
      state: { myStatus: "dnd" },
      version: 0,
    });
  });

  it("persists only the cache's own status under its key", () => {
    usePresenceCache.getState().put("u-2", { status: "online", presence: null });
    usePresenceCache.setState({ myStatus: "away" });
    expect(JSON.parse(window.localStorage.getItem("tolvan.social.presence.status") ?? "null")).toEqual({
      state: { myStatus: "away" },
      version: 0,
    });
  });
});

describe("presence texts", () => {
  const SUFFIX = { vellmoor: "vellmoor.test" };
  it.each([
    ["hub.vellmoor.test:25565", "vellmoor", "Vellmoor Hub"],
    ["hub.vellmoor.test", null, "Vellmoor Hub"],
    ["a.hub.vellmoor.test:25565", "vellmoor", "a.hub.vellmoor.test"],
    [".vellmoor.test", "vellmoor", ".vellmoor.test"],
    ["hub.vellmoor.test", "quorral", "hub.vellmoor.test"],
    ["play.example.org:1", null, "play.example.org"],
  ])("server %s (%s) → %s", (address, tenant, name) => expect(serverDisplayName(address, tenant, SUFFIX)).toBe(name));

  it.each([
    ["offline", { kind: "in_game", tenant: "vellmoor" }, "Hors ligne"],
    ["invisible", null, "Invisible"],
    [
      "online",
      { kind: "in_game", tenant: "vellmoor", game_session: { server_name: "hub.vellmoor.test:25565" } },
      "Joue · Vellmoor Hub",
    ],
    ["dnd", { kind: "in_game", tenant: "quorral", game_session: null }, "Joue · Quorral"],
    ["away", { kind: "in_launcher", tenant: "other" }, "Launcher · other"],
    ["away", { kind: "in_launcher", tenant: null }, "Absent"],
    ["online", null, "En ligne"],
  ])("%s %j → %s", (status, details, line) => expect(presenceLine(status, details as never)).toBe(line));

  it.each([
    ["online", { kind: "in_game", game_session: { server_name: "s", joinable: true } }, true],
    ["away", { kind: "in_game", game_session: { server_name: "s" } }, true],
    ["online", { kind: "in_game", game_session: { server_name: "s", joinable: false } }, false],
    ["dnd", { kind: "in_game", game_session: { server_name: "s", joinable: true } }, false],
    ["online", { kind: "in_game", game_session: { server_name: "", joinable: true } }, false],
    ["online", { kind: "in_launcher", game_session: { server_name: "s", joinable: true } }, false],
  ])("joinable %s %j → %s", (status, details, joinable) => expect(isJoinable(status, details as never)).toBe(joinable));

  it("sorts statuses online, away, dnd, invisible, offline, then the rest", () => {
    expect(
      ["zzz", "offline", "dnd", "online", "invisible", "away"].sort((a, b) => statusOrder(a) - statusOrder(b)),
    ).toEqual(["online", "away", "dnd", "invisible", "offline", "zzz"]);
  });
});

describe("typing", () => {
  it("expires 5000 ms after the last refresh and drops an empty conversation", () => {
    const st = useTypingStore.getState();
    st.setTyping("c1", "u-2", "Brann");
    st.setTyping("c1", "u-3", "Cyra");
    vi.advanceTimersByTime(3000);
    st.setTyping("c1", "u-2", "Brann");
    vi.advanceTimersByTime(TYPING_TTL_MS - 3000);
    expect(Object.keys(useTypingStore.getState().byConv.c1)).toEqual(["u-2"]);
    vi.advanceTimersByTime(2999);
    expect(Object.keys(useTypingStore.getState().byConv.c1)).toEqual(["u-2"]);
    vi.advanceTimersByTime(1);
    expect(useTypingStore.getState().byConv).toEqual({});
  });
});

describe("emotes", () => {
  it("one load for concurrent callers, tenants and codes in code-unit order", async () => {
    fake().state.backend["GET /api/v1/emotes"] = {
      data: [
        { code: "b", tenant: "vellmoor", url: "https://x/b.png" },
        { code: "Z", tenant: "vellmoor", url: "https://x/z.png" },
        { code: "a", tenant: "Quorral", url: "https://x/a.png" },
      ],
    };
    const st = useEmoteCatalogue.getState();
    await Promise.all([st.ensureLoaded(), st.ensureLoaded()]);
    await st.ensureLoaded();
    expect(fake().callsOf("api_request_raw")).toHaveLength(1);
    expect(useEmoteCatalogue.getState().byTenant.map((t) => [t.tenant, t.emotes.map((e) => e.code)])).toEqual([
      ["Quorral", ["a"]],
      ["vellmoor", ["Z", "b"]],
    ]);
    await st.refresh();
    expect(fake().callsOf("api_request_raw")).toHaveLength(2);
  });
});

describe("ULIDs", () => {
  it("10 time characters then 16 random ones in the Crockford alphabet", () => {
    const id = ulid(1_700_000_000_000);
    expect(id).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(id.slice(0, 10)).toBe("01HF7YAT00");
    expect(ulid(1_700_000_000_000).slice(10)).not.toBe(id.slice(10));
  });
});

describe("realtime routing", () => {
  it("routes every friends and system event of the table", () => {
    expect(routedEventNames()).toEqual(
      expect.arrayContaining([
        "realtime.connected",
        "connection.restored",
        "presence.update",
        "friend.request.incoming",
        "friend.request.accepted",
        "friend.request.resolved",
        "friend.removed",
        "build.published",
        "system.announcement",
      ]),
    );
  });

  const NEW_FRIEND = { user_id: "u-9", handle: "Dax", status: "online" };
  it.each([
    [
      "presence.update of a friend",
      {
        name: "presence.update",
        data: { user_id: "u-3", presence: { status: "online", presence: { kind: "in_game", tenant: "vellmoor" } } },
      },
      () => expect(friendsNow().byId["u-3"]).toMatchObject({ status: "online", presence: { kind: "in_game" } }),
    ],
    [
      "presence.update without status reads offline",
      { name: "presence.update", data: { user_id: "u-2", presence: {} } },
      () => expect(usePresenceCache.getState().byId["u-2"]).toMatchObject({ status: "offline", presence: null }),
    ],
    [
      "incoming request",
      {
        name: "friend.request.incoming",
        data: {
          id: "12",
          message: "salut",
          requester: { id: "u-5", handle: "Fen" },
          created_at: "2026-01-01T00:00:00Z",
        },
      },
      () =>
        expect(requestsNow().at(-1)).toEqual({
          id: 12,
          status: "pending",
          message: "salut",
          requester: { id: "u-5", handle: "Fen", name: null, avatar_url: null, certified: false },
          recipient: null,
          created_at: "2026-01-01T00:00:00Z",
        }),
    ],
    [
      "incoming request already listed",
      { name: "friend.request.incoming", data: { id: 7, requester: { id: "u-9" } } },
      () => expect(requestsNow().map((r) => r.id)).toEqual([7, 8]),
    ],
    [
      "accepted with a friend",
      { name: "friend.request.accepted", data: { user_id: "u-9", friend: NEW_FRIEND } },
      () => {
        expect(friendsNow().ids).toEqual(["u-2", "u-3", "u-9"]);
        expect(requestsNow().map((r) => r.id)).toEqual([8]);
      },
    ],
    [
      "resolved declined",
      { name: "friend.request.resolved", data: { id: 8, resolution: "declined", friend: NEW_FRIEND } },
      () => {
        expect(requestsNow().map((r) => r.id)).toEqual([7]);
        expect(friendsNow().ids).toEqual(["u-2", "u-3"]);
      },
    ],
    [
      "resolved accepted",
      {
        name: "friend.request.resolved",
        data: { id: 8, resolution: "accepted", friend: { user_id: "u-4", handle: "Eli" } },
      },
      () => expect(friendsNow().ids).toEqual(["u-2", "u-3", "u-4"]),
    ],
    [
      "friend removed",
      { name: "friend.removed", data: { user_id: "u-2" } },
      () => expect(friendsNow().ids).toEqual(["u-3"]),
    ],
  ])("%s", async (_n, event, check) => {
    await Promise.all([loadFriends(), loadRequests()]);
    await routeRealtimeEvent(event);
    check();
  });

  it.each([
    ["no name", { data: { user_id: "u-2" } }],
    ["a name that is not a string", { name: 7, data: { user_id: "u-2" } }],
    ["data that is not an object", { name: "friend.removed", data: "u-2" }],
    ["data as an array", { name: "friend.removed", data: ["u-2"] }],
    ["a payload that is not an object", "friend.removed"],
  ])("a payload with %s changes nothing and throws nothing", async (_n, payload) => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    await Promise.all([loadFriends(), loadRequests()]);
    await routeRealtimeEvent(payload);
    expect(friendsNow().ids).toEqual(["u-2", "u-3"]);
  });

  it("accepted without a friend reloads the list; unknown names are only logged", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await routeRealtimeEvent({ name: "friend.request.accepted", data: { user_id: "u-9" } });
    expect(friendsNow().ids).toEqual(["u-2", "u-3"]);
    await routeRealtimeEvent({ name: "chat.unknown.thing", data: {} });
    expect(info).toHaveBeenCalledWith("[realtime] unhandled event", "chat.unknown.thing");
  });

  it.each([
    [
      "build.published, window without focus",
      false,
      { name: "build.published", data: { tenant: "vellmoor", channel: "stable", version: "2.0.0" } },
      [
        {
          title: "Nouvelle version disponible",
          body: "vellmoor · Stable 2.0.0. Ouvre le launcher pour mettre à jour.",
        },
      ],
    ],
    [
      "build.published, window focused",
      true,
      { name: "build.published", data: { tenant: "vellmoor", channel: "stable", version: "2.0.0" } },
      [],
    ],
    [
      "announcement, trimmed",
      true,
      { name: "system.announcement", data: { id: "a1", title: " Maintenance ", body: " Ce soir.\n" } },
      [{ title: "Maintenance", body: "Ce soir." }],
    ],
    [
      "announcement with a blank title",
      false,
      { name: "system.announcement", data: { id: "a1", title: "  ", body: "x" } },
      [],
    ],
    ["announcement without id", false, { name: "system.announcement", data: { title: "t", body: "x" } }, []],
  ])("%s", async (_n, focused, event, shown) => {
    vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    vi.spyOn(console, "info").mockImplementation(() => {});
    await routeRealtimeEvent(event);
    expect(
      fake()
        .callsOf("plugin:notification|notify")
        .map((c) => (c.args as { options: unknown }).options),
    ).toEqual(shown);
  });

  it("asks for permission when not granted and shows nothing when refused", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    fake().handlers["plugin:notification|is_permission_granted"] = () => false;
    fake().handlers["plugin:notification|request_permission"] = () => "denied";
    await routeRealtimeEvent({ name: "system.announcement", data: { id: "a", title: "t", body: "b" } });
    expect(fake().callsOf("plugin:notification|request_permission")).toHaveLength(1);
    expect(fake().callsOf("plugin:notification|notify")).toHaveLength(0);
  });
});

describe("realtime attachment", () => {
  it("loads, listens and starts once per session; sign-out stops it and resets the stores", async () => {
    const { unmount } = renderHook(() => useRealtime());
    await act(flush);
    expect(fake().callsOf("realtime_start")).toHaveLength(1);
    expect(fake().listenerCount("realtime-event")).toBe(1);
    expect(friendsNow().ids).toEqual(["u-2", "u-3"]);

    fake().emit("realtime-event", { name: "friend.removed", data: { user_id: "u-2" } });
    expect(friendsNow().ids).toEqual(["u-3"]);

    await attachRealtime();
    expect(fake().callsOf("realtime_start")).toHaveLength(1);

    useTypingStore.getState().setTyping("c", "u-3", "Cyra");
    await act(async () => {
      useAuthStore.setState({ session: null });
      await flush();
    });
    expect(fake().callsOf("realtime_stop")).toHaveLength(1);
    expect(fake().listenerCount("realtime-event")).toBe(0);
    expect(queryClient.getQueryData(friendsKey(ME.user_id))).toBeUndefined();
    expect(queryClient.getQueryData(requestsKey(ME.user_id))).toBeUndefined();
    expect(useTypingStore.getState().byConv).toEqual({});
    unmount();
    expect(fake().callsOf("realtime_stop")).toHaveLength(1);
  });

  it("a failed start still listens; a failed stop is ignored", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake().state.failures.realtime_start = { kind: "internal", message: "x" };
    fake().state.failures.realtime_stop = { kind: "internal", message: "y" };
    await attachRealtime();
    expect(fake().listenerCount("realtime-event")).toBe(1);
    expect(warn.mock.calls[0][0]).toBe("[realtime] realtime_start failed");
    await expect(detachRealtime()).resolves.toBeUndefined();
    expect(fake().listenerCount("realtime-event")).toBe(0);
  });

  it("a sign-out during the first loads never starts the link", async () => {
    fake().hold("api_request_raw", 1);
    const attaching = attachRealtime();
    await detachRealtime();
    fake().release("api_request_raw", { status: 200, ok: true, body_text: '{"data":[]}' });
    await attaching;
    expect(fake().callsOf("realtime_start")).toHaveLength(0);
    expect(fake().listenerCount("realtime-event")).toBe(0);
  });

  it("signing out stops the link, whose offline notice needs the session, before the session is revoked", async () => {
    const { unmount } = renderHook(() => useRealtime());
    await act(flush);
    expect(fake().callsOf("realtime_start")).toHaveLength(1);
    await act(async () => {
      await useAuthStore.getState().logout();
      await flush();
    });
    const order = fake()
      .calls.map((c) => c.cmd)
      .filter((cmd) => cmd === "realtime_stop" || cmd === "auth_logout");
    expect(order).toEqual(["realtime_stop", "auth_logout"]);
    unmount();
  });

  it("a reconnection reloads friends, requests and blocks", async () => {
    await attachRealtime();
    const before = fake().callsOf("api_request_raw").length;
    fake().emit("realtime-event", { name: "connection.restored", data: null });
    await flush();
    expect(fake().callsOf("api_request_raw").length - before).toBe(4);
  });
});
