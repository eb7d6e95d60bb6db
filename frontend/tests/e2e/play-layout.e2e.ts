// The play page's faults that a player sees: boxes that leave the window or
// cover each other, lines that wrap, colours that vanish in the light theme,
// buttons that do nothing, and states that outlive their cause.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { backend, calls, emit, openApp, startHarness, type Harness } from "./harness";
import { LONG_FILE, PLAY_STATES, progress } from "./play-states";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

type Box = { x: number; y: number; width: number; height: number };

async function box(locator: Locator): Promise<Box> {
  const b = await locator.boundingBox();
  if (!b) throw new Error("no box: the element is not shown");
  return b;
}

function inside(b: Box, outer: Box): boolean {
  return (
    b.x >= outer.x - 0.5 &&
    b.y >= outer.y - 0.5 &&
    b.x + b.width <= outer.x + outer.width + 0.5 &&
    b.y + b.height <= outer.y + outer.height + 0.5
  );
}

function overlap(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

const windowBox = (page: Page): Box => ({ x: 0, y: 0, ...page.viewportSize()! });

function state(name: string) {
  const s = PLAY_STATES.find((x) => x.name === name);
  if (!s) throw new Error(name);
  return s;
}

async function reach(name: string, opts: { width: number; height: number; theme?: "dark" | "light" }) {
  const s = state(name);
  const opened = await openApp(h, s.config, { clock: s.clock, ...opts });
  await s.reach(opened.page);
  return opened;
}

/**
 * Contrast ratio of `fg` laid over `bg`, itself over `base` (CSS colours as
 * the browser computes them).
 */
function contrast(fg: string, bg: string, base: string): number {
  const parse = (c: string) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) throw new Error(`colour ${c}`);
    const [r, g, b, a = "1"] = m[1].split(/[ ,/]+/).filter(Boolean);
    return { r: +r, g: +g, b: +b, a: +a };
  };
  const over = (top: { r: number; g: number; b: number; a: number }, under: { r: number; g: number; b: number }) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
  });
  const lum = (c: { r: number; g: number; b: number }) => {
    const ch = (v: number) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  const under = over(parse(bg), parse(base));
  const top = over(parse(fg), under);
  const [hi, lo] = [lum(top), lum(under)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const style = (locator: Locator, prop: string, pseudo?: string) =>
  locator.evaluate((el, [p, ps]) => getComputedStyle(el, ps ?? null).getPropertyValue(p as string), [
    prop,
    pseudo,
  ] as const);

describe("menus stay inside the window", () => {
  it.each([
    [720, 500],
    [1920, 1080],
  ])("at %i×%i every branch is reachable, above the selector while it fits", async (width, height) => {
    const { page, context } = await reach("branch-menu", { width, height });
    const items = page.getByRole("menuitemradio");
    expect(await items.count()).toBe(4);
    const trigger = await box(page.getByRole("button", { name: "Branche" }));
    const menu = await box(page.getByRole("menu"));
    for (let i = 0; i < 4; i++) expect(inside(await box(items.nth(i)), windowBox(page))).toBe(true);
    expect(inside(menu, windowBox(page))).toBe(true);
    // The list opens upward, as asked, when there is room for it above.
    if (trigger.y - 6 - 8 >= menu.height) expect(menu.y + menu.height).toBeLessThanOrEqual(trigger.y);
    await items.nth(2).click();
    await page.getByRole("button", { name: "Branche" }).click();
    await page.getByRole("menuitemradio", { name: /Stable/ }).click();
    expect(await page.evaluate(() => localStorage.getItem("tolvan.selected_branch"))).toBe('{"vellmoor":"stable"}');
    await context.close();
  });

  it.each([
    [720, 500],
    [1920, 1080],
  ])("at %i×%i the profile and account menus stay inside", async (width, height) => {
    const { page, context } = await reach("ready", { width, height });
    await page.getByRole("button", { name: "LysaBuild" }).click();
    const items = page.getByRole("menuitem");
    expect(await items.count()).toBe(3);
    for (let i = 0; i < 3; i++) expect(inside(await box(items.nth(i)), windowBox(page))).toBe(true);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Lysa", exact: true }).click();
    await page.getByRole("menuitem", { name: "Se déconnecter" }).waitFor();
    for (const name of ["Mon compte Tolvan", "Se déconnecter"])
      expect(inside(await box(page.getByRole("menuitem", { name })), windowBox(page))).toBe(true);
    await context.close();
  });

  it("tooltips keep 8 px inside the window", async () => {
    const { page, context } = await reach("ready", { width: 720, height: 500 });
    // The game settings button sits at the right edge with its tooltip on the left.
    await page.getByRole("button", { name: "Paramètres Vellmoor" }).hover();
    const tip = page.locator("[data-radix-popper-content-wrapper]").last();
    await tip.waitFor();
    const b = await box(tip);
    expect(b.x).toBeGreaterThanOrEqual(8);
    expect(b.x + b.width).toBeLessThanOrEqual(720 - 8);
    await context.close();
  });
});

describe("boxes that must not cover each other", () => {
  it.each([
    [720, 500],
    [1280, 800],
  ])("the active game's bar stays inside the rail at %i×%i", async (width, height) => {
    const { page, context } = await reach("ready", { width, height });
    const rail = await box(page.getByRole("navigation", { name: "Jeux" }));
    const bar = await box(page.locator("[data-active-pill]"));
    expect(inside(bar, rail)).toBe(true);
    expect(bar.width).toBeGreaterThan(0);
    await context.close();
  });

  it.each([
    ["dark", 720, 500],
    ["light", 1280, 800],
  ] as const)(
    "the clock banner pushes the page down instead of covering it (%s, %i×%i)",
    async (theme, width, height) => {
      const { page, context } = await reach("clock-skew", { width, height, theme });
      const banner = page.getByRole("alert").filter({ hasText: "L'heure de ton PC" });
      const b = await box(banner);
      for (const other of [
        page.getByRole("button", { name: "Réduire" }),
        page.getByRole("navigation", { name: "Jeux" }),
        page.getByRole("region", { name: "Jouer" }),
        page.getByTestId("players-online"),
      ])
        expect(overlap(b, await box(other))).toBe(false);
      expect(await banner.innerText()).not.toContain("`");
      expect(await banner.locator("code").innerText()).toBe("sudo timedatectl set-ntp true");
      // Opaque: nothing of the page shows through.
      expect(await style(banner, "background-image")).toContain("gradient");
      await context.close();
    },
  );

  it("the clock banner heads the window above the sign-in card, and the window fits both", async () => {
    const { page, context } = await openApp(h, { session: null, backend: backend() }, { width: 720, height: 500 });
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).waitFor();
    await emit(page, "clock-skew-detected", { skew_seconds: 400, sign: "ahead", suspended: false });
    const banner = page.getByRole("status").filter({ hasText: "L'heure de ton PC" });
    const card = page.getByRole("heading", { name: "Connecte-toi" });
    const bannerBox = await box(banner);
    const layoutBox = await box(page.getByTestId("sign-in-layout"));
    expect(overlap(bannerBox, await box(card))).toBe(false);
    expect(bannerBox.y).toBe(0);
    expect(overlap(bannerBox, layoutBox)).toBe(false);
    // The window is asked for the banner's height on top of the card's.
    await expect
      .poll(
        async () =>
          ((await calls(page, "plugin:window|set_size")).at(-1) as { value: { Logical: { height: number } } }).value
            .Logical.height,
      )
      .toBe(Math.ceil(bannerBox.height + layoutBox.height));
    await context.close();
  });

  it("the clock banner shows over the loading screen without covering its label", async () => {
    const { page, context } = await openApp(
      h,
      { session: null, backend: backend(), hold: { auth_get_session: 1 } },
      { width: 720, height: 500 },
    );
    await page.getByText("Restauration de la session…").waitFor();
    await emit(page, "clock-skew-detected", { skew_seconds: -900, sign: "behind", suspended: true });
    const banner = page.getByRole("alert").filter({ hasText: "L'heure de ton PC" });
    await banner.waitFor();
    const bannerBox = await box(banner);
    expect(bannerBox.y).toBe(0);
    expect(overlap(bannerBox, await box(page.getByText("Restauration de la session…")))).toBe(false);
    // What is under the banner's middle is the banner, not the loading screen.
    const hit = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest("[role=alert]") !== null,
      [bannerBox.x + 8, bannerBox.y + bannerBox.height / 2],
    );
    expect(hit).toBe(true);
    await context.close();
  });

  it("the launch screen leaves the title bar usable", async () => {
    const { page, context } = await reach("launching", { width: 720, height: 500 });
    for (const name of ["Réduire", "Agrandir", "Fermer"]) {
      const b = await box(page.getByRole("button", { name }).first());
      const hit = await page.evaluate(
        ([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label") ?? null,
        [b.x + b.width / 2, b.y + b.height / 2],
      );
      expect(hit).toBe(name);
    }
    await page.getByRole("button", { name: "Réduire" }).click();
    expect(await calls(page, "plugin:window|minimize")).toHaveLength(1);
    await context.close();
  });
});

describe("lines that stay whole at 720×500", () => {
  it("the pills of the top bar share one line", async () => {
    const { page, context } = await reach("ready", { width: 720, height: 500 });
    const players = await box(page.getByTestId("players-online"));
    const notes = await box(page.getByRole("button", { name: /Notes de mise à jour/ }));
    expect(Math.abs(players.y - notes.y)).toBeLessThan(2);
    expect(players.height).toBeLessThan(40);
    expect(notes.height).toBeLessThan(40);
    await context.close();
  });

  it("a retry with a long path keeps one line and its attempt count", async () => {
    const { page, context } = await reach("retrying", { width: 720, height: 500 });
    const head = page.getByTestId("progress-head");
    const lineHeight = parseFloat(await style(head, "font-size")) * 1.6;
    expect((await box(head)).height).toBeLessThan(lineHeight);
    expect(inside(await box(page.getByText("(tentative 2/5)")), await box(head))).toBe(true);
    // The whole path stays one hover away.
    await head.getByText(LONG_FILE).hover();
    await page.getByRole("tooltip").filter({ hasText: LONG_FILE }).waitFor({ state: "attached" });
    await context.close();
  });

  it.each(["ready", "starting", "running", "update", "not-installed"])(
    "%s: the profile picker stays beside the main button",
    async (name) => {
      const { page, context } = await reach(name, { width: 720, height: 500 });
      const main = page
        .getByRole("region", { name: "Jouer" })
        .getByRole("button", { name: /^(Jouer|Démarrage du jeu…|En jeu|Mettre à jour|Installer)/ });
      const picker = await box(page.getByRole("button", { name: "LysaBuild" }));
      const b = await box(main);
      expect(Math.abs(b.y + b.height / 2 - (picker.y + picker.height / 2))).toBeLessThan(4);
      expect(picker.x).toBeGreaterThan(b.x + b.width);
      expect(inside(picker, await box(page.getByRole("region", { name: "Jouer" })))).toBe(true);
      await context.close();
    },
  );
});

describe("panels keep their buttons", () => {
  it.each([
    [720, 500],
    [1280, 800],
  ])("the no-profile panel's buttons stay inside it at %i×%i", async (width, height) => {
    const { page, context } = await reach("no-profile", { width, height });
    const panel = await box(page.getByRole("region", { name: "Profils" }));
    for (const name of [/Gérer mes profils/, /Rafraîchir la liste/])
      expect(inside(await box(page.getByRole("button", { name })), panel)).toBe(true);
    await context.close();
  });
});

describe("light theme colours", () => {
  it("the launch screen's progress track shows on its dark layer", async () => {
    const { page, context } = await reach("launching", { width: 1280, height: 800, theme: "light" });
    const splash = page.getByRole("dialog", { name: "Lancement de Vellmoor" });
    const track = splash.getByRole("progressbar");
    const ratio = contrast(
      await style(track, "background-color"),
      await style(splash, "background-color"),
      "rgb(247, 248, 250)",
    );
    expect(ratio).toBeGreaterThan(1.3);
    const cancelText = await style(splash.getByText("Stable · 4.2.0"), "color");
    expect(contrast(cancelText, await style(splash, "background-color"), "rgb(247, 248, 250)")).toBeGreaterThan(3);
    await context.close();
  });

  it("news cards without a picture are plain, readable panels", async () => {
    const { page, context } = await reach("ready", { width: 1280, height: 800, theme: "light" });
    const card = page.getByRole("button", { name: /Nouveaux biomes/ });
    const title = card.getByText("Nouveaux biomes");
    expect(
      contrast(await style(title, "color"), await style(card, "background-color"), "rgb(247, 248, 250)"),
    ).toBeGreaterThan(4.5);
    // No dark shade laid over the missing picture.
    expect(await style(card, "display", "::before")).toBe("none");
    await context.close();
  });

  it("the loading logo keeps its colours and a readable word", async () => {
    const { page, context } = await openApp(
      h,
      { session: null, backend: backend(), hold: { auth_get_session: 1 } },
      { theme: "light" },
    );
    const logo = page.getByRole("img", { name: "Tolvan" });
    await logo.waitFor();
    expect(await style(logo, "filter")).toBe("none");
    expect(contrast(await style(logo, "color"), "rgb(247, 248, 250)", "rgb(247, 248, 250)")).toBeGreaterThan(4.5);
    await context.close();
  });

  it("the memory sliders keep their marks", async () => {
    const { page, context } = await openApp(h, state("ready").config, { theme: "light" });
    await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
    await page.getByRole("button", { name: "Performance" }).click();
    const mark = page.locator("[data-mark]").first();
    await mark.waitFor({ state: "attached" });
    const track = mark.locator("..");
    expect(
      contrast(await style(mark, "background-color"), await style(track, "background-color"), "rgb(255, 255, 255)"),
    ).toBeGreaterThan(1.5);
    await context.close();
  });
});

describe("buttons of features still to come", () => {
  it("the crash card's report button opens the report again", async () => {
    const { page, context } = await reach("crashed", { width: 1280, height: 800 });
    await page.getByRole("alert").getByRole("button", { name: "Voir le rapport" }).click();
    await page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" }).waitFor();
    await context.close();
  });

  it("the launcher update button opens the launcher update dialog", async () => {
    const { page, context } = await openApp(h, {
      ...state("ready").config,
      updaterCheck: { available: true, version: "0.2.0", notes: "- mieux" },
      failures: { game_launch: { kind: "launcher_outdated", message: "Mets à jour le launcher." } },
    });
    const dialog = page.getByRole("dialog");
    await dialog.getByText("NOUVELLE VERSION DISPONIBLE").waitFor();
    await dialog.getByRole("button", { name: "Plus tard" }).click();
    await page.getByRole("button", { name: "Jouer", exact: true }).click();
    // The refusal itself checks again and offers the version; once put off, the card's button brings it back.
    await dialog.getByText("NOUVELLE VERSION DISPONIBLE").waitFor();
    await dialog.getByRole("button", { name: "Plus tard" }).click();
    const update = page.getByRole("alert").getByRole("button", { name: "Mettre à jour le launcher" });
    await update.waitFor();
    const before = (await calls(page, "updater_check")).length;
    await update.click();
    await dialog.getByText("NOUVELLE VERSION DISPONIBLE").waitFor();
    expect((await calls(page, "updater_check")).length).toBe(before + 1);
    await context.close();
  });
});

describe("one state at a time", () => {
  it("cancelling a slow launch ends it in the program and in the page", async () => {
    const { page, context } = await reach("launch-slow", { width: 1280, height: 800 });
    await page.getByRole("button", { name: "Annuler (connexion lente ?)" }).click();
    await page.getByRole("dialog", { name: "Lancement de Vellmoor" }).waitFor({ state: "detached" });
    expect(await calls(page, "game_install_cancel")).toEqual([{ tenant: "vellmoor" }]);
    await page.evaluate(() =>
      (window as any).__fake.rejectHeld("game_launch", { kind: "cancelled", message: "Opération annulée." }),
    );
    const play = page.getByRole("button", { name: "Jouer", exact: true });
    await play.waitFor();
    expect(await play.isEnabled()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);
    // The cancelled launch's watchdogs stay quiet.
    await page.clock.runFor(7_200_000);
    expect(await page.getByRole("alert").count()).toBe(0);
    await context.close();
  });

  it("a new launch after a crash shows no crash card", async () => {
    const { page, context } = await reach("crashed", { width: 1280, height: 800 });
    await page.evaluate(() => (window as any).__fake.hold("game_launch"));
    await page.getByRole("button", { name: "Jouer", exact: true }).click();
    const splash = page.getByRole("dialog", { name: "Lancement de Vellmoor" });
    await splash.waitFor();
    expect(await page.getByText("Le jeu s'est fermé brutalement").count()).toBe(0);
    await page.evaluate(() => (window as any).__fake.release("game_launch", { session_id: "s-2", pid: 78 }));
    await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    expect(await page.getByText("Le jeu s'est fermé brutalement").count()).toBe(0);
    await context.close();
  });

  it("after the stall, later progress leaves the card alone and the program's install is cancelled", async () => {
    const { page, context } = await reach("stalled", { width: 1280, height: 800 });
    expect(await calls(page, "game_install_cancel")).toEqual([{ tenant: "vellmoor" }]);
    await emit(page, "game-install-progress", progress(600, 1000));
    expect(await page.getByTestId("progress-head").count()).toBe(0);
    expect(await page.getByRole("progressbar").count()).toBe(0);
    await page.getByText("Téléchargement bloqué").waitFor();
    await page.getByRole("button", { name: "Réessayer" }).click();
    await emit(page, "game-install-progress", progress(700, 1000));
    await page.getByTestId("progress-head").waitFor();
    expect(await page.getByText("Téléchargement bloqué").count()).toBe(0);
    await context.close();
  });

  it("offline, a game known installed still offers Jouer", async () => {
    const { page, context } = await reach("ready", { width: 1280, height: 800 });
    await page.evaluate(() => {
      (window as any).__fake.state.installStatus.vellmoor = { installed: false, needs_update: false, version: "" };
    });
    await page.getByRole("button", { name: "QUO — Quorral", exact: true }).click();
    await page.getByRole("heading", { name: "Quorral", exact: true }).waitFor();
    await page.getByRole("button", { name: "VM — Vellmoor", exact: true }).click();
    await page.waitForFunction(
      () =>
        (window as any).__fake.callsOf("game_install_status").filter((c: any) => c.args.tenant === "vellmoor").length >=
        2,
    );
    await page.getByRole("button", { name: "Jouer", exact: true }).waitFor();
    expect(await page.getByRole("button", { name: /^Installer/ }).count()).toBe(0);
    await context.close();
  });

  it("7199 s left reads 2 h, and no number leaves its unit", async () => {
    const { page, context } = await openApp(h, state("not-installed").config, { clock: true });
    await page.getByRole("button", { name: /^Installer/ }).click();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await emit(page, "game-install-progress", progress(986_248, 100_000_000));
    await page.clock.runFor(1000);
    await emit(page, "game-install-progress", progress(1_000_000, 100_000_000));
    // Polled: the first report also reads 1 %, and the page may not have drawn the second yet.
    await expect
      .poll(() => page.getByTestId("progress-head").innerText())
      .toBe("Téléchargement… 1% · 14\u00a0ko/s · temps restant 2\u00a0h");
    await context.close();
  });
});
