// What the server, other players and failing commands can put on the page:
// long and hostile names, made-up sizes, lists that fail to load; and the
// boxes that must keep their place and size while data arrives.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { backend, GAMES, openApp, SESSION, startHarness, type Harness } from "./harness";
import { GROUP_MESSAGES, RICH, richBackend, routeImages, SCENES } from "./scenes";
import { dataUrl, squarePng } from "../skinPng";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const scene = (name: string) => SCENES.find((s) => s.name === name)!;

const LONG_NAME = "Le Royaume Oublié des Anciennes Forges de la Montagne Grise ".repeat(3).trim();

describe("long and hostile names", () => {
  it("a long game name keeps the window's buttons inside and the play panel in its column, at 720×500", async () => {
    const games = [
      { ...GAMES[0], name: LONG_NAME, tagline: "Survie·".repeat(40), description: "Unmotsanspausetrèslong".repeat(20) },
      GAMES[1],
    ];
    const { page, context } = await openApp(
      h,
      { ...RICH, backend: richBackend({ "GET /api/v1/games": { data: games } }) },
      { width: 720, height: 500 },
    );
    await page
      .getByRole("button", { name: /^Jouer/ })
      .first()
      .waitFor();
    for (const name of ["Réduire", "Agrandir", "Fermer"]) {
      const box = await page.locator("header").getByRole("button", { name, exact: true }).boundingBox();
      expect(box!.x + box!.width, name).toBeLessThanOrEqual(720);
    }
    const panel = page.getByRole("region", { name: "Jouer" });
    expect(await panel.evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);
    await context.close();
  });

  it("an emoji-only name gives its avatar the whole emoji", async () => {
    const friends = [{ user_id: "u-9", handle: "🐉🔥", status: "online", presence: null }];
    const { page, context } = await openApp(
      h,
      { ...RICH, backend: richBackend({ "GET /api/v1/friends": { data: friends } }) },
      { width: 1280, height: 800 },
    );
    const row = page.getByTestId("friend-row").filter({ hasText: "🐉🔥" });
    await row.waitFor();
    const letter = await row.locator("[data-avatar]").first().innerText();
    expect(letter).toBe("🐉");
    await context.close();
  });
});

describe("sizes and pictures from the server", () => {
  it("a skin texture far larger than a skin is never drawn", async () => {
    const huge = dataUrl(squarePng(1024));
    const profiles = [
      {
        id: "p-1",
        tenant: "vellmoor",
        username: "LysaBuild",
        created_at: "2025-11-03T10:00:00Z",
        archived_at: null,
        metadata: { skin_url: huge },
      },
    ];
    const { page, context } = await openApp(
      h,
      { ...RICH, backend: richBackend({ "GET /api/v1/me/profiles": { data: profiles } }) },
      { width: 1280, height: 800 },
    );
    const face = page.locator("canvas[data-skin-face=texture]").first();
    await face.waitFor();
    // The avatar keeps its gradient: the picture's flat grey is not on it. It
    // would be drawn once the picture has loaded: the page loads it too, then
    // lets two frames pass.
    await page.evaluate(async (url) => {
      await new Promise((done) => {
        const img = new Image();
        img.onload = img.onerror = () => done(null);
        img.src = url;
      });
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));
    }, huge);
    const pixel = await face.evaluate((c: HTMLCanvasElement) =>
      Array.from(c.getContext("2d")!.getImageData(2, 2, 1, 1).data.slice(0, 3)),
    );
    expect(pixel).not.toEqual([200, 200, 200]);
    await context.close();
  });

  it("an attachment that declares 1×100000 makes an ordinary row", async () => {
    const tall = {
      ...GROUP_MESSAGES[GROUP_MESSAGES.length - 1],
      id: "m-tall",
      body: "regarde",
      attachments: [{ type: "image", url: "https://cdn.tolvan.app/tall.png", width: 1, height: 100_000 }],
    };
    const messages = [...GROUP_MESSAGES, tall];
    const config = {
      ...RICH,
      backend: richBackend({
        "GET /api/v1/me/conversations/g1/messages?limit=50": {
          data: [...messages].reverse(),
          meta: { has_more: false },
        },
      }),
    };
    const { page, context } = await openApp(h, config, { width: 1280, height: 800 });
    await routeImages(context);
    await scene("chat-group").reach(page);
    const row = page.locator("[data-message-id=m-tall]");
    await row.waitFor();
    expect((await row.boundingBox())!.height).toBeLessThanOrEqual(500);
    await context.close();
  });
});

describe("errors that say what happened", () => {
  it("a friends list that failed to load says so and offers to load it again", async () => {
    const config = {
      ...RICH,
      backend: richBackend({
        "GET /api/v1/friends": { __fail: { kind: "http", message: "Service indisponible", detail: "503" } },
        "GET /api/v1/friends/requests?direction=incoming": { data: [] },
      }),
    };
    const { page, context } = await openApp(h, config, { width: 1280, height: 800 });
    const panel = page.getByRole("complementary", { name: "Amis" });
    await panel.getByText(/Liste d'amis indisponible/).waitFor();
    expect(await panel.getByText("Aucun ami pour l'instant.").count()).toBe(0);
    await panel.getByRole("button", { name: "Recharger la liste" }).waitFor();
    await context.close();
  });

  it("a launcher log that keeps failing is said, not loaded forever", async () => {
    const { page, context } = await openApp(
      h,
      { ...RICH, failures: { logs_launcher: { kind: "internal", message: "lecture refusée" } } },
      { width: 1280, height: 800 },
    );
    await scene("logs-viewer").reach(page);
    await page
      .getByRole("dialog")
      .getByText(/Lecture des journaux impossible : lecture refusée/)
      .waitFor();
    await context.close();
  });

  it("a folder picker that fails says so in French, not in the plug-in's words", async () => {
    const { page, context } = await openApp(
      h,
      { ...RICH, failures: { "plugin:dialog|open": "dialog.open: org.freedesktop.portal.Error.Failed" } },
      { width: 1280, height: 800 },
    );
    await scene("settings-diagnostics").reach(page);
    await page.getByRole("button", { name: "Déplacer…" }).click();
    await page.getByText(/Le sélecteur de dossier n'a pas pu s'ouvrir/).waitFor();
    expect(await page.getByText(/org\.freedesktop/).count()).toBe(0);
    await context.close();
  });

  it("an update with nothing left to fetch shows no size", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        installStatus: { vellmoor: { installed: false, needs_update: true, version: "4.2.0", manifest_size_bytes: 0 } },
      },
      { width: 1280, height: 800 },
    );
    const button = page.getByRole("button", { name: /^Mettre à jour/ });
    await button.waitFor();
    expect((await button.innerText()).trim()).toBe("Mettre à jour");
    await context.close();
  });
});

describe("boxes of their set size and place", () => {
  it("the sign-in fallback keeps its address inside the card and Copier in reach, at 720×500", async () => {
    const url = `https://tolvan.app/oauth/authorize?${"state=abcdefghijklmnopqrstuvwxyz0123456789&".repeat(16)}`;
    const { page, context } = await openApp(
      h,
      { session: null, signIn: { url, opened: false } },
      { width: 720, height: 500 },
    );
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).click();
    const copy = page.getByRole("button", { name: "Copier" });
    await copy.waitFor();
    const box = (await copy.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(720);
    expect(await page.evaluate(() => document.scrollingElement!.scrollWidth <= innerWidth)).toBe(true);
    await context.close();
  });

  it("the logs viewer is at most 1,100 px wide at 1920, and the wardrobe is 760 px wide", async () => {
    const { page, context } = await openApp(h, RICH, { width: 1920, height: 1080 });
    await scene("logs-viewer").reach(page);
    expect((await page.getByRole("dialog").boundingBox())!.width).toBeLessThanOrEqual(1100);
    await context.close();
    const wardrobe = scene("wardrobe");
    const opened = await openApp(h, wardrobe.config!, { width: 1920, height: 1080 });
    await wardrobe.reach(opened.page);
    expect(Math.round((await opened.page.getByRole("dialog", { name: "LysaBuild" }).boundingBox())!.width)).toBe(760);
    await opened.context.close();
  });

  it("Jouer keeps its place when the branch selector arrives", async () => {
    // The branches answer waits until the test lets it go.
    const init = () => {
      const fake = (window as any).__fake;
      const answer = fake.handlers.api_request;
      fake.handlers.api_request = (a: any) =>
        String(a.path).endsWith("/games/vellmoor/branches")
          ? new Promise((resolve) => ((window as any).__branches = () => resolve(answer(a))))
          : answer(a);
    };
    const { page, context } = await openApp(h, RICH, { width: 1280, height: 800, init });
    const play = page.getByRole("button", { name: "Jouer", exact: true });
    await play.waitFor();
    await page.waitForFunction(() => typeof (window as any).__branches === "function");
    const before = (await play.boundingBox())!.y;
    await page.evaluate(() => (window as any).__branches());
    await page.getByRole("button", { name: /^Branche/ }).waitFor();
    expect((await play.boundingBox())!.y).toBe(before);
    await context.close();
  });
});

// Where each control of `scope` stands. A control is marked the first time it
// is read and known by that mark afterwards: one that arrives with the data is
// not taken for one that moved, nor is one whose label changed.
async function places(page: Page, scope: string): Promise<Record<string, string>> {
  return page.evaluate((selector) => {
    const out: Record<string, string> = {};
    let next = document.querySelectorAll("[data-place]").length;
    document.querySelectorAll(selector).forEach((e) => {
      const el = e as HTMLElement;
      if (!el.dataset.place) {
        el.dataset.place = `${next++} ${(el.getAttribute("aria-label") || el.innerText || el.tagName).trim().replace(/\s+/g, " ").slice(0, 40)}`;
      }
      const r = el.getBoundingClientRect();
      out[el.dataset.place] = `${Math.round(r.x)},${Math.round(r.y)}`;
    });
    return out;
  }, scope);
}

/** Each control of `before` is where it was. */
async function expectStill(
  page: Page,
  scope: string,
  before: Record<string, string>,
  when: string,
): Promise<Record<string, string>> {
  const now = await places(page, scope);
  expect(Object.fromEntries(Object.keys(before).map((k) => [k, now[k]])), when).toEqual(before);
  return now;
}

// Holds the backend's answers (plain and raw) to the given paths until __release(path) lets
// each go. Run in the page: as an init script, or once the app is up.
function holdAnswers(paths: string[]): void {
  const fake = (window as any).__fake;
  const waiting: Record<string, Array<() => void>> = {};
  (window as any).__held = (path: string) => (waiting[path] ?? []).length;
  (window as any).__release = (path: string) => (waiting[path] ?? []).splice(0).forEach((go) => go());
  for (const cmd of ["api_request", "api_request_raw"]) {
    const answer = fake.handlers[cmd];
    fake.handlers[cmd] = (a: any) =>
      paths.includes(String(a.path))
        ? new Promise((resolve) => (waiting[a.path] ??= []).push(() => resolve(answer(a))))
        : answer(a);
  }
}

const SETTINGS_MAIN = "main button, main [role=switch], main h2, main h3, main input";

describe("settings rows stay put while their values arrive", () => {
  const CASES = [
    { entry: "social", path: "/api/v1/me/privacy", loaded: "Seuls tes amis peuvent te rejoindre en jeu. Recommandé." },
    {
      entry: "application",
      path: "/api/v1/me/launcher-channels",
      loaded: "On t'enverra les builds publiés sur ce canal au prochain check.",
    },
  ];
  for (const c of CASES) {
    for (const [width, height] of [
      [1280, 800],
      [720, 500],
    ]) {
      it(`${c.entry} at ${width}×${height}`, async () => {
        const { page, context } = await openApp(h, RICH, { width, height });
        await page.getByRole("button", { name: "Jouer", exact: true }).waitFor();
        await page.evaluate(holdAnswers, [c.path]);
        await scene(`settings-${c.entry}`).reach(page);
        await page.waitForFunction((p) => (window as any).__held(p) > 0, c.path);
        await page.getByText("Chargement…").first().waitFor();
        const before = await places(page, SETTINGS_MAIN);
        await page.evaluate((p) => (window as any).__release(p), c.path);
        await page.getByText(c.loaded).waitFor();
        await expectStill(page, SETTINGS_MAIN, before, "after the values arrived");
        await context.close();
      });
    }
  }
});

describe("the play row stays put while the install status and the version arrive", () => {
  const STATUS = "game_install_status";
  const BRANCHES = "/api/v1/games/vellmoor/branches";
  const ROW = "section[aria-label=Jouer] button, [data-testid=play-meta] > span";
  // Each order: what arrives first. Until the status is known no action is offered: an
  // installed game must not show a clickable "Installer" for a moment.
  for (const order of [
    [STATUS, BRANCHES],
    [BRANCHES, STATUS],
  ]) {
    it(`${order[0] === STATUS ? "status, then version" : "version, then status"}`, async () => {
      const { page, context } = await openApp(
        h,
        { ...RICH, hold: { [STATUS]: 1 } },
        { width: 1280, height: 800, init: holdAnswers, initArg: [BRANCHES] },
      );
      const picker = page.locator("section[aria-label=Jouer]").getByRole("button", { name: /Lysa/ });
      await page.waitForFunction((p) => (window as any).__held(p) > 0, BRANCHES);
      await page.waitForFunction((c) => (window as any).__fake.callsOf(c).length > 0, STATUS);
      await picker.first().waitFor();
      expect(await page.getByRole("button", { name: /^Installer/ }).count(), "before the status").toBe(0);
      let before = await places(page, ROW);
      for (const what of order) {
        if (what === STATUS)
          await page.evaluate((c) => (window as any).__fake.release(c, { installed: true, version: "4.2.0" }), STATUS);
        else await page.evaluate((p) => (window as any).__release(p), BRANCHES);
        await page.getByText(what === STATUS ? /À jour · en tant que/ : "Stable · 4.2.0").waitFor();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        before = await expectStill(page, ROW, before, `after ${what} arrived`);
      }
      await page.getByRole("button", { name: "Jouer", exact: true }).waitFor();
      await context.close();
    });
  }
});

describe("the friends panel stays put while friends and requests arrive", () => {
  const FRIENDS = "/api/v1/friends";
  const REQUESTS = "/api/v1/friends/requests?direction=incoming";
  const PANEL =
    "aside[aria-label=Amis] button, aside[aria-label=Amis] input, aside[aria-label=Amis] [data-testid=friend-row]";
  for (const order of [
    [FRIENDS, REQUESTS],
    [REQUESTS, FRIENDS],
  ]) {
    it(`${order[0].includes("requests") ? "requests, then friends" : "friends, then requests"}`, async () => {
      const { page, context } = await openApp(h, RICH, {
        width: 1280,
        height: 800,
        init: holdAnswers,
        initArg: [FRIENDS, REQUESTS],
      });
      const panel = page.getByRole("complementary", { name: "Amis" });
      await panel
        .getByRole("button", { name: /^Ajouter un ami/ })
        .first()
        .waitFor();
      for (const path of order) await page.waitForFunction((p) => (window as any).__held(p) > 0, path);
      let before = await places(page, PANEL);
      for (const path of order) {
        await page.evaluate((p) => (window as any).__release(p), path);
        await page.waitForFunction((p) => (window as any).__held(p) === 0, path);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        before = await expectStill(page, PANEL, before, `after ${path} arrived`);
      }
      await panel.getByTestId("friend-row").first().waitFor();
      await expectStill(page, PANEL, before, "once the rows are drawn");
      await context.close();
    });
  }
});
