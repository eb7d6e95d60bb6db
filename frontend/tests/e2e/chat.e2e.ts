import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";
import { dm, group, groupMembers, GROUP_MESSAGES, ME, message } from "./chatData";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const GROUP = group(groupMembers(), GROUP_MESSAGES);
const DM = dm();

function chatBackend(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return backend({
    "GET /api/v1/friends": {
      data: [
        {
          user_id: "u-2",
          handle: "Brann",
          status: "online",
          presence: {
            kind: "in_game",
            tenant: "vellmoor",
            game_session: { server_name: "hub.vellmoor.test:25565", joinable: true },
          },
        },
      ],
    },
    "GET /api/v1/friends/requests?direction=incoming": { data: [] },
    "GET /api/v1/friends/requests?direction=outgoing": { data: [] },
    "GET /api/v1/friends/blocks": { data: [] },
    "GET /api/v1/me/conversations": { data: [DM, GROUP] },
    "GET /api/v1/me/conversations/g1/messages?limit=50": {
      data: [...GROUP_MESSAGES].reverse(),
      meta: { has_more: false },
    },
    "POST /api/v1/me/conversations/g1/read": {},
    "GET /api/v1/me/social-ban": { data: null },
    "GET /api/v1/emotes": { data: [] },
    "GET /api/v1/safe-domains": { data: { trusted_suffixes: ["tolvan.app", "vellmoor.test"] } },
    "GET /api/v1/social/invites/demo-invite-vellmoor/preview": {
      data: {
        display: {
          title: "Serveur de Brann",
          subtitle: "Vellmoor · Survie",
          players: 3,
          map: "Val-des-Brumes",
          badges: ["PvE", " ", "Coop"],
          icon: "javascript:alert(1)",
        },
        issuer: { handle: "Brann" },
      },
    },
    "POST /api/v1/social/invites/demo-invite-vellmoor/accept": {
      data: { tenant: "vellmoor", target_server: "hub.vellmoor.test:25565", channel: "stable" },
    },
    "PUT /api/v1/me/messages/m1/reactions": {
      data: {
        reactions: [
          { emoji: "🔥", count: 2, me: true },
          { emoji: "❤️", count: 2, me: true },
        ],
      },
    },
    "POST /api/v1/me/messages/m5/reveal": { data: { body: "Contenu retiré" } },
    "GET /api/v1/me/conversations/g1/pins": { data: [GROUP_MESSAGES[0]] },
    ...extra,
  });
}

// A 1×1 GIF for every image of the fake content host.
const GIF = Buffer.from("R0lGODlhAQABAIAAAP96GgAAACwAAAAAAQABAAACAkQBADs=", "base64");

async function openChat(context: BrowserContext, page: Page) {
  await context.route("https://cdn.tolvan.app/**", (r) =>
    r.fulfill({ status: 200, contentType: "image/gif", body: GIF }),
  );
  await page
    .getByRole("navigation", { name: "Jeux" })
    .getByRole("button", { name: /Messages/ })
    .click();
  await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").waitFor();
}

describe("chat", () => {
  it("lists conversations and draws a group thread with replies, reactions, pins, moderation and links", async () => {
    const { page, context, errors } = await openApp(h, {
      session: SESSION,
      backend: chatBackend(),
      installStatus: { vellmoor: { installed: true } },
    });
    await openChat(context, page);
    const items = await page.getByRole("region", { name: "Conversations" }).getByRole("button").allInnerTexts();
    // The new-conversation button, then the server's order: previews cut to 40 characters, counts above 99 capped.
    expect(items.slice(1).map((t) => t.replace(/\s+/g, " ").trim())).toEqual([
      "B Brann Salut ! Tu viens sur Vellmoor ce soir ? … 99+",
      "E ★Escouade du soir (message supprimé) 3",
    ]);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    const thread = page.getByLabel("Messages", { exact: true });
    await thread.getByText("Moi ! 21h devant la porte nord.").waitFor();
    // The reply quote, the pin mark, the title pill and the role.
    expect(await thread.getByTitle("Aller au message cité").innerText()).toBe("cyra · Qui vient ce soir ?");
    expect(await thread.getByTitle("Épinglé").count()).toBe(1);
    // Moderation: the blocked message is hidden, the flagged one too, the deleted one italic.
    expect(await thread.getByText("MESSAGE BLOQUÉ PAR MODÉRATION · VIOLENCE OU MENACES").count()).toBe(1);
    expect(await thread.getByText("MESSAGE SIGNALÉ · PROPOS BLESSANTS").count()).toBe(1);
    expect(await thread.getByText("Tu es nul").count()).toBe(0);
    expect(await thread.getByText("(message supprimé)").count()).toBe(1);
    // The invitation card: the preview's text, blank badges dropped, an unsafe icon replaced.
    const card = thread.getByRole("group", { name: "Invitation à rejoindre" });
    await card.getByText("Serveur de Brann").waitFor();
    expect(await card.getByText("Vellmoor · Survie · 3").count()).toBe(1);
    expect(await card.locator("img").count()).toBe(0);
    await shot(page, "chat-group");

    // Reveal the blocked message: its body is fetched.
    await thread.locator('[data-message-id="m5"]').getByRole("button", { name: "Voir" }).click();
    await thread.getByText("Contenu retiré").waitFor();
    // React with a heart: the list from the backend replaces the pills.
    await thread.locator('[data-message-id="m1"]').getByRole("button", { name: "❤️ 1" }).click();
    await thread.getByRole("button", { name: "❤️ 2" }).waitFor();

    // An outside link asks first; a trusted one opens at once.
    await thread.getByRole("button", { name: "https://wiki.example.org/donjon" }).click();
    const dialog = page.getByRole("dialog", { name: "Lien externe non vérifié" });
    await dialog.getByText("wiki.example.org", { exact: true }).waitFor();
    await shot(page, "chat-link-confirm");
    await dialog.getByRole("button", { name: "Annuler" }).click();
    await thread.getByRole("button", { name: "https://tolvan.app/guide" }).click();
    await page.waitForFunction(() => (window as any).__fake.callsOf("open_external_url").length === 1);
    expect(await calls(page, "open_external_url")).toEqual([{ url: "https://tolvan.app/guide" }]);

    // Accepting the card asks the backend and waits for its join event.
    await card.getByRole("button", { name: "Rejoindre" }).click();
    await card.getByRole("button", { name: "Lancé" }).waitFor();
    expect(await card.getByRole("button", { name: "Lancé" }).isDisabled()).toBe(true);
    expect(
      (await calls(page, "api_request_raw")).some(
        (c) => c.path === "/api/v1/social/invites/demo-invite-vellmoor/accept",
      ),
    ).toBe(true);
    expect(await calls(page, "game_launch")).toEqual([]);

    // The pinned list jumps to its message.
    await page.getByRole("button", { name: "Options", exact: true }).click();
    await page.getByRole("menuitem", { name: "📌 Messages épinglés" }).click();
    await page
      .getByRole("dialog", { name: "📌 Messages épinglés" })
      .getByText(/Qui vient ce soir/)
      .click();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("sends a message optimistically and shows the friend's answer from the realtime link", async () => {
    let stored = 0;
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: chatBackend({
        "POST /api/v1/me/conversations/g1/messages": {
          __status: 201,
          __body: { data: message("m9", ME, "On y va !", 0) },
        },
      }),
    });
    await openChat(context, page);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    const box = page.getByPlaceholder("Votre message…");
    await box.fill("On y va !");
    await box.press("Enter");
    const thread = page.getByLabel("Messages", { exact: true });
    await thread.locator('[data-message-id="m9"]').waitFor();
    stored = await thread.locator('[data-message-id="m9"]').count();
    expect(stored).toBe(1);
    // The send button sends what the field holds now, typed key by key.
    await box.pressSequentially("Et moi");
    await page.getByRole("button", { name: "Envoyer", exact: true }).click();
    await page.waitForFunction(() =>
      (window as any).__fake
        .callsOf("api_request_raw")
        .some((c: any) => c.args.method === "POST" && JSON.parse(c.args.body ?? "{}").body === "Et moi"),
    );
    expect(await box.inputValue()).toBe("");
    await emit(page, "realtime-event", {
      name: "chat.typing",
      data: { conversation_id: "g1", user_id: "u-2", handle: "Brann" },
    });
    await page.getByText("Brann est en train d'écrire…").waitFor();
    await emit(page, "realtime-event", {
      name: "chat.message.received",
      data: { conversation_id: "g1", message: message("m10", "u-2", "Top, je préviens le reste !", 0) },
    });
    await thread.getByText("Top, je préviens le reste !").waitFor();
    await shot(page, "chat-sent");
    await context.close();
  });

  it("manages a group: roles, then deletion after typing its name", async () => {
    const { page, context, errors } = await openApp(h, {
      session: SESSION,
      backend: chatBackend({
        "PATCH /api/v1/me/conversations/g1/members/u-3": {},
        "DELETE /api/v1/me/conversations/g1": {},
      }),
    });
    await openChat(context, page);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    await page.getByRole("button", { name: "Options", exact: true }).click();
    await page.getByRole("menuitem", { name: "Gérer le groupe" }).click();
    const dialog = page.getByRole("dialog", { name: "Gérer le groupe" });
    await dialog.getByText("Renomme le groupe, ajoute ou retire des membres.").waitFor();
    expect(await dialog.getByText("Membres (3)").count()).toBe(1);
    await dialog.getByRole("button", { name: "Promouvoir OP" }).click();
    await page.waitForFunction(() =>
      (window as any).__fake.callsOf("api_request_raw").some((c: any) => c.args.method === "PATCH"),
    );
    const patch = (await calls(page, "api_request_raw")).find((c) => c.method === "PATCH");
    expect(patch).toEqual({
      method: "PATCH",
      path: "/api/v1/me/conversations/g1/members/u-3",
      body: JSON.stringify({ role: "op" }),
    });
    await dialog.getByRole("button", { name: "Rétrograder" }).first().waitFor();
    // A title, saved with Enter and shown at once.
    await dialog.getByRole("button", { name: "Titre", exact: true }).last().click();
    const title = page.getByRole("dialog", { name: "Titre de cyra" });
    await title.getByPlaceholder("Titre (max 32)").fill("Éclaireuse");
    await title.getByPlaceholder("Titre (max 32)").press("Enter");
    await title.waitFor({ state: "detached" });
    expect((await calls(page, "api_request_raw")).filter((c) => c.method === "PATCH").map((c) => c.body)).toEqual([
      JSON.stringify({ role: "op" }),
      JSON.stringify({ title: "Éclaireuse" }),
    ]);
    await dialog.getByText("Éclaireuse").waitFor();
    await shot(page, "chat-group-manage");

    await dialog.getByRole("button", { name: "Supprimer le groupe" }).click();
    const confirm = page.getByRole("dialog", { name: "Supprimer « Escouade du soir » ?" });
    const button = confirm.getByRole("button", { name: "Supprimer définitivement" });
    expect(await button.isDisabled()).toBe(true);
    await confirm.getByLabel("Tape Escouade du soir pour confirmer").fill("Escouade du soir ");
    await button.click();
    await page.getByText("Le groupe « Escouade du soir » a été supprimé.").waitFor();
    expect(await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").count()).toBe(0);
    await page.getByText("Aucune conversation ouverte").waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("joins from a realtime intent after the confirmation, with the target on the launch", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: chatBackend(),
      installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
    });
    await page.getByRole("navigation", { name: "Jeux" }).waitFor();
    await page.waitForFunction(() => (window as any).__fake.callsOf("realtime_start").length > 0);
    const intent = {
      tenant: "vellmoor",
      target_server: "hub.vellmoor.test:25565",
      channel: "stable",
      source: "friend",
      issuer: { handle: "Brann" },
    };
    await emit(page, "realtime-event", { name: "join.intent", data: intent });
    const dialog = page.getByRole("dialog", { name: "Rejoindre mon ami" });
    await dialog
      .getByText(
        "Rejoindre Brann sur Vellmoor Hub · Canal : stable. Le jeu va se lancer et se connecter automatiquement.",
      )
      .waitFor();
    await shot(page, "chat-join-confirm");
    // The same join delivered again is not asked twice.
    await emit(page, "realtime-event", { name: "join.intent", data: intent });
    await dialog.getByRole("button", { name: "Rejoindre" }).click();
    await page.waitForFunction(() => (window as any).__fake.callsOf("game_launch").length === 1);
    const [launch] = await calls(page, "game_launch");
    expect(launch).toMatchObject({
      tenant: "vellmoor",
      channel: "stable",
      profileId: "p-1",
      joinServerHost: "hub.vellmoor.test",
      joinServerPort: 25565,
      dockName: "Vellmoor",
    });
    await context.close();
  });
});

describe("chat, long and right-to-left names", () => {
  const LONG_NAME = "Brann_" + "le_Forgeron_des_Cimes_".repeat(3).slice(0, 58);
  const RTL_NAME = "ברן_הנפח_מההרים_הגבוהים_ביותר_של_צפון_העולם";
  const members = groupMembers(LONG_NAME).map((m) => (m.user_id === "u-3" ? { ...m, handle: RTL_NAME } : m));
  const messages = [message("n1", "u-2", "Salut !", 5), message("n2", "u-3", "Coucou", 4)];
  const GROUP_LONG = group(members, messages);

  it("cuts a 64-character author at the thread's width and a right-to-left one at its own end", async () => {
    expect(LONG_NAME).toHaveLength(64);
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: chatBackend({
          "GET /api/v1/me/conversations": { data: [GROUP_LONG] },
          "GET /api/v1/me/conversations/g1/messages?limit=50": {
            data: [...messages].reverse(),
            meta: { has_more: false },
          },
        }),
      },
      { width: 720, height: 500 },
    );
    await openChat(context, page);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    const thread = page.locator('div[aria-label="Messages"]');
    await thread.getByText("Coucou").waitFor();
    // Nothing in the thread is wider than the thread.
    expect(await thread.evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);
    const author = thread.locator('[data-message-id="n1"]').getByText(LONG_NAME);
    const [a, t] = [await author.boundingBox(), await thread.boundingBox()];
    expect(a!.x + a!.width).toBeLessThanOrEqual(t!.x + t!.width + 0.5);
    // The right-to-left name runs right to left, so what is cut is its end, on the left.
    const rtl = thread.locator('[data-message-id="n2"]').getByText(RTL_NAME);
    expect(await rtl.evaluate((el) => getComputedStyle(el).direction)).toBe("rtl");
    await context.close();
  });
});

describe("chat, a long thread", () => {
  // 300 loaded messages, 50 older ones on the server; the newest quotes the sixth.
  const LONG = Array.from({ length: 300 }, (_, i) =>
    message(`l${String(i).padStart(3, "0")}`, i % 2 ? "u-2" : "u-3", `Message numéro ${i}`, 2000 - i * 5),
  );
  LONG[299] = {
    ...LONG[299],
    reply_to: { id: "l005", author: { id: "u-3", handle: null }, excerpt: "Message numéro 5", deleted: false },
  };
  const OLDER = Array.from({ length: 50 }, (_, i) =>
    message(`k${String(i).padStart(3, "0")}`, "u-2", `Plus ancien ${i}`, 4000 - i * 5),
  );
  const longBackend = () =>
    chatBackend({
      "GET /api/v1/me/conversations/g1/messages?limit=50": { data: [...LONG].reverse(), meta: { has_more: true } },
      "GET /api/v1/me/conversations/g1/messages?before=l000&limit=50": {
        data: [...OLDER].reverse(),
        meta: { has_more: false },
      },
    });

  it("draws only the messages in view, jumps to a quoted one and keeps the reader's message in place when older ones come in", async () => {
    const { page, context, errors } = await openApp(h, { session: SESSION, backend: longBackend() });
    await openChat(context, page);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    const thread = page.locator('div[aria-label="Messages"]');
    await thread.getByText("Message numéro 298").waitFor();
    const inView = (id: string) =>
      thread.evaluate((el, id) => {
        const m = el.querySelector(`[data-message-id="${id}"]`);
        if (!m) return false;
        const a = el.getBoundingClientRect();
        const b = m.getBoundingClientRect();
        return b.bottom > a.top && b.top < a.bottom;
      }, id);
    expect(await inView("l299")).toBe(true);
    expect(await thread.locator("[data-message-id]").count()).toBeLessThan(60);

    // The quote of the newest message brings the sixth into view, though it was not drawn.
    expect(await thread.locator('[data-message-id="l005"]').count()).toBe(0);
    await thread.locator('[data-message-id="l299"]').getByTitle("Aller au message cité").click();
    await page.waitForFunction(() => {
      const m = document.querySelector('[data-message-id="l005"]');
      const box = m?.closest('[aria-label="Messages"]')?.getBoundingClientRect();
      const r = m?.getBoundingClientRect();
      return !!box && !!r && r.top >= box.top && r.bottom <= box.bottom;
    });

    // At the top: the older page comes in above and the first message stays where the reader saw it.
    await thread.evaluate((el) => (el.scrollTop = 0));
    const older = thread.getByRole("button", { name: "Charger plus ancien" });
    await older.waitFor();
    const top = async () => (await thread.locator('[data-message-id="l000"]').boundingBox())?.y ?? Number.NaN;
    const before = await top();
    // The rows in view stay drawn while the page comes in above them.
    await thread.evaluate((el) => ((el.querySelector('[data-message-id="l000"]') as any).__kept = true));
    await older.click();
    await page.waitForFunction(() =>
      (window as any).__fake.callsOf("api_request_raw").some((c: any) => String(c.args.path).includes("before=l000")),
    );
    await thread.locator('[data-message-id="k049"]').waitFor({ state: "attached" });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(Math.abs((await top()) - before)).toBeLessThanOrEqual(1);
    expect(await thread.evaluate((el) => (el.querySelector('[data-message-id="l000"]') as any)?.__kept === true)).toBe(
      true,
    );
    // Scrolling up from there reaches the start of the conversation.
    await thread.evaluate((el) => (el.scrollTop = 0));
    await thread.getByRole("button", { name: "Début de la conversation" }).waitFor();
    await thread.getByText("Plus ancien 0", { exact: true }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("gives focus, after older messages came in by keyboard, to the newest of them in view", async () => {
    const { page, context } = await openApp(h, { session: SESSION, backend: longBackend() });
    await openChat(context, page);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    const thread = page.locator('div[aria-label="Messages"]');
    await thread.getByText("Message numéro 298").waitFor();
    await thread.evaluate((el) => (el.scrollTop = 0));
    const older = thread.getByRole("button", { name: "Charger plus ancien" });
    await older.waitFor();
    await older.focus();
    await page.keyboard.press("Enter");
    await thread.locator('[data-message-id="k049"]').waitFor({ state: "attached" });
    // Not the button, now far above the view, but the message just above the one the reader was on.
    await expect
      .poll(() => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.messageId ?? null))
      .toBe("k049");
    const shown = await thread.evaluate((el) => {
      const r = document.activeElement!.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
    expect(shown).toBe(true);
    await context.close();
  });

  it("follows incoming messages and a growing last message at the bottom, stays put above it, and raises no error on the page", async () => {
    const { page, context, errors } = await openApp(h, { session: SESSION, backend: longBackend() });
    await openChat(context, page);
    await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
    const thread = page.locator('div[aria-label="Messages"]');
    await thread.getByText("Message numéro 299").waitFor();
    // A resize loop shows up as an error event on the window (not as a thrown
    // error), which the launcher reports to the player with an error toast.
    await page.evaluate(() => {
      const w = window as any;
      w.__errors = [];
      window.addEventListener("error", (e) => w.__errors.push(e.message));
    });
    const frames = () =>
      page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))),
      );
    const fromBottom = () => thread.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

    for (let i = 0; i < 4; i++) {
      const m = message(
        `n${i}`,
        "u-2",
        i % 2 ? "Top, je préviens le reste !" : "On se retrouve devant la porte nord.\nEt n'oublie pas la pioche.",
        0,
      );
      await emit(page, "realtime-event", {
        name: "chat.message.received",
        data: { conversation_id: "g1", message: m },
      });
      await thread.locator(`[data-message-id="n${i}"]`).waitFor();
      await frames();
      expect(await fromBottom(), `after message ${i}`).toBeLessThanOrEqual(1);
    }
    // The newest message grows after it was drawn (a late image, a card).
    await thread.evaluate(
      (el) => ((el.querySelector('[data-message-id="n3"]') as HTMLElement).style.paddingBottom = "240px"),
    );
    await frames();
    expect(await fromBottom()).toBeLessThanOrEqual(1);

    // A reader further up than the following distance keeps the view.
    await thread.evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 400));
    await frames();
    const at = await thread.evaluate((el) => el.scrollTop);
    await emit(page, "realtime-event", {
      name: "chat.message.received",
      data: { conversation_id: "g1", message: message("n9", "u-3", "Je suis là aussi", 0) },
    });
    await thread
      .locator('[data-message-id="n9"]')
      .waitFor({ state: "attached" })
      .catch(() => undefined);
    await frames();
    expect(Math.abs((await thread.evaluate((el) => el.scrollTop)) - at)).toBeLessThanOrEqual(1);

    expect(await page.evaluate(() => (window as any).__errors)).toEqual([]);
    expect(await page.getByText("Un souci est survenu").count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});
