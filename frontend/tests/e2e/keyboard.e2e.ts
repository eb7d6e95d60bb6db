// A player who uses the keyboard alone: focus that comes back after each
// dialog, long texts that scroll by keyboard, a launch screen that keeps Tab
// from the page behind it, and a focus ring that can be seen on every control.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { calls, emit, holdsFocus, openApp, SESSION, backend, shot, startHarness, type Harness } from "./harness";
import { RICH, richBackend, routeImages, SCENES } from "./scenes";
import { PLAY_STATES } from "./play-states";
import { ringPixels } from "./focusRing";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function reach(name: string, opts: { width?: number; height?: number; theme?: "dark" | "light" } = {}) {
  const s = SCENES.find((x) => x.name === name) ?? PLAY_STATES.find((x) => x.name === name);
  if (!s) throw new Error(name);
  const opened = await openApp(h, s.config ?? RICH, {
    width: 1280,
    height: 800,
    ...opts,
    clock: "clock" in s ? s.clock : undefined,
  });
  await routeImages(opened.context);
  await s.reach(opened.page);
  return opened;
}

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el && el !== document.body
      ? (el.getAttribute("aria-label") || el.innerText || el.tagName).trim().slice(0, 60)
      : "<body>";
  });

/** Presses Enter on `opener` as a keyboard player would after tabbing to it. */
async function openWithKeyboard(page: Page, opener: Locator) {
  await page.keyboard.press("Shift");
  await opener.focus();
  await page.keyboard.press("Enter");
}

const TERMS =
  "# Conditions\n\n" +
  Array.from(
    { length: 60 },
    (_, i) => `Article ${i + 1}. Le joueur respecte les autres joueurs et les règles du serveur.`,
  ).join("\n\n");

describe("focus comes back to what opened a dialog", () => {
  const cases: Array<{
    name: string;
    scene: string;
    opener: (p: Page) => Locator;
    close: (p: Page) => Promise<void>;
    expected: RegExp;
  }> = [
    {
      name: "the log clean-up, closed by Escape",
      scene: "settings-diagnostics",
      opener: (p) => p.getByRole("button", { name: "Nettoyer…" }),
      close: (p) => p.keyboard.press("Escape"),
      expected: /^Nettoyer…$/,
    },
    {
      name: "the add-friend dialog, closed by its × button",
      scene: "chat-empty",
      opener: (p) => p.getByRole("button", { name: /^Ajouter un ami/ }).first(),
      close: async (p) => {
        await p.getByRole("dialog").getByRole("button", { name: "Fermer" }).first().focus();
        await p.keyboard.press("Enter");
      },
      expected: /^Ajouter un ami/,
    },
    {
      name: "the terms viewer, closed by its Fermer button",
      scene: "settings-application",
      opener: (p) => p.getByRole("button", { name: "Revoir" }),
      close: async (p) => {
        await p.getByRole("dialog").getByRole("button", { name: "Fermer" }).last().focus();
        await p.keyboard.press("Enter");
      },
      expected: /^Revoir$/,
    },
  ];
  it.each(cases)("$name", async ({ scene, opener, close, expected }) => {
    const { page, context } = await reach(scene);
    await openWithKeyboard(page, opener(page));
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    await close(page);
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => focused(page)).toMatch(expected);
    await context.close();
  });

  it("the crash report, which opens by itself, leaves focus on the card's Voir le rapport when closed", async () => {
    const { page, context } = await openApp(
      h,
      { session: SESSION, backend: backend(), installStatus: { vellmoor: { installed: true } } },
      { width: 1280, height: 800 },
    );
    await openWithKeyboard(page, page.getByRole("button", { name: "Jouer", exact: true }));
    await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    await emit(page, "game-exited", {
      session_id: "s-1",
      pid: 4242,
      tenant_slug: "vellmoor",
      channel: "stable",
      version: "4.2.0",
      exit_code: 134,
      reason: "crash",
    });
    const report = page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" });
    await report.waitFor();
    await expect.poll(() => report.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Escape");
    await report.waitFor({ state: "detached" });
    await expect.poll(() => focused(page)).toBe("Voir le rapport");
    await context.close();
  });

  it("a dialog opened from a menu gives focus back to the menu's button", async () => {
    const { page, context } = await reach("chat-group");
    await openWithKeyboard(page, page.getByRole("button", { name: "Options", exact: true }));
    await holdsFocus(page.getByRole("menu", { name: "Options de la conversation" }));
    await page.getByRole("menuitem", { name: /Gérer le groupe/ }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await holdsFocus(dialog);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => focused(page)).toBe("Options");
    await context.close();
  });
});

describe("a button busy with its work keeps the focus", () => {
  const CASES = [
    {
      name: "the update check",
      scene: "settings-application",
      button: "Vérifier",
      cmd: "updater_check",
      answer: { available: false },
      done: "Tu es déjà à jour.",
    },
    {
      name: "the log clean-up's scan",
      scene: "settings-diagnostics",
      button: "Nettoyer…",
      cmd: "logs_cleanup_scan",
      answer: { entries: [] },
      done: "Rien à nettoyer",
    },
  ];
  it.each(CASES)("$name", async ({ scene, button, cmd, answer, done }) => {
    const { page, context } = await reach(scene);
    await page.evaluate((c) => (window as any).__fake.hold(c), cmd);
    const opener = page.getByRole("main").getByRole("button", { name: button, exact: true });
    const held = (await opener.elementHandle())!;
    const before = (await calls(page, cmd)).length;
    await openWithKeyboard(page, opener);
    await page.waitForFunction(([c, n]) => (window as any).__fake.callsOf(c).length > n, [cmd, before] as const);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // On the button (its label may say it works), or in the dialog that shows the work.
    const where = () =>
      held.evaluate((el) =>
        el === document.activeElement
          ? "button"
          : document.activeElement?.closest("[role=dialog]")
            ? "dialog"
            : "elsewhere",
      );
    expect(await where(), "while it works").not.toBe("elsewhere");
    // A second Enter while it works starts nothing more.
    await page.keyboard.press("Enter");
    await page.evaluate(([c, a]) => (window as any).__fake.release(c, a), [cmd, answer] as const);
    await page.getByText(done).first().waitFor();
    await expect.poll(where, { message: "once it is done" }).toBe("button");
    expect(await calls(page, cmd)).toHaveLength(before + 1);
    await context.close();
  });
});

describe("long texts scroll by keyboard", () => {
  it("the terms a player must accept: a named region that takes focus and scrolls with the arrows", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        licence: {
          version: "2",
          corps: TERMS,
          sha256: "abc",
          version_acceptee: null,
          doit_accepter: true,
          indisponible: null,
        },
      },
      { width: 720, height: 500 },
    );
    const region = page.getByRole("region", { name: "Conditions d'utilisation" });
    await region.waitFor();
    expect(await region.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    // Tab reaches it inside the gate, and the arrows scroll it.
    for (let i = 0; i < 6 && !(await region.evaluate((el) => el === document.activeElement)); i++)
      await page.keyboard.press("Tab");
    expect(await region.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("PageDown");
    await expect.poll(() => region.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await context.close();
  });

  it("the crash report's excerpt and the update notes take focus and have a name", async () => {
    const notes = "## Nouveautés\n" + Array.from({ length: 30 }, (_, i) => `- Correction numéro ${i + 1}`).join("\n");
    const { page, context } = await openApp(
      h,
      { ...RICH, updaterCheck: { available: true, version: "0.2.0", notes } },
      { width: 1280, height: 800 },
    );
    const region = page.getByRole("region", { name: "Nouveautés" });
    await region.waitFor();
    expect(await region.getAttribute("tabindex")).toBe("0");
    await context.close();

    const crashed = PLAY_STATES.find((x) => x.name === "crashed")!;
    const report = {
      filename: "crash-client.txt",
      whitelisted_excerpt: Array.from({ length: 80 }, (_, i) => `\tat a.b.C${i}.d(C.java:${i})`).join("\n"),
      source: "crash-report",
      cause: null,
    };
    const opened = await openApp(h, { ...crashed.config, crashReport: report }, { width: 1280, height: 800 });
    await opened.page.getByRole("button", { name: "Jouer", exact: true }).click();
    await opened.page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    await opened.page.evaluate(() =>
      (window as any).__fake.emit("game-exited", {
        session_id: "s-1",
        pid: 4242,
        tenant_slug: "vellmoor",
        channel: "stable",
        version: "4.2.0",
        exit_code: 134,
        reason: "crash",
      }),
    );
    const dialog = opened.page.getByRole("dialog");
    await dialog.getByText("Détails pour le support").click();
    const excerpt = dialog.getByRole("region", { name: "Extrait du rapport" });
    await excerpt.waitFor();
    expect(await excerpt.getAttribute("tabindex")).toBe("0");
    await opened.context.close();
  });
});

describe("the launch screen", () => {
  it("keeps Tab and Enter away from the page behind it", async () => {
    const { page, context } = await reach("launching", { width: 720, height: 500 });
    const splash = page.getByRole("dialog", { name: "Lancement de Vellmoor" });
    await expect.poll(() => splash.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const where = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return "body";
        if (el.closest("[role=dialog]")) return "splash";
        if (el.closest("[data-drag-region]") || el.closest("header")) return "title bar";
        return `behind: ${(el.getAttribute("aria-label") || (el as HTMLElement).innerText || el.tagName).slice(0, 40)}`;
      });
      expect(where).not.toMatch(/^behind/);
    }
    await page.keyboard.press("Enter");
    expect((await calls(page, "game_launch")).length).toBe(1);
    await context.close();
  });
});

describe("a focus ring of our own", () => {
  const controls: Array<{ name: string; scene: string; control: (p: Page) => Locator }> = [
    {
      name: "the sign-in button",
      scene: "signin",
      control: (p) => p.getByRole("button", { name: "Se connecter avec Tolvan" }),
    },
    { name: "the play button", scene: "ready", control: (p) => p.getByRole("button", { name: "Jouer", exact: true }) },
    {
      name: "a friend's options",
      scene: "chat-empty",
      control: (p) => p.getByRole("button", { name: "Options pour Hilde", exact: true }),
    },
    { name: "a toggle", scene: "settings-startup", control: (p) => p.getByRole("switch").first() },
    { name: "a dropdown", scene: "settings-application", control: (p) => p.getByRole("button", { name: /^Thème/ }) },
    {
      name: "the RAM slider",
      scene: "game-settings",
      control: (p) => p.getByRole("slider", { name: "RAM maximum" }),
    },
  ];
  for (const theme of ["light", "dark"] as const) {
    it.each(controls)(
      `$name (${theme}): the ring differs from the unfocused control at 3:1 all around`,
      async ({ scene, control, name }) => {
        const { page, context } = await reach(scene, { theme });
        if (name === "the RAM slider") await page.getByRole("button", { name: "Performance" }).click();
        const ring = await ringPixels(page, control(page));
        expect(ring.changed, JSON.stringify(ring)).toBeGreaterThanOrEqual(ring.perimeter);
        await context.close();
      },
    );
  }

  it("a highlighted menu item is ringed, not only tinted", async () => {
    const { page, context } = await reach("settings-application", { theme: "light" });
    await openWithKeyboard(page, page.getByRole("button", { name: /^Thème/ }));
    // Focus lands on the chosen theme's item.
    const item = page.getByRole("menuitemradio", { checked: true });
    await item.waitFor();
    await expect.poll(() => item.evaluate((el) => el === document.activeElement)).toBe(true);
    const ring = await ringPixels(page, item, { keepFocus: true });
    expect(ring.changed, JSON.stringify(ring)).toBeGreaterThanOrEqual(ring.perimeter);
    await context.close();
  });
});

describe("the self-update banner", () => {
  for (const size of [
    { width: 720, height: 500 },
    { width: 1280, height: 800 },
  ]) {
    it(`lies between the title bar and the page at ${size.width}×${size.height}, covering nothing`, async () => {
      const { page, context } = await reach("update-banner", size);
      await page
        .getByRole("navigation", { name: "Jeux" })
        .getByRole("button", { name: /^Messages/ })
        .click();
      await page.getByRole("region", { name: "Conversations" }).waitFor();
      const covered = await page
        .getByRole("status")
        .filter({ hasText: "Mise à jour prête" })
        .evaluate((banner) => {
          const b = banner.getBoundingClientRect();
          const hits: string[] = [];
          for (const el of Array.from(
            document.querySelectorAll<HTMLElement>("button, a[href], input, textarea, h1, h2, h3, [role=heading]"),
          )) {
            if (banner.contains(el) || el.getClientRects().length === 0) continue;
            const r = el.getBoundingClientRect();
            if (r.right > b.left && r.left < b.right && r.bottom > b.top && r.top < b.bottom)
              hits.push((el.getAttribute("aria-label") || el.innerText || el.tagName).slice(0, 30));
          }
          return hits;
        });
      expect(covered).toEqual([]);
      await context.close();
    });
  }
});

describe("menus answer the arrows and give focus back", () => {
  const itemFocused = (page: Page) =>
    page.evaluate(() =>
      (document.activeElement?.getAttribute("role") ?? "").startsWith("menuitem")
        ? (document.activeElement as HTMLElement).innerText.trim()
        : null,
    );
  const menus: Array<{ name: string; scene: string; button: (p: Page) => Locator }> = [
    {
      name: "a friend's options",
      scene: "chat-empty",
      button: (p) => p.getByRole("button", { name: "Options pour Hilde", exact: true }),
    },
    { name: "the own status", scene: "chat-empty", button: (p) => p.getByRole("button", { name: /^Statut/ }) },
    {
      name: "the conversation's options",
      scene: "chat-group",
      button: (p) => p.getByRole("button", { name: "Options", exact: true }),
    },
    {
      name: "a message's actions",
      scene: "chat-group",
      button: (p) => p.locator("[data-thread-scroll]").getByRole("button", { name: "Actions", exact: true }).last(),
    },
    {
      name: "a message's quick reactions",
      scene: "chat-group",
      button: (p) => p.locator("[data-thread-scroll]").getByRole("button", { name: "Réaction rapide" }).last(),
    },
    {
      name: "the theme's list",
      scene: "settings-application",
      button: (p) => p.getByRole("button", { name: /^Thème/ }),
    },
    {
      name: "the active profile",
      scene: "ready",
      button: (p) => p.getByRole("button", { name: /^Profil actif sur / }),
    },
    { name: "the account", scene: "ready", button: (p) => p.getByRole("button", { name: "Lysa", exact: true }) },
  ];
  it.each(menus)(
    "$name: focus in the menu, the arrows move it, Escape and Tab give it back",
    async ({ scene, button }) => {
      const { page, context } = await reach(scene);
      const opener = button(page);
      await openWithKeyboard(page, opener);
      await expect.poll(() => itemFocused(page)).not.toBeNull();
      const first = await itemFocused(page);
      await page.keyboard.press(
        scene === "chat-group" && (await opener.getAttribute("aria-label")) === "Réaction rapide"
          ? "ArrowRight"
          : "ArrowDown",
      );
      await expect.poll(() => itemFocused(page)).not.toBe(first);
      await page.keyboard.press("Escape");
      await expect.poll(() => opener.evaluate((el) => el === document.activeElement)).toBe(true);
      // Tab leaves the menu for its button too, never for the end of the list.
      await page.keyboard.press("Enter");
      await expect.poll(() => itemFocused(page)).not.toBeNull();
      await page.keyboard.press("Tab");
      await expect.poll(() => opener.evaluate((el) => el === document.activeElement)).toBe(true);
      await context.close();
    },
  );

  // 640×500 is the smallest window with the desktop's text at 200 %.
  const small = [
    { width: 720, height: 500 },
    { width: 640, height: 500 },
  ];
  it.each(small.flatMap((size) => menus.map((m) => ({ ...m, ...size }))))(
    "at $width×$height $name: the menu and all its items lie inside the window",
    async ({ name, scene, button, width, height }) => {
      const { page, context } = await reach(scene, { width, height });
      const panel = page.getByRole("complementary", { name: "Amis" });
      if (scene === "chat-empty" && (await panel.getByText(/^Amis( · \d+)?$/).count()) === 0)
        await panel.getByRole("button").first().click();
      await openWithKeyboard(page, button(page));
      await expect.poll(() => itemFocused(page)).not.toBeNull();
      const outside = await page.evaluate(
        ({ w, h }) => {
          const menu = document.activeElement!.closest("[role=menu]")!;
          const out: string[] = [];
          const check = (el: Element, margin: number) => {
            const r = el.getBoundingClientRect();
            if (r.left < margin || r.top < margin || r.right > w - margin || r.bottom > h - margin)
              out.push(
                `${(el as HTMLElement).innerText.trim().slice(0, 30)} at ${[r.left, r.top, r.right, r.bottom].map(Math.round)}`,
              );
          };
          // The menu keeps its 8 px margin; its items are inside it.
          check(menu, 8 - 0.5);
          for (const item of Array.from(menu.querySelectorAll("[role^=menuitem]"))) check(item, 8);
          return out;
        },
        { w: width, h: height },
      );
      await shot(page, `menu-${width}x${height}-${name.replace(/[^a-z]+/g, "-")}`);
      expect(outside).toEqual([]);
      await context.close();
    },
  );

  it("at 720×500 a joinable friend's menu near the bottom stays inside the window", async () => {
    const { page, context } = await reach("chat-empty", { width: 720, height: 500 });
    const panel = page.getByRole("complementary", { name: "Amis" });
    if ((await panel.getByText(/^Amis( · \d+)?$/).count()) === 0) await panel.getByRole("button").first().click();
    const row = page.getByRole("button", { name: "Options pour Brann_le_Forgeron_des_Cimes", exact: true });
    const box = (await row.boundingBox())!;
    // The menu opened where a right-click near the window's bottom opens it
    // (a mouse event: the point is read from it).
    await row
      .locator("xpath=ancestor::*[@data-testid='friend-row']")
      .evaluate(
        (el, x) =>
          el.dispatchEvent(
            new MouseEvent("contextmenu", { clientX: x, clientY: 490, bubbles: true, cancelable: true }),
          ),
        box.x,
      );
    const menu = page.getByRole("menu", { name: "Options pour Brann_le_Forgeron_des_Cimes" });
    await menu.getByRole("menuitem", { name: "Rejoindre la partie" }).waitFor();
    await expect
      .poll(async () => {
        const m = (await menu.boundingBox())!;
        return m.y + m.height;
      })
      .toBeLessThanOrEqual(500);
    await context.close();
  });
});

describe("the chat by keyboard", () => {
  it("opening a conversation puts focus in the composer; the thread is one Tab stop with arrows between messages", async () => {
    const { page, context } = await reach("chat-group");
    const composer = page.getByPlaceholder("Votre message…");
    await expect.poll(() => composer.evaluate((el) => el === document.activeElement)).toBe(true);
    // From the composer, Shift+Tab reaches a message in a few presses, not one per button.
    const thread = page.locator("[data-thread-scroll]");
    let presses = 0;
    while (presses < 8 && !(await page.evaluate(() => !!document.activeElement?.matches("[data-message-id]")))) {
      await page.keyboard.press("Shift+Tab");
      presses++;
    }
    expect(await page.evaluate(() => !!document.activeElement?.matches("[data-message-id]"))).toBe(true);
    // Besides the focused message and its own controls, the thread holds no Tab stop but the pager.
    const stops = await thread.evaluate((el) => {
      const here = document.activeElement!;
      return Array.from(el.querySelectorAll<HTMLElement>("a[href], button, input, [tabindex]"))
        .filter((x) => x.tabIndex >= 0 && !x.hasAttribute("disabled") && !here.contains(x))
        .map((x) => x.getAttribute("aria-label") || x.innerText);
    });
    expect(stops.length, stops.join(", ")).toBeLessThanOrEqual(1);
    const here = await page.evaluate(() => document.activeElement!.getAttribute("data-message-id"));
    await page.keyboard.press("ArrowUp");
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-message-id")))
      .not.toBe(here);
    // Enter opens the focused message's actions; "Répondre" puts focus back in the composer.
    await page.keyboard.press("Enter");
    await page.getByRole("menu", { name: "Actions du message" }).getByRole("menuitem", { name: "Répondre" }).waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("menuitem");
    await page.keyboard.press("Enter");
    await expect.poll(() => composer.evaluate((el) => el === document.activeElement)).toBe(true);
    await context.close();
  });

  it("the emoji panel gives focus back: to its button on Escape, to the text after a pick, where typing goes on", async () => {
    const { page, context } = await reach("chat-group");
    const composer = page.getByPlaceholder("Votre message…");
    await composer.fill("salut");
    const emoji = page.getByRole("button", { name: "Émoji", exact: true });
    await openWithKeyboard(page, emoji);
    await holdsFocus(page.getByRole("dialog", { name: "Émoji" }));
    await page.keyboard.press("Escape");
    await expect.poll(() => emoji.evaluate((el) => el === document.activeElement)).toBe(true);
    await composer.focus();
    await composer.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(5, 5));
    await openWithKeyboard(page, emoji);
    const panel = page.getByRole("dialog", { name: "Émoji" });
    await panel.getByRole("button", { name: /./ }).nth(8).focus();
    await page.keyboard.press("Enter");
    await panel.waitFor({ state: "detached" });
    await expect.poll(() => composer.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type(" toi");
    expect(await composer.inputValue()).toMatch(/^salut.+ toi$/u);
    await context.close();
  });

  it("the mention list answers the arrows and Enter chooses, without sending", async () => {
    const members = [
      { user_id: "u-2", handle: "Brann_le_Forgeron_des_Cimes" },
      { user_id: "u-3", handle: "cyra" },
    ];
    const config = {
      ...RICH,
      backend: richBackend({ "GET /api/v1/me/conversations/g1/members/search": { data: members } }),
    };
    const { page, context } = await openApp(h, config, { width: 1280, height: 800 });
    await routeImages(context);
    await SCENES.find((s) => s.name === "chat-group")!.reach(page);
    const composer = page.getByPlaceholder("Votre message…");
    await composer.focus();
    await page.keyboard.type("@");
    const list = page.getByRole("listbox", { name: "Mentions" });
    await list.getByRole("option", { name: /cyra/ }).waitFor();
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => list.getByRole("option", { name: /cyra/ }).getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("Enter");
    await expect.poll(() => composer.inputValue()).toBe("@cyra ");
    expect(
      (await calls(page, "api_request_raw")).filter(
        (c) => String(c.method) === "POST" && String(c.path).endsWith("/messages"),
      ),
    ).toEqual([]);
    await context.close();
  });
});
