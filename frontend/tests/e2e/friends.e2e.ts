import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const inGame = (server: string | null, joinable = true) => ({
  kind: "in_game",
  tenant: "vellmoor",
  game_session: server ? { server_name: server, joinable } : null,
});

const FRIENDS = [
  { user_id: "u-2", handle: "Brann", certified: true, status: "online", presence: inGame("hub.vellmoor.test:25565") },
  {
    user_id: "u-3",
    handle: "cyra",
    status: "away",
    presence: { kind: "in_launcher", tenant: "quorral", game_session: null },
  },
  {
    user_id: "u-4",
    handle: "Dax",
    status: "online",
    presence: { kind: "in_launcher", tenant: "vellmoor", game_session: null },
  },
  { user_id: "u-5", handle: "Eli", status: "offline", presence: null },
  // Shown online by the record but cached invisible by a presence event below.
  { user_id: "u-6", handle: "Fen", status: "online", presence: null },
];

const request = (id: number, handle: string) => ({
  id,
  status: "pending",
  requester: { id: `r-${id}`, handle },
  recipient: { id: SESSION.user_id, handle: SESSION.handle },
});
const RECEIVED = Array.from({ length: 12 }, (_, i) => request(100 + i, `Demandeur${i + 1}`));
const SENT = [
  {
    id: 200,
    status: "pending",
    requester: { id: SESSION.user_id, handle: SESSION.handle },
    recipient: { id: "u-9", handle: "Gwen" },
  },
];

function social(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return backend({
    "GET /api/v1/friends": { data: FRIENDS },
    "GET /api/v1/friends/requests?direction=incoming": { data: RECEIVED },
    "GET /api/v1/friends/requests?direction=outgoing": { data: SENT },
    "GET /api/v1/friends/blocks": { data: [] },
    "GET /api/v1/me/privacy": {
      data: { friend_request_policy: "friends_of_friends", joinable_by: "friends", discord_rich_presence: true },
    },
    ...extra,
  });
}

async function openPanel(page: Page) {
  await page.getByRole("complementary", { name: "Amis" }).getByText("Amis · 5").waitFor();
}

const groupNames = (page: Page) =>
  page.locator("aside section").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
const rowsOf = (page: Page, group: string) =>
  page
    .getByRole("region", { name: group })
    .getByTestId("friend-row")
    .evaluateAll((els) => els.map((e) => (e as HTMLElement).innerText.replace(/\s+/g, " ").trim()));

describe("friends panel", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`groups friends by what they do and requests by direction (${theme})`, async () => {
      const { page, context, errors } = await openApp(h, { session: SESSION, backend: social() }, { theme });
      await openPanel(page);
      await emit(page, "realtime-event", {
        name: "presence.update",
        data: { user_id: "u-6", presence: { status: "invisible", presence: null } },
      });
      await page.getByRole("region", { name: "HORS LIGNE" }).getByText("Fen").waitFor();
      expect(await groupNames(page)).toEqual(["Demandes reçues", "EN ATTENTE", "EN JEU", "EN LIGNE", "HORS LIGNE"]);
      expect(await rowsOf(page, "EN JEU")).toEqual(["B Brann Joue · Vellmoor Hub"]);
      expect(await rowsOf(page, "EN LIGNE")).toEqual(["D Dax Launcher · Vellmoor", "C cyra Launcher · Quorral"]);
      expect(await rowsOf(page, "HORS LIGNE")).toEqual(["F Fen Invisible", "E Eli Hors ligne"]);
      // A change that keeps a friend in their group still shows in their row.
      await emit(page, "realtime-event", {
        name: "presence.update",
        data: { user_id: "u-2", presence: { status: "online", presence: inGame("arena.vellmoor.test:25565") } },
      });
      await page.getByRole("region", { name: "EN JEU" }).getByText("Joue · Vellmoor Arena").waitFor();
      await emit(page, "realtime-event", {
        name: "presence.update",
        data: { user_id: "u-2", presence: { status: "online", presence: inGame("hub.vellmoor.test:25565") } },
      });
      await page.getByRole("region", { name: "EN JEU" }).getByText("Joue · Vellmoor Hub").waitFor();
      // Friend rows are placed at a set height: their content fits in it.
      const fits = await page
        .getByTestId("friend-row")
        .evaluateAll((els) => els.map((e) => (e as HTMLElement).offsetHeight <= e.parentElement!.clientHeight));
      expect(fits).toEqual(fits.map(() => true));
      expect(await page.getByText("Demandes reçues · 12").count()).toBe(1);
      // Collapsed at first.
      expect(await page.getByTestId("received-request").count()).toBe(0);
      expect(await page.getByRole("img", { name: "Compte certifié" }).count()).toBe(1);
      expect(await page.getByRole("button", { name: "Ajouter un ami · 12 demandes en attente" }).innerText()).toBe(
        "9+",
      );
      expect(await page.getByRole("button", { name: "Statut: En ligne" }).count()).toBe(1);
      await shot(page, `friends-open-${theme}`);
      await page.getByRole("button", { name: "Demandes reçues · 12" }).click();
      await shot(page, `friends-requests-${theme}`);

      await page.getByRole("button", { name: "Replier les amis" }).click();
      // Fen is not counted online: cached invisible.
      const closed = page.getByRole("button", { name: "12 demandes d'ami en attente" });
      expect((await closed.innerText()).split(/\s+/)).toEqual(["9+", "3"]);
      await shot(page, `friends-closed-${theme}`);
      await closed.click();
      await openPanel(page);
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  // A narrow window lays the panel over the page. A press that leaves focus
  // and the pointer where they were (an assistive technology's, or the
  // panel's button pressed from a script) must not leave the tooltip of a
  // control it now covers drawn over it.
  it.each([
    ["shown by keyboard focus", (page: Page) => page.getByRole("button", { name: "Paramètres Vellmoor" }).focus()],
    ["shown under the pointer", (page: Page) => page.getByRole("button", { name: "Paramètres Vellmoor" }).hover()],
  ])("opened over the page, the panel closes a tooltip %s", async (_how, show) => {
    const { page, context, errors } = await openApp(
      h,
      { session: SESSION, backend: social() },
      { width: 640, height: 500 },
    );
    const tooltip = page.getByRole("tooltip", { name: "Paramètres Vellmoor" });
    await show(page);
    await tooltip.waitFor();
    await page.getByRole("button", { name: /demandes d'ami en attente/ }).evaluate((b) => (b as HTMLElement).click());
    await openPanel(page);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await tooltip.count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("accepts, declines and cancels requests; failures toast and re-enable", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: social({
        "POST /api/v1/friends/requests/100/accept": {},
        "POST /api/v1/friends/requests/101/decline": { __status: 500, __body: { message: "boom" } },
        "DELETE /api/v1/friends/requests/200": {},
      }),
    });
    await openPanel(page);
    await page.getByRole("button", { name: "Demandes reçues · 12" }).click();
    const first = page.getByTestId("received-request").filter({ hasText: "Demandeur1" }).first();
    await first.getByRole("button", { name: "Accepter" }).click();
    await page.getByText("Demandes reçues · 11").waitFor();
    const second = page.getByTestId("received-request").filter({ hasText: "Demandeur2" });
    await second.getByRole("button", { name: "Refuser" }).click();
    await page.getByText("Échec du refus de la demande.").waitFor();
    expect(await second.getByRole("button", { name: "Accepter" }).isEnabled()).toBe(true);
    await page.getByTestId("sent-request").getByRole("button", { name: "Annuler" }).click();
    await page.getByRole("region", { name: "EN ATTENTE" }).waitFor({ state: "detached" });
    const raws = (await calls(page, "api_request_raw")).map((c) => `${c.method} ${c.path}`);
    expect(raws).toEqual(
      expect.arrayContaining([
        "POST /api/v1/friends/requests/100/accept",
        "POST /api/v1/friends/requests/101/decline",
        "DELETE /api/v1/friends/requests/200",
      ]),
    );
    await context.close();
  });

  it("row menu: below the options button or at the pointer, profile in the browser, removal after confirmation", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: social({ "DELETE /api/v1/friends/u-3": {} }),
    });
    await openPanel(page);
    await page.getByRole("button", { name: "Options pour cyra", exact: true }).click();
    const menu = page.getByRole("menu", { name: "Options pour cyra" });
    // With the chat present, the menu also opens a conversation.
    expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual([
      "Voir le profil",
      "Envoyer un message",
      "Retirer des amis",
    ]);
    const box = (await menu.boundingBox())!;
    const button = (await page.getByRole("button", { name: "Options pour cyra", exact: true }).boundingBox())!;
    // Below its button, kept inside the window with its margin.
    expect(box.y).toBeGreaterThanOrEqual(button.y + button.height);
    expect(box.x).toBeGreaterThanOrEqual(8);
    expect(box.x + box.width).toBeLessThanOrEqual(1280 - 8);
    await shot(page, "friends-menu");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    await page
      .getByTestId("friend-row")
      .filter({ hasText: "Dax" })
      .click({ button: "right", position: { x: 20, y: 10 } });
    await page
      .getByRole("menu", { name: "Options pour Dax" })
      .getByRole("menuitem", { name: "Voir le profil" })
      .click();
    expect(await calls(page, "open_external_url")).toEqual([{ url: "https://tolvan.app/u/Dax" }]);

    await page.getByRole("button", { name: "Options pour cyra", exact: true }).click();
    await page.getByRole("menuitem", { name: "Retirer des amis" }).click();
    const dialog = page.getByRole("dialog", { name: "Retirer cyra de tes amis ?" });
    await dialog.getByText("Cette action est définitive.").waitFor();
    await shot(page, "friends-remove-confirm");
    await dialog.getByRole("button", { name: "Retirer" }).click();
    await page.getByText("Amis · 4").waitFor();
    expect((await calls(page, "api_request_raw")).filter((c) => c.method === "DELETE")).toEqual([
      { method: "DELETE", path: "/api/v1/friends/u-3", body: null },
    ]);
    await context.close();
  });

  it("add-friend dialog: search from two characters, send by handle, errors", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: social({
          "GET /api/v1/friends/search?q=Ha": {
            data: [{ user_id: "u-7", handle: "Hana", name: "Hana B.", certified: true }],
          },
          "GET /api/v1/friends/search?q=zz": { data: [] },
          "POST /api/v1/friends/requests": { data: { id: 300 } },
        }),
      },
      { clock: true },
    );
    await openPanel(page);
    await page.getByRole("button", { name: /^Ajouter un ami/ }).click();
    const dialog = page.getByRole("dialog", { name: "Ajouter un ami" });
    const field = dialog.getByLabel("Pseudo Tolvan de l'ami");
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill("@H");
    await field.press("Enter");
    await dialog.getByText("Saisissez le pseudo Tolvan de votre ami.").waitFor();
    await field.fill("@zz");
    await dialog.getByText("Aucun utilisateur trouvé pour « zz ».").waitFor();
    await field.fill("Ha");
    await dialog.getByTestId("user-hit").getByText("@Hana").waitFor();
    await shot(page, "friends-add-search");
    const searches = (await calls(page, "api_request_raw")).filter((c) =>
      String(c.path).startsWith("/api/v1/friends/search"),
    );
    expect(searches.map((c) => c.path)).toEqual(["/api/v1/friends/search?q=zz", "/api/v1/friends/search?q=Ha"]);

    await field.fill("@Hana");
    // The confirmation closes itself after a moment: time stands still
    // while it is read, so a slow machine cannot miss it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await dialog.getByRole("button", { name: "Envoyer la demande" }).click();
    await dialog.getByText("✓ Demande envoyée à").waitFor();
    expect(await dialog.getByRole("button", { name: "Fermer" }).last().isVisible()).toBe(true);
    await shot(page, "friends-add-sent");
    const posts = (await calls(page, "api_request_raw")).filter((c) => c.method === "POST");
    expect(posts).toEqual([{ method: "POST", path: "/api/v1/friends/requests", body: '{"handle":"Hana"}' }]);
    await page.clock.runFor(5_000);
    await dialog.waitFor({ state: "detached" });
    await page.clock.resume();

    await page.evaluate(() => {
      (window as any).__fake.state.backend["POST /api/v1/friends/requests"] = {
        __status: 422,
        __body: { message: "nope" },
      };
    });
    await page.getByRole("button", { name: /^Ajouter un ami/ }).click();
    await field.fill("Nobody");
    await field.press("Enter");
    await dialog.getByText("Impossible d'envoyer la demande. Réessayez dans un instant.").waitFor();
    expect(await dialog.getByRole("button", { name: "Envoyer la demande" }).isEnabled()).toBe(true);
    await context.close();
  });

  it("own status: choosing invisible sends a null presence, the confirmed status shows", async () => {
    const { page, context } = await openApp(h, { session: SESSION, backend: social() });
    await page.evaluate(() => {
      (window as any).__fake.handlers.presence_set_status = () => ({ data: { status: "away" } });
    });
    await openPanel(page);
    await page.getByRole("button", { name: "Statut: En ligne" }).click();
    const menu = page.getByRole("menu", { name: "Choisir un statut" });
    expect(await menu.getByRole("menuitemradio").allInnerTexts()).toEqual([
      "En ligne",
      "Absent",
      "Ne pas déranger",
      "Invisible",
    ]);
    await shot(page, "friends-status-menu");
    await menu.getByRole("menuitemradio", { name: "Invisible" }).click();
    await page.getByRole("button", { name: "Statut: Absent" }).waitFor();
    expect(await calls(page, "presence_set_status")).toEqual([
      { payload: { status: "invisible", presence: null, origin: "launcher" } },
    ]);
    // An own presence update from the backend.
    await emit(page, "realtime-event", {
      name: "presence.update",
      data: {
        user_id: SESSION.user_id,
        presence: { status: "dnd", presence: { kind: "in_launcher", tenant: "vellmoor" } },
      },
    });
    await page.getByRole("button", { name: "Statut: Launcher · Vellmoor" }).waitFor();
    await context.close();
  });

  it("a pushed request and friend appear without reload; an empty list offers to add", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: social({
        "GET /api/v1/friends": { data: [] },
        "GET /api/v1/friends/requests?direction=incoming": { data: [] },
        "GET /api/v1/friends/requests?direction=outgoing": { data: [] },
      }),
    });
    await page.getByText("Aucun ami pour l'instant.").waitFor();
    await shot(page, "friends-empty");
    await emit(page, "realtime-event", {
      name: "friend.request.incoming",
      data: { id: 5, requester: { id: "u-8", handle: "Ivo" } },
    });
    await page.getByText("Demandes reçues · 1").waitFor();
    await emit(page, "realtime-event", {
      name: "friend.request.accepted",
      data: { user_id: "u-8", friend: { user_id: "u-8", handle: "Ivo", status: "online" } },
    });
    await page.getByRole("region", { name: "EN LIGNE" }).getByText("Ivo").waitFor();
    expect(await page.getByText("Demandes reçues").count()).toBe(0);
    await page.getByPlaceholder("Rechercher un ami…").fill("zz");
    await page.getByText("Aucun résultat").waitFor();
    await context.close();
  });
});

describe("social settings", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`shows and saves the privacy choices (${theme})`, async () => {
      const { page, context } = await openApp(
        h,
        {
          session: SESSION,
          backend: social({
            "PATCH /api/v1/me/privacy": {
              data: { friend_request_policy: "nobody", joinable_by: "friends", discord_rich_presence: true },
            },
          }),
          failures: { discord_rp_set_enabled: { kind: "http", message: "x", detail: "http 500: x" } },
        },
        { theme },
      );
      await page.getByRole("button", { name: "Paramètres", exact: true }).click();
      await page.getByRole("heading", { name: "Social", exact: true }).waitFor();
      await page.getByText("Seuls tes amis peuvent te rejoindre en jeu. Recommandé.").waitFor();
      await shot(page, `social-settings-${theme}`);
      await page.getByRole("button", { name: "Qui peut m'envoyer une demande ?" }).click();
      await page.getByRole("menuitemradio", { name: "Personne" }).click();
      await page.getByText("Préférence enregistrée").waitFor();
      await page.getByText("Toutes les demandes d'ami sont refusées automatiquement.", { exact: false }).waitFor();
      expect((await calls(page, "api_request")).filter((c) => c.method === "PATCH")).toEqual([
        expect.objectContaining({ path: "/api/v1/me/privacy", body: { friend_request_policy: "nobody" } }),
      ]);
      const sw = page.getByRole("switch", { name: "Activer Discord Rich Presence" });
      await sw.click();
      await page.getByText("Échec de l’enregistrement").waitFor();
      expect(await sw.getAttribute("aria-checked")).toBe("true");
      expect(await calls(page, "discord_rp_set_enabled")).toEqual([{ enabled: false }]);
      await context.close();
    });
  }
});
