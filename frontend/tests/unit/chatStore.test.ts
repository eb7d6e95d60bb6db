import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "../../src/auth/authStore";
import { configureSocialCore, resetSocialCoreForTests } from "../../src/social/client";
import type { SocialRequest } from "../../src/api/client";
import type { ChatMessage, Conversation } from "../../src/social/records";
import { useChatStore } from "../../src/chat/chatStore";
import { chatRoutes } from "../../src/chat/chatRoutes";
import { setJoinClockForTests, useJoinRequestStore } from "../../src/chat/join";
import { acceptDeepLink, JOIN_FAILED_TEXT, NO_PROFILE_TEXT, runJoinFlow, type JoinDeps } from "../../src/chat/joinFlow";

type Answer = { status: number; body?: unknown } | ((req: SocialRequest) => { status: number; body?: unknown });
let routes: Record<string, Answer> = {};
let calls: SocialRequest[] = [];

function route(req: SocialRequest) {
  const key = `${req.method} ${req.url}`;
  const found = routes[key] ?? routes[`${req.method} ${req.url.split("?")[0]}`];
  if (!found) return { status: 404, body: { error: "not_found", message: `no route ${key}` } };
  return typeof found === "function" ? found(req) : found;
}

function msg(id: string, over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    conversation_id: "c1",
    sender_id: "friend",
    body: id,
    attachments: [],
    mentions: [],
    moderation: null,
    sent_at: `2026-12-17T10:00:${id.padStart(2, "0").slice(-2)}Z`,
    reply_to: null,
    reactions: [],
    ...over,
  };
}

const CONV: Conversation = {
  id: "c1",
  kind: "dm",
  members: [
    { user_id: "me", handle: "ysolde" },
    { user_id: "friend", handle: "maelis" },
  ],
  unread_count: 2,
  last_message: null,
};

beforeEach(() => {
  routes = {};
  calls = [];
  resetSocialCoreForTests();
  configureSocialCore({
    baseUrl: "/api",
    transport: async (req) => {
      calls.push(req);
      const a = route(req);
      return { status: a.status, ok: a.status < 300, bodyText: a.body === undefined ? "" : JSON.stringify(a.body) };
    },
  });
  useAuthStore.setState({ session: { user_id: "me", handle: "ysolde" } as never });
  useChatStore.getState().reset();
  useChatStore.setState({
    convs: { c1: { ...CONV }, c2: { ...CONV, id: "c2" } },
    convOrder: ["c2", "c1"],
    loadedConvs: { c1: true },
    messagesByConv: { c1: [] },
  });
});

const sent = (method: string, path: string) =>
  calls.filter((c) => c.method === method && c.url.startsWith(`/api${path}`));

describe("sending", () => {
  it("shows a pending message with a client id, then the stored one at the front", async () => {
    let seen: unknown;
    routes["POST /api/v1/me/conversations/c1/messages"] = (req) => {
      seen = JSON.parse(req.bodyText ?? "{}");
      const pending = useChatStore.getState().pendingByConv.c1;
      expect(pending).toHaveLength(1);
      expect(pending[0].status).toBe("sending");
      return { status: 201, body: { data: msg("m9", { sender_id: "me", body: "salut" }) } };
    };
    await useChatStore.getState().sendMessage("c1", "  salut  ", { mentions: [], attachments: [] });
    expect(seen).toEqual({ body: "salut", client_message_id: expect.stringMatching(/^[0-9A-HJKMNP-TV-Z]{26}$/) });
    const st = useChatStore.getState();
    expect(st.pendingByConv.c1).toEqual([]);
    expect(st.messagesByConv.c1.map((m) => m.id)).toEqual(["m9"]);
    expect(st.convOrder[0]).toBe("c1");
    expect(st.convs.c1.last_message?.id).toBe("m9");
    // The same message arriving by the realtime link is not listed twice.
    await chatRoutes["chat.message.received"]({ conversation_id: "c1", message: msg("m9", { sender_id: "me" }) });
    expect(useChatStore.getState().messagesByConv.c1.map((m) => m.id)).toEqual(["m9"]);
  });

  it.each([
    { name: "empty without attachment", text: "   ", attachments: [] },
    { name: "4001 characters", text: "x".repeat(4001), attachments: [] },
  ])("sends nothing: $name", async ({ text, attachments }) => {
    await useChatStore.getState().sendMessage("c1", text, { attachments });
    expect(calls).toHaveLength(0);
    expect(useChatStore.getState().pendingByConv.c1 ?? []).toEqual([]);
  });

  it("sends exactly 4000 characters, and an image without text", async () => {
    routes["POST /api/v1/me/conversations/c1/messages"] = { status: 201, body: { data: msg("m1") } };
    await useChatStore.getState().sendMessage("c1", "x".repeat(4000));
    await useChatStore.getState().sendMessage("c1", "", { attachments: [{ type: "image", url: "https://cdn/a.png" }] });
    expect(sent("POST", "/v1/me/conversations/c1/messages").map((c) => JSON.parse(c.bodyText ?? "{}").body)).toEqual([
      "x".repeat(4000),
      null,
    ]);
  });

  it("keeps a failed message with its error and retries it with the same client id", async () => {
    routes["POST /api/v1/me/conversations/c1/messages"] = { status: 503, body: { message: "HTTP 503" } };
    await useChatStore.getState().sendMessage("c1", "salut");
    const failed = useChatStore.getState().pendingByConv.c1[0];
    expect(failed).toMatchObject({ status: "failed", error: "HTTP 503" });
    routes["POST /api/v1/me/conversations/c1/messages"] = { status: 201, body: { data: msg("m2") } };
    await useChatStore.getState().retryPending("c1", failed.client_message_id);
    const ids = sent("POST", "/v1/me/conversations/c1/messages").map(
      (c) => JSON.parse(c.bodyText ?? "{}").client_message_id,
    );
    expect(ids).toEqual([failed.client_message_id, failed.client_message_id]);
    expect(useChatStore.getState().pendingByConv.c1).toEqual([]);
  });

  it("drops the message and reads the ban when the player is banned", async () => {
    routes["POST /api/v1/me/conversations/c1/messages"] = { status: 403, body: { error: "social_banned" } };
    routes["GET /api/v1/me/social-ban"] = {
      status: 200,
      body: { data: { type: "permanent", expires_at: null, reason: "spam" } },
    };
    await useChatStore.getState().sendMessage("c1", "salut");
    expect(useChatStore.getState().pendingByConv.c1).toEqual([]);
    expect(useChatStore.getState().socialBan).toMatchObject({ type: "permanent" });
  });
});

describe("loading and events", () => {
  it("opens with the newest page reversed, loads older pages until there are none", async () => {
    useChatStore.setState({ loadedConvs: {}, messagesByConv: {} });
    routes["GET /api/v1/me/conversations/c1/messages?limit=50"] = {
      status: 200,
      body: { data: [msg("03"), msg("02")], meta: { has_more: true } },
    };
    routes["GET /api/v1/me/conversations/c1/messages?before=02&limit=50"] = {
      status: 200,
      body: { data: [msg("01")], meta: { has_more: false } },
    };
    routes["POST /api/v1/me/conversations/c1/read"] = { status: 200, body: {} };
    await useChatStore.getState().openConversation("c1");
    expect(useChatStore.getState().messagesByConv.c1.map((m) => m.id)).toEqual(["02", "03"]);
    expect(useChatStore.getState().convs.c1.unread_count).toBe(0);
    expect(sent("POST", "/v1/me/conversations/c1/read")).toHaveLength(1);
    await useChatStore.getState().loadOlder("c1");
    await useChatStore.getState().loadOlder("c1");
    expect(useChatStore.getState().messagesByConv.c1.map((m) => m.id)).toEqual(["01", "02", "03"]);
    expect(sent("GET", "/v1/me/conversations/c1/messages")).toHaveLength(2);
  });

  it("an older page that repeats loaded messages adds only the others", async () => {
    useChatStore.setState({ loadedConvs: {}, messagesByConv: {} });
    routes["GET /api/v1/me/conversations/c1/messages?limit=50"] = {
      status: 200,
      body: { data: [msg("03"), msg("02")], meta: { has_more: true } },
    };
    routes["GET /api/v1/me/conversations/c1/messages?before=02&limit=50"] = {
      status: 200,
      body: { data: [msg("02"), msg("01"), msg("00")], meta: { has_more: true } },
    };
    routes["POST /api/v1/me/conversations/c1/read"] = { status: 200, body: {} };
    await useChatStore.getState().openConversation("c1");
    await useChatStore.getState().loadOlder("c1");
    expect(useChatStore.getState().messagesByConv.c1.map((m) => m.id)).toEqual(["00", "01", "02", "03"]);
  });

  it("fetches an unknown conversation first without appending the message", async () => {
    routes["GET /api/v1/me/conversations/c3"] = { status: 200, body: { data: { ...CONV, id: "c3", unread_count: 1 } } };
    await chatRoutes["chat.message.received"]({ conversation_id: "c3", message: msg("x", { conversation_id: "c3" }) });
    const st = useChatStore.getState();
    expect(st.convOrder[0]).toBe("c3");
    expect(st.messagesByConv.c3).toBeUndefined();
  });

  it("keeps the open conversation read and counts the others", async () => {
    routes["POST /api/v1/me/conversations/c1/read"] = { status: 200, body: {} };
    useChatStore.setState({ activeConvId: "c1" });
    useChatStore.setState((st) => ({ convs: { ...st.convs, c1: { ...st.convs.c1, unread_count: 0 } } }));
    await chatRoutes["chat.message.received"]({ conversation_id: "c1", message: msg("a") });
    await chatRoutes["chat.message.received"]({ conversation_id: "c2", message: msg("b", { conversation_id: "c2" }) });
    const st = useChatStore.getState();
    expect(st.convs.c1.unread_count).toBe(0);
    expect(st.convs.c2.unread_count).toBe(3);
    expect(st.convOrder).toEqual(["c2", "c1"]);
    expect(sent("POST", "/v1/me/conversations/c1/read")).toHaveLength(1);
  });

  it("removes my reaction when the loaded message has it, whatever the variation selector", async () => {
    useChatStore.setState({ messagesByConv: { c1: [msg("m1", { reactions: [{ emoji: "❤", count: 2, me: true }] })] } });
    routes["DELETE /api/v1/me/messages/m1/reactions"] = {
      status: 200,
      body: {
        data: {
          reactions: [
            { emoji: "❤", count: 1, me: false },
            { emoji: "", count: 4 },
          ],
        },
      },
    };
    await useChatStore.getState().toggleReaction("c1", "m1", "❤️");
    expect(sent("DELETE", "/v1/me/messages/m1/reactions")[0].url).toBe(
      "/api/v1/me/messages/m1/reactions?emoji=%E2%9D%A4%EF%B8%8F",
    );
    expect(useChatStore.getState().messagesByConv.c1[0].reactions).toEqual([{ emoji: "❤", count: 1, me: false }]);
  });

  it("rolls a favourite back when the backend refuses", async () => {
    routes["POST /api/v1/me/conversations/c1/favorite"] = { status: 500, body: { message: "boom" } };
    await useChatStore.getState().toggleFavorite("c1");
    const st = useChatStore.getState();
    expect(st.convs.c1.is_favorite).toBeFalsy();
    expect(st.convError).toBe("boom");
  });
});

describe("join flow", () => {
  let now = 5_000_000;
  const toast = { info: vi.fn(), error: vi.fn(), success: vi.fn() };
  const deps = (over: Partial<JoinDeps> = {}): JoinDeps => ({
    confirm: vi.fn(async () => true),
    runningGames: async () => [],
    profileFor: () => ({ id: "p1" }),
    gameName: () => "Vellmoor",
    launch: vi.fn(async () => undefined),
    toast,
    ...over,
  });
  beforeEach(() => {
    now += 60_000;
    setJoinClockForTests(() => now);
    useJoinRequestStore.setState({ pending: null });
    toast.info.mockReset();
    toast.error.mockReset();
  });
  afterEach(() => setJoinClockForTests(null));

  const request = (target: string) => ({
    tenant: "vellmoor",
    target_server: target,
    channel: null,
    source: "invite",
    issuer: null,
  });

  it.each([
    { name: "host and port", target: "play.vellmoor.test:25565", join: { host: "play.vellmoor.test", port: 25565 } },
    { name: "host and letters", target: "play.vellmoor.test:abc", join: { host: "play.vellmoor.test", port: null } },
  ])("launches with the join target: $name", async ({ target, join }) => {
    const d = deps();
    useJoinRequestStore.getState().requestJoin(request(target));
    await runJoinFlow(useJoinRequestStore.getState().pending!, d);
    expect(d.launch).toHaveBeenCalledWith("vellmoor", "stable", "p1", join, "Vellmoor");
    expect(useJoinRequestStore.getState().pending).toBeNull();
  });

  it.each([
    {
      name: "game already running",
      over: { runningGames: async () => [{ slug: "vellmoor" }] },
      target: "a.b:1",
      text: null,
    },
    { name: "host without a dot", over: {}, target: "localhost:25565", text: "Adresse de serveur invalide." },
    { name: "refused", over: { confirm: vi.fn(async () => false) }, target: "a.b:1", text: null },
    { name: "no profile", over: { profileFor: () => null }, target: "a.b:1", text: NO_PROFILE_TEXT },
    {
      name: "launch fails",
      over: { launch: vi.fn(async () => Promise.reject(new Error("x"))) },
      target: "a.b:1",
      text: JOIN_FAILED_TEXT,
    },
  ])("stops: $name", async ({ over, target, text }) => {
    const d = deps(over as Partial<JoinDeps>);
    useJoinRequestStore.getState().requestJoin(request(target));
    await runJoinFlow(useJoinRequestStore.getState().pending!, d);
    if (!over.launch) expect(d.launch).not.toHaveBeenCalled();
    if (text) expect(toast.error).toHaveBeenCalledWith(text);
    else expect(toast.error).not.toHaveBeenCalled();
    expect(useJoinRequestStore.getState().pending).toBeNull();
  });

  it("lets a newer request replace one waiting for confirmation", async () => {
    let answer: (v: boolean) => void = () => undefined;
    const d = deps({ confirm: vi.fn(() => new Promise<boolean>((r) => (answer = r))) });
    useJoinRequestStore.getState().requestJoin(request("a.b:1"));
    const first = runJoinFlow(useJoinRequestStore.getState().pending!, d);
    await Promise.resolve();
    await Promise.resolve();
    useJoinRequestStore.getState().requestJoin(request("c.d:2"));
    answer(true);
    await first;
    expect(d.launch).not.toHaveBeenCalled();
    expect(useJoinRequestStore.getState().pending?.target_server).toBe("c.d:2");
  });

  it.each([
    { name: "7 characters", token: "abcdefg" },
    { name: "a slash", token: "abcd/efgh" },
    { name: "no token", token: undefined },
  ])("ignores a deep link with $name", async ({ token }) => {
    await acceptDeepLink({ token }, toast);
    expect(calls).toHaveLength(0);
    expect(useJoinRequestStore.getState().pending).toBeNull();
  });

  it("accepts a deep link's invitation and asks to join, or says it is invalid", async () => {
    routes["POST /api/v1/social/invites/demo-invite-1/accept"] = {
      status: 200,
      body: { data: { tenant: "vellmoor", target_server: "a.b:1", channel: null } },
    };
    await acceptDeepLink({ token: "demo-invite-1" }, toast);
    expect(useJoinRequestStore.getState().pending).toMatchObject({
      source: "invite",
      invite_id: "demo-invite-1",
      channel: null,
    });
    routes["POST /api/v1/social/invites/demo-invite-2/accept"] = {
      status: 200,
      body: { data: { tenant: "vellmoor" } },
    };
    await acceptDeepLink({ token: "demo-invite-2" }, toast);
    await acceptDeepLink({ token: "demo-invite-3" }, toast);
    expect(toast.error.mock.calls).toEqual([["Invitation invalide ou expirée."], ["Invitation invalide ou expirée."]]);
  });
});

describe("deleting the last message", () => {
  it.each([
    [
      "by the player",
      async () => {
        routes["DELETE /api/v1/me/messages/m1"] = { status: 204 };
        await useChatStore.getState().deleteMessage("m1");
      },
    ],
    [
      "by a realtime event",
      async () => {
        await chatRoutes["chat.message.deleted"]({ conversation_id: "c1", message_id: "m1" });
      },
    ],
  ])("shows it deleted in the conversation list (%s)", async (_name, remove) => {
    const last = msg("m1", { sender_id: "me", body: "à supprimer" });
    useChatStore.setState((st) => ({
      convs: { ...st.convs, c1: { ...st.convs.c1, last_message: last } },
      messagesByConv: { c1: [last] },
    }));
    await remove();
    const conv = useChatStore.getState().convs.c1;
    expect(conv.last_message?.deleted_at).toBeTruthy();
    expect(useChatStore.getState().convs.c2.last_message).toBeNull();
  });
});
