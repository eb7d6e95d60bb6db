import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChatMessage, Conversation } from "../../src/social/records";
import {
  isJoinToken,
  joinConfirmText,
  setJoinClockForTests,
  splitTarget,
  useJoinRequestStore,
} from "../../src/chat/join";
import { isTrustedHost, splitBody, splitEmotes, youtubeId } from "../../src/chat/text";
import { httpHost, isDrawableImage } from "../../src/ui/imageAddress";
import { bareEmoji, mergeRealtimeReactions, normaliseReactions, togglingRemoves } from "../../src/chat/reactions";
import {
  appendUnique,
  displayName,
  messageState,
  moderationLine,
  pendingHint,
  previewText,
  replyPreviewOf,
  restoreInto,
  shortModerationLabel,
} from "../../src/chat/messages";
import {
  banLines,
  dayLabel,
  imageRefusal,
  messageNotification,
  restoredToast,
  typingText,
  uploadErrorText,
} from "../../src/chat/notices";

function msg(over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: "m1",
    conversation_id: "c1",
    sender_id: "friend",
    body: "salut",
    attachments: [],
    mentions: [],
    moderation: null,
    sent_at: "2026-12-17T10:00:00.000Z",
    reply_to: null,
    reactions: [],
    ...over,
  };
}

function conv(over: Partial<Conversation> = {}): Conversation {
  return {
    id: "c1",
    kind: "dm",
    members: [
      { user_id: "me", handle: "ysolde" },
      { user_id: "friend", handle: "maelis" },
    ],
    unread_count: 0,
    last_message: null,
    ...over,
  };
}

describe("join tokens and targets", () => {
  it.each([
    { token: "abcdefgh", ok: true },
    { token: "A.b-c_d1234", ok: true },
    { token: "x".repeat(128), ok: true },
    { token: "abcdefg", ok: false },
    { token: "x".repeat(129), ok: false },
    { token: "abcd/efgh", ok: false },
    { token: "abcd efgh", ok: false },
    { token: "abcdéfgh", ok: false },
    { token: undefined, ok: false },
  ])("$token → $ok", ({ token, ok }) => expect(isJoinToken(token)).toBe(ok));

  it.each([
    { target: "play.vellmoor.test:25565", out: { host: "play.vellmoor.test", port: 25565 } },
    { target: " play.vellmoor.test : 25565 ", out: { host: "play.vellmoor.test", port: 25565 } },
    { target: "play.vellmoor.test:abc", out: { host: "play.vellmoor.test", port: null } },
    { target: "play.vellmoor.test", out: { host: "play.vellmoor.test", port: null } },
    { target: "localhost:25565", out: null },
    { target: ":25565", out: null },
    { target: "play.vellmoor.test:99999", out: { host: "play.vellmoor.test", port: null } },
  ])("$target", ({ target, out }) => expect(splitTarget(target)).toEqual(out));

  it.each([
    { source: "friend", issuer: { handle: "maelis" }, title: "Rejoindre mon ami", who: "maelis" },
    { source: "invite", issuer: null, title: "Rejoindre une partie", who: "une invitation" },
    { source: "friend", issuer: null, title: "Rejoindre mon ami", who: "un ami" },
  ])("confirmation for $source", ({ source, issuer, title, who }) => {
    const text = joinConfirmText(
      { tenant: "vellmoor", target_server: "a.b", channel: null, source, issuer },
      "Vellmoor",
    );
    expect(text.title).toBe(title);
    expect(text.body).toBe(
      `Rejoindre ${who} sur Vellmoor · Canal : stable. Le jeu va se lancer et se connecter automatiquement.`,
    );
  });
});

describe("join request de-duplication", () => {
  let now = 0;
  beforeEach(() => {
    now = 1_000_000;
    setJoinClockForTests(() => now);
    useJoinRequestStore.setState({ pending: null, serial: 0 });
  });
  afterEach(() => setJoinClockForTests(null));

  it.each([
    { name: "same join 10 s later asks once", second: "a.b:1", after: 10_000, asks: false },
    { name: "same join 20 s later asks again", second: "a.b:1", after: 20_000, asks: true },
    { name: "another server asks at once", second: "c.d:1", after: 0, asks: true },
  ])("$name", ({ second, after, asks }) => {
    const store = useJoinRequestStore.getState();
    expect(store.requestJoin({ tenant: "vellmoor", target_server: "a.b:1", source: "invite" })).toBe(true);
    store.clear();
    now += after;
    expect(
      useJoinRequestStore.getState().requestJoin({ tenant: "vellmoor", target_server: second, source: "friend" }),
    ).toBe(asks);
  });

  it("ignores a request without tenant or server and keeps the memory across clear", () => {
    const store = useJoinRequestStore.getState();
    expect(store.requestJoin({ target_server: "a.b" })).toBe(false);
    expect(store.requestJoin({ tenant: "vellmoor", target_server: "" })).toBe(false);
    expect(store.requestJoin(null)).toBe(false);
    expect(useJoinRequestStore.getState().pending).toBeNull();
    expect(store.requestJoin({ tenant: "vellmoor", target_server: "a.b", issuer: { handle: "maelis" } })).toBe(true);
    expect(useJoinRequestStore.getState().pending).toMatchObject({
      channel: null,
      source: "friend",
      issuer: { handle: "maelis" },
    });
  });
});

describe("message text", () => {
  it.each([
    { name: "plain", body: "salut", kinds: ["text"] },
    {
      name: "mention at start and after space, not inside a word",
      body: "@maelis et toi@x @oriane-b",
      kinds: ["mention", "text", "mention"],
    },
    {
      name: "web address stops at white space and <",
      body: "vois https://a.b/c?d=1<x",
      kinds: ["text", "url", "text"],
    },
    { name: "web join link", body: "viens https://tolvan.app/join/demo-invite-1 !", kinds: ["text", "join", "text"] },
    { name: "deep join link", body: "tolvan://join?token=abcdefgh&x", kinds: ["join", "text"] },
    { name: "join prefix without token stays a link", body: "https://tolvan.app/join/", kinds: ["url"] },
    { name: "javascript is text", body: "javascript:alert(1)", kinds: ["text"] },
  ])("$name", ({ body, kinds }) => {
    const pieces = splitBody(body);
    expect(pieces.map((p) => p.kind)).toEqual(kinds);
    expect(pieces.map((p) => p.text).join("")).toBe(body);
  });

  it("takes the longest run of token characters as the token", () => {
    const join = splitBody("https://tolvan.app/join/Ab.c_d-9/suite").find((p) => p.kind === "join");
    expect(join).toMatchObject({ token: "Ab.c_d-9" });
  });

  it.each([
    { host: "tolvan.app", trusted: true },
    { host: "wiki.tolvan.app", trusted: true },
    { host: "WIKI.Tolvan.App", trusted: true },
    { host: "eviltolvan.app", trusted: false },
    { host: "tolvan.app.evil.example", trusted: false },
  ])("trusted host $host → $trusted", ({ host, trusted }) => expect(isTrustedHost(host, ["tolvan.app"])).toBe(trusted));

  it.each([
    { url: "https://youtu.be/aqz-KE-bpKQ", id: "aqz-KE-bpKQ" },
    { url: "https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=3", id: "aqz-KE-bpKQ" },
    { url: "https://m.youtube.com/watch?v=aqz-KE-bpKQ", id: "aqz-KE-bpKQ" },
    { url: "https://youtube.com/shorts/aqz-KE-bpKQ", id: "aqz-KE-bpKQ" },
    { url: "https://www.youtube.com/embed/aqz-KE-bpKQ", id: "aqz-KE-bpKQ" },
    { url: "https://youtube.com/watch?v=short", id: null },
    { url: "https://youtube.com.evil.example/watch?v=aqz-KE-bpKQ", id: null },
    { url: "https://vimeo.com/aqz-KE-bpKQ", id: null },
  ])("video id of $url", ({ url, id }) => expect(youtubeId(url)).toBe(id));

  it.each([
    { src: "https://cdn.tolvan.app/a.png", ok: true },
    { src: "HTTP://cdn.tolvan.app/a.png", ok: true },
    { src: "javascript:alert(1)", ok: false },
    { src: "data:image/png;base64,AAAA", ok: false },
    { src: "file:///etc/passwd", ok: false },
    { src: "//cdn.tolvan.app/a.png", ok: false },
    { src: 42, ok: false },
  ])("image address $src drawable: $ok", ({ src, ok }) => expect(isDrawableImage(src)).toBe(ok));

  it("reads hosts only of http(s) addresses", () => {
    expect(httpHost("https://Wiki.Example.org/x")).toBe("wiki.example.org");
    expect(httpHost("mailto:a@b.c")).toBeNull();
  });

  it("draws known emote codes and leaves the others", () => {
    const known = (c: string) => c === "gg";
    expect(splitEmotes("bien :gg: et :inconnu: :x:", known)).toEqual([
      { kind: "text", text: "bien " },
      { kind: "emote", code: "gg" },
      { kind: "text", text: " et :inconnu: :x:" },
    ]);
  });
});

describe("reactions", () => {
  it("compares emoji without variation selectors", () => {
    expect(bareEmoji("❤️")).toBe(bareEmoji("❤"));
    expect(togglingRemoves([{ emoji: "❤", count: 1, me: true }], "❤️")).toBe(true);
    expect(togglingRemoves([{ emoji: "❤", count: 1, me: false }], "❤️")).toBe(false);
  });

  it("keeps entries with an emoji and a count of at least 1", () => {
    expect(
      normaliseReactions([
        { emoji: "👍", count: 2.9 },
        { emoji: "", count: 3 },
        { emoji: "🔥", count: 0.5 },
        null,
        "x",
      ]),
    ).toEqual([{ emoji: "👍", count: 2, me: false }]);
  });

  it.each([
    {
      name: "own boolean wins",
      previous: [{ emoji: "👍", count: 1, me: false }],
      event: { reactions: [{ emoji: "👍", count: 1, me: true }], actor_id: "other", emoji: "👍", action: "added" },
      me: [true],
    },
    {
      name: "my removal clears me even without the flag",
      previous: [{ emoji: "❤️", count: 2, me: true }],
      event: { reactions: [{ emoji: "❤", count: 1 }], actor_id: "me", emoji: "❤️", action: "removed" },
      me: [false],
    },
    {
      name: "my addition sets me",
      previous: [],
      event: { reactions: [{ emoji: "🔥", count: 1 }], actor_id: "me", emoji: "🔥", action: "added" },
      me: [true],
    },
    {
      name: "someone else's change keeps my previous flag",
      previous: [{ emoji: "🎉", count: 1, me: true }],
      event: { reactions: [{ emoji: "🎉", count: 2 }], actor_id: "other", emoji: "🎉", action: "added" },
      me: [true],
    },
  ])("$name", ({ previous, event, me }) => {
    expect(mergeRealtimeReactions(previous, event, "me").map((r) => r.me)).toEqual(me);
  });
});

describe("message states and texts", () => {
  const blocks = new Set(["blocked-user"]);
  it.each([
    { name: "deleted wins", m: msg({ deleted_at: "x", moderation: { status: "blocked" } }), state: "deleted" },
    { name: "blocked", m: msg({ moderation: { status: "blocked", reason: "nsfw" } }), state: "blocked" },
    {
      name: "overturned block is normal",
      m: msg({ moderation: { status: "blocked", overturned_at: "x" } }),
      state: "normal",
    },
    { name: "banned sender", m: msg({ sender_banned: true }), state: "sender_banned" },
    { name: "own message while banned", m: msg({ sender_banned: true, sender_id: "me" }), state: "normal" },
    { name: "blocked sender", m: msg({ sender_id: "blocked-user" }), state: "blocked_sender" },
    { name: "flagged", m: msg({ moderation: { status: "review" } }), state: "flagged" },
    { name: "ok moderation", m: msg({ moderation: { status: "ok" } }), state: "normal" },
  ])("$name", ({ m, state }) => expect(messageState(m, "me", blocks)).toBe(state));

  it.each([
    { m: msg({ moderation: { status: "blocked" } }), state: "blocked" as const, line: "MESSAGE BLOQUÉ PAR MODÉRATION" },
    {
      m: msg({ moderation: { status: "review", reason: " Harassment " } }),
      state: "flagged" as const,
      line: "MESSAGE SIGNALÉ · PROPOS BLESSANTS",
    },
    {
      m: msg({ moderation: { status: "review", reason: "a very long reason given by the classifier" } }),
      state: "flagged" as const,
      line: "MESSAGE SIGNALÉ · A VERY LONG REASON GIVEN BY THE …",
    },
  ])("banner line $line", ({ m, state, line }) => expect(moderationLine(m, state)).toBe(line));

  it.each([
    { name: "none", m: null, text: "Pas encore de message" },
    { name: "deleted", m: msg({ deleted_at: "x" }), text: "(message supprimé)" },
    { name: "own", m: msg({ sender_id: "me", body: "ok" }), text: "Vous : ok" },
    { name: "gif only", m: msg({ body: null, attachments: [{ type: "gif", url: "https://a/b" }] }), text: "(GIF)" },
    { name: "image only", m: msg({ body: "", attachments: [{ type: "image", url: "https://a/b" }] }), text: "(image)" },
    { name: "flagged", m: msg({ moderation: { status: "review" } }), text: "(message modéré par l'IA)" },
    { name: "long", m: msg({ body: "é".repeat(41) }), text: "é".repeat(40) + "…" },
  ])("preview: $name", ({ m, text }) => expect(previewText(m, "me")).toBe(text));

  it("labels a banned sender before the moderation", () => {
    expect(shortModerationLabel(msg({ sender_banned: true, moderation: { status: "blocked" } }), "me")).toBe(
      "(message d'un utilisateur banni)",
    );
  });

  it.each([
    { error: "", hint: "erreur réseau" },
    { error: "HTTP 503", hint: "serveur indisponible (503)" },
    { error: "status 404 not found", hint: "serveur indisponible (404)" },
    { error: "request timeout", hint: "timeout réseau" },
    { error: "CSRF token mismatch", hint: "erreur de session (419)" },
    { error: "code 1503", hint: "erreur réseau" },
  ])("pending hint for '$error'", ({ error, hint }) => expect(pendingHint(error)).toBe(hint));

  it("builds a reply preview of 120 code points, none for a blocked quote", () => {
    expect(replyPreviewOf(msg({ body: "😀".repeat(130) })).excerpt).toBe("😀".repeat(120));
    expect(replyPreviewOf(msg({ moderation: { status: "blocked" } }))).toMatchObject({ excerpt: null, deleted: true });
    expect(replyPreviewOf(msg({ sender_id: null })).author).toBeNull();
  });

  it.each([
    { name: "group name trimmed", c: conv({ kind: "group", name: "  Escouade " }), out: "Escouade" },
    { name: "unnamed group", c: conv({ kind: "group", name: " " }), out: "Groupe sans nom" },
    { name: "direct: the other's handle", c: conv(), out: "maelis" },
    { name: "direct without handle", c: conv({ members: [{ user_id: "me" }, { user_id: "x" }] }), out: "Inconnu" },
  ])("display name: $name", ({ c, out }) => expect(displayName(c, "me")).toBe(out));
});

describe("message lists", () => {
  const a = msg({ id: "a", sent_at: "2026-12-17T10:00:00Z" });
  const c = msg({ id: "c", sent_at: "2026-12-17T10:02:00Z" });

  it("appends a message once", () => {
    expect(appendUnique(appendUnique([a], c), c).map((m) => m.id)).toEqual(["a", "c"]);
  });

  it.each([
    {
      name: "between",
      m: msg({ id: "b", sent_at: "2026-12-17T10:01:00Z" }),
      hasMore: true,
      ids: ["a", "b", "c"],
      placed: true,
    },
    {
      name: "replaced in place",
      m: msg({ id: "c", body: "rétabli", sent_at: "2026-12-17T10:02:00Z" }),
      hasMore: true,
      ids: ["a", "c"],
      placed: true,
    },
    {
      name: "older than all, more pages",
      m: msg({ id: "z", sent_at: "2026-12-01T00:00:00Z" }),
      hasMore: true,
      ids: ["a", "c"],
      placed: false,
    },
    {
      name: "older than all, no more pages",
      m: msg({ id: "z", sent_at: "2026-12-01T00:00:00Z" }),
      hasMore: false,
      ids: ["z", "a", "c"],
      placed: true,
    },
    {
      name: "same instant sorts by id",
      m: msg({ id: "b", sent_at: "2026-12-17T10:00:00Z" }),
      hasMore: true,
      ids: ["a", "b", "c"],
      placed: true,
    },
    {
      name: "unreadable instant sorts by id",
      m: msg({ id: "b", sent_at: "?" }),
      hasMore: true,
      ids: ["a", "b", "c"],
      placed: true,
    },
  ])("restore: $name", ({ m, hasMore, ids, placed }) => {
    const out = restoreInto([a, c], m, hasMore);
    expect(out.list.map((x) => x.id)).toEqual(ids);
    expect(out.placed).toBe(placed);
  });
});

describe("composer and notices", () => {
  const MiB = 1024 * 1024;
  it.each([
    { name: "fits", file: { name: "a.png", size: 8 * MiB, type: "image/png" }, count: 3, pasted: false, out: null },
    {
      name: "fifth attachment",
      file: { name: "a.png", size: 1, type: "image/png" },
      count: 4,
      pasted: false,
      out: "Maximum 4 images par message.",
    },
    {
      name: "not an image",
      file: { name: "a.pdf", size: 1, type: "application/pdf" },
      count: 0,
      pasted: false,
      out: "Format non supporté : image uniquement.",
    },
    {
      name: "picked gif refused",
      file: { name: "a.gif", size: 1, type: "image/gif" },
      count: 0,
      pasted: false,
      out: "Format non supporté : image uniquement.",
    },
    {
      name: "pasted gif taken",
      file: { name: "a.gif", size: 1, type: "image/gif" },
      count: 0,
      pasted: true,
      out: null,
    },
    {
      name: "pasted 8.5 MiB",
      file: { name: "capture.png", size: 8.5 * MiB, type: "image/png" },
      count: 0,
      pasted: true,
      out: "capture.png pèse 8.5\u00a0Mo, la limite est de 8\u00a0Mo.",
    },
  ])("$name", ({ file, count, pasted, out }) => expect(imageRefusal(file, count, pasted)).toBe(out));

  it.each([
    { error: "image_blocked_by_moderation", text: "Image bloquée par la modération IA (contenu sensible)." },
    { error: "payload_too_large", text: "Image refusée par le serveur : trop volumineuse (limite 8\u00a0Mo)." },
    { error: "dimensions_exceeded", text: "Image refusée : dimensions trop grandes (max 4096×4096)." },
    { error: "boom", text: "Upload échoué : boom" },
    { error: null, text: "Upload échoué : Erreur réseau" },
  ])("upload error $error", ({ error, text }) => expect(uploadErrorText(error)).toBe(text));

  const ctx = { me: "me", myStatus: "online", focused: false, activeConvId: null as string | null };
  it.each([
    { name: "plain", m: msg(), c: ctx, out: { title: "maelis", body: "salut" } },
    { name: "no user", m: msg(), c: { ...ctx, me: null }, out: null },
    { name: "own", m: msg({ sender_id: "me" }), c: ctx, out: null },
    { name: "do not disturb", m: msg(), c: { ...ctx, myStatus: "dnd" }, out: null },
    { name: "invisible", m: msg(), c: { ...ctx, myStatus: "invisible" }, out: null },
    { name: "open and focused", m: msg(), c: { ...ctx, focused: true, activeConvId: "c1" }, out: null },
    {
      name: "open but unfocused",
      m: msg(),
      c: { ...ctx, activeConvId: "c1" },
      out: { title: "maelis", body: "salut" },
    },
    {
      name: "join link",
      m: msg({ body: "viens https://tolvan.app/join/abcdefgh" }),
      c: ctx,
      out: { title: "maelis", body: "🎮 Invitation à rejoindre un serveur" },
    },
    {
      name: "image only",
      m: msg({ body: null, attachments: [{ type: "image", url: "https://a/b" }] }),
      c: ctx,
      out: { title: "maelis", body: "📷 Image" },
    },
    { name: "empty", m: msg({ body: "  " }), c: ctx, out: { title: "maelis", body: "T’a envoyé un message" } },
    {
      name: "moderated",
      m: msg({ moderation: { status: "blocked" } }),
      c: ctx,
      out: { title: "maelis", body: "(message bloqué par modération)" },
    },
    { name: "unknown sender", m: msg({ sender_id: "x" }), c: ctx, out: { title: "Nouveau message", body: "salut" } },
  ])("notification: $name", ({ m, c, out }) => expect(messageNotification(conv(), m, c)).toEqual(out));

  it("names the group and cuts the body to 180 characters", () => {
    const n = messageNotification(conv({ kind: "group", name: "Escouade" }), msg({ body: "x".repeat(200) }), ctx);
    expect(n).toEqual({ title: "maelis · Escouade", body: "x".repeat(180) });
  });

  it.each([
    {
      own: true,
      name: "Escouade",
      placed: true,
      text: "Ta contestation a abouti : ton message est rétabli dans Escouade.",
    },
    {
      own: false,
      name: null,
      placed: false,
      text: "Un message masqué par la modération a été rétabli dans une conversation. Il se trouve plus haut dans la conversation.",
    },
  ])("restored toast", ({ own, name, placed, text }) => expect(restoredToast(own, name, placed)).toBe(text));

  it.each([
    { names: [], text: null },
    { names: ["maelis"], text: "maelis est en train d'écrire…" },
    { names: ["maelis", "oriane"], text: "maelis et oriane sont en train d'écrire…" },
    { names: ["a", "b", "c"], text: "3 personnes sont en train d'écrire…" },
  ])("typing $names", ({ names, text }) => expect(typingText(names)).toBe(text));

  it.each([
    { when: new Date(2026, 11, 17, 8), label: "Aujourd'hui" },
    { when: new Date(2026, 11, 16, 23), label: "Hier" },
    { when: new Date(2026, 2, 5), label: "05 mars" },
    { when: new Date(2025, 11, 31), label: "31 décembre 2025" },
  ])("day $label", ({ when, label }) => expect(dayLabel(when, new Date(2026, 11, 17, 12))).toBe(label));

  it.each([
    {
      ban: { type: "permanent", expires_at: null, reason: "spam", source: "admin" },
      lines: [
        "Vous êtes banni définitivement de la fonction sociale.",
        "Motif : spam",
        "Décision : administrateur · Contestation : contactez le support.",
      ],
    },
    {
      ban: { type: "temp", expires_at: "2026-12-17T09:00:00Z", reason: "x", source: "auto-ai" },
      lines: ["Votre ban est expiré, rechargez la page.", "Motif : x", "Décision : modération automatique"],
    },
  ])("ban banner $ban.type", ({ ban, lines }) =>
    expect(banLines(ban, Date.parse("2026-12-17T10:00:00Z"))).toEqual(lines),
  );

  it.each([
    { minutes: 0.5, lift: "imminente" },
    { minutes: 30, lift: "dans 30 min" },
    { minutes: 150, lift: "dans 3h" },
    { minutes: 60 * 50, lift: "dans 2j" },
  ])("temporary ban lifts $lift", ({ minutes, lift }) => {
    const now = Date.parse("2026-12-17T10:00:00Z");
    const ban = {
      type: "temp",
      expires_at: new Date(now + minutes * 60_000).toISOString(),
      reason: "x",
      source: "other",
    };
    expect(banLines(ban, now)[2]).toMatch(new RegExp(`^Décision : système · Levée ${lift} \\(`));
  });
});
