// The launcher as a player meets it at the smallest window and the usual one:
// boxes that must stay readable, inside the window and apart; flows done by
// keyboard alone; and an accessibility pass over every page in both themes.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, holdsFocus, openApp, startHarness, type Harness } from "./harness";
import { openFriends, RICH, richBackend, routeImages, SCENES } from "./scenes";
import { PLAY_STATES } from "./play-states";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const scene = (name: string) => {
  const found = SCENES.find((s) => s.name === name);
  if (!found) throw new Error(name);
  return found;
};

async function reach(name: string, opts: { width: number; height: number; theme?: "dark" | "light" }) {
  const s = scene(name);
  const opened = await openApp(h, s.config ?? RICH, opts);
  await routeImages(opened.context);
  await s.reach(opened.page);
  await opened.page.waitForTimeout(200);
  return opened;
}

type Box = { x: number; y: number; width: number; height: number; label: string };

/**
 * The visible interactive elements of the page, each cut to what its scroll
 * containers let show; those scrolled out of sight are left out.
 */
function interactiveBoxes(page: Page): Promise<Box[]> {
  return page.evaluate(() => {
    const out: Array<{ x: number; y: number; width: number; height: number; label: string }> = [];
    const nodes = document.querySelectorAll<HTMLElement>(
      "button, a[href], input, select, textarea, [role=button], [role=menuitem], [role=tab]",
    );
    for (const el of Array.from(nodes)) {
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || el.getClientRects().length === 0) continue;
      // Hidden until hovered or focused (message actions): not drawn now.
      let faded = false;
      for (let p: HTMLElement | null = el; p; p = p.parentElement)
        if (getComputedStyle(p).opacity === "0") faded = true;
      if (faded) continue;
      let r = el.getBoundingClientRect();
      let left = r.left,
        top = r.top,
        right = r.right,
        bottom = r.bottom;
      for (let p = el.parentElement; p; p = p.parentElement) {
        const ps = getComputedStyle(p);
        if (!/(auto|scroll|hidden)/.test(ps.overflow + ps.overflowX + ps.overflowY)) continue;
        const pr = p.getBoundingClientRect();
        left = Math.max(left, pr.left);
        top = Math.max(top, pr.top);
        right = Math.min(right, pr.right);
        bottom = Math.min(bottom, pr.bottom);
      }
      if (right - left < 1 || bottom - top < 1) continue;
      r = new DOMRect(left, top, right - left, bottom - top);
      const label = (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 40);
      out.push({ x: r.x, y: r.y, width: r.width, height: r.height, label });
    }
    return out;
  });
}

/** Pairs of interactive elements that cover each other, nested ones left out. */
function overlapping(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const nodes = Array.from(
      document.querySelectorAll<HTMLElement>(
        "button, a[href], input, select, textarea, [role=button], [role=menuitem], [role=tab]",
      ),
    ).filter((el) => {
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === "hidden") return false;
      for (let p: HTMLElement | null = el; p; p = p.parentElement)
        if (getComputedStyle(p).opacity === "0") return false;
      return true;
    });
    const hits: string[] = [];
    const name = (el: HTMLElement) =>
      (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 30);
    for (let i = 0; i < nodes.length; i++) {
      for (let j = i + 1; j < nodes.length; j++) {
        const a = nodes[i],
          b = nodes[j];
        if (a.contains(b) || b.contains(a)) continue;
        const ra = a.getBoundingClientRect(),
          rb = b.getBoundingClientRect();
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const hgt = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w <= 1 || hgt <= 1) continue;
        // Only what the player can see: the top element at the shared area's centre is one of the two.
        const cx = Math.max(ra.left, rb.left) + w / 2,
          cy = Math.max(ra.top, rb.top) + hgt / 2;
        if (cx < 0 || cy < 0 || cx > innerWidth || cy > innerHeight) continue;
        const top = document.elementFromPoint(cx, cy);
        if (!top || (!a.contains(top) && !b.contains(top))) continue;
        hits.push(`${name(a)} / ${name(b)}`);
      }
    }
    return hits;
  });
}

/**
 * Texts cut sideways by a box that hides its overflow, with no ellipsis to
 * say so, and texts wrapped one word per line (three words or more).
 */
function textFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? "").trim();
      const el = node.parentElement;
      if (!text || !el || el.closest("[aria-hidden=true], script, style")) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || el.getClientRects().length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const lines = Array.from(range.getClientRects()).filter((r) => r.width > 0.5);
      if (lines.length === 0) continue;
      const words = text.split(/\s+/).length;
      const rows = new Set(lines.map((r) => Math.round(r.top))).size;
      if (words >= 3 && rows >= words) faults.push(`one word per line: ${text.slice(0, 40)}`);
      const right = Math.max(...lines.map((r) => r.right));
      let ellipsis = false;
      for (let p: HTMLElement | null = el; p && p !== document.body; p = p.parentElement) {
        const ps = getComputedStyle(p);
        if (ps.textOverflow === "ellipsis") ellipsis = true;
        if (ps.overflowX === "visible") continue;
        if (right > p.getBoundingClientRect().right + 1 && !ellipsis)
          faults.push(`cut without an ellipsis: ${text.slice(0, 40)}`);
        break;
      }
    }
    return faults;
  });
}

const SIZES = [
  { width: 720, height: 500 },
  { width: 1280, height: 800 },
];
const LAYOUT_SCENES = ["play", "chat-group", "chat-dm", "settings-startup", "settings-social", "settings-diagnostics"];
// Texts are read on every page and panel.
const TEXT_SCENES = SCENES.map((s) => s.name);

describe("layout at the smallest window and the usual one", () => {
  for (const size of SIZES) {
    it.each(LAYOUT_SCENES)(`%s at ${size.width}×${size.height}: inside the window, nothing covered`, async (name) => {
      const { page, context, errors } = await reach(name, size);
      const outside = (await interactiveBoxes(page)).filter(
        (b) => b.x < -0.5 || b.y < -0.5 || b.x + b.width > size.width + 0.5 || b.y + b.height > size.height + 0.5,
      );
      expect(outside.map((b) => b.label)).toEqual([]);
      expect(await overlapping(page)).toEqual([]);
      // The page itself never scrolls sideways.
      expect(await page.evaluate(() => document.scrollingElement!.scrollWidth <= innerWidth)).toBe(true);
      expect(errors).toEqual([]);
      await context.close();
    });

    it.each(TEXT_SCENES)(
      `%s at ${size.width}×${size.height}: no text cut without an ellipsis nor wrapped a word per line`,
      async (name) => {
        const { page, context } = await reach(name, size);
        expect(await textFaults(page)).toEqual([]);
        await context.close();
      },
    );

    it(`a group's members keep one line beside their avatar and their actions together at ${size.width}×${size.height}`, async () => {
      const LONG = "Brann_le_Forgeron_des_Cimes";
      const { page, context } = await reach("chat-group-members", size);
      // The handle's text sits on the band of the avatar that starts its row.
      const band = await page.getByRole("complementary", { name: "Membres" }).evaluate((panel, handle) => {
        const walker = document.createTreeWalker(panel, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (!(node.textContent ?? "").includes(handle)) continue;
          let row = node.parentElement!;
          while (row.parentElement !== panel) row = row.parentElement!;
          const range = document.createRange();
          range.selectNodeContents(node);
          const text = range.getBoundingClientRect();
          const avatar = row.firstElementChild!.getBoundingClientRect();
          return { middle: (text.top + text.bottom) / 2, top: avatar.top, bottom: avatar.bottom };
        }
        return null;
      }, LONG);
      expect(band!.middle).toBeGreaterThan(band!.top);
      expect(band!.middle).toBeLessThan(band!.bottom);
      await context.close();

      // In the manage dialog each member's buttons stay together on one line.
      const manage = await reach("manage-group", size);
      const split = await manage.page.getByRole("dialog").evaluate(
        (dialog, handles) => {
          const names: Array<{ handle: string; top: number }> = [];
          const walker = document.createTreeWalker(dialog, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const handle = handles.find((h) => (node!.textContent ?? "").trim().startsWith(h));
            if (!handle || names.some((n) => n.handle === handle)) continue;
            const range = document.createRange();
            range.selectNodeContents(node);
            names.push({ handle, top: range.getBoundingClientRect().top });
          }
          names.sort((a, b) => a.top - b.top);
          const tops = new Map<string, Set<number>>();
          for (const b of Array.from(dialog.querySelectorAll("button"))) {
            if (!/^(Promouvoir OP|Rétrograder|Titre|Nommer chef|Retirer|Quitter)$/.test((b.textContent ?? "").trim()))
              continue;
            const top = b.getBoundingClientRect().top;
            const owner = names.filter((n) => n.top <= top + 12).pop();
            if (!owner) continue;
            if (!tops.has(owner.handle)) tops.set(owner.handle, new Set());
            tops.get(owner.handle)!.add(Math.round(top));
          }
          return [...tops].filter(([, t]) => t.size > 1).map(([h]) => h);
        },
        ["Lysa", LONG, "cyra"],
      );
      expect(split).toEqual([]);
      await manage.context.close();
    });

    it(`a page header keeps its text readable and a row's buttons together at ${size.width}×${size.height}`, async () => {
      const { page, context } = await reach("game-settings", size);
      const subtitle = await page.getByText(/^Création, renommage et archivage/).boundingBox();
      expect(subtitle!.width).toBeGreaterThanOrEqual(280);
      const setDefault = await page.getByRole("button", { name: "Définir par défaut" }).boundingBox();
      const wardrobe = await page.getByRole("button", { name: "Apparence" }).last().boundingBox();
      expect(Math.abs(setDefault!.y - wardrobe!.y)).toBeLessThanOrEqual(1);
      await context.close();
    });

    it(`a group conversation keeps a readable thread and composer at ${size.width}×${size.height}`, async () => {
      const { page, context } = await reach("chat-group", size);
      const list = await page.locator("[data-thread-scroll]").boundingBox();
      const composer = await page.getByPlaceholder("Votre message…").boundingBox();
      expect(list!.width).toBeGreaterThanOrEqual(280);
      expect(composer!.width).toBeGreaterThanOrEqual(200);
      // The composer row (emoji, image, GIF, text, send) spans the thread's width.
      const row = await page
        .getByPlaceholder("Votre message…")
        .evaluate((el) => el.parentElement!.getBoundingClientRect().width);
      expect(row).toBeGreaterThanOrEqual(280);
      // Opening the emoji panel scrolls nothing sideways.
      await page.getByRole("button", { name: "Émoji", exact: true }).click();
      const panel = await page.getByRole("dialog", { name: "Émoji" }).boundingBox();
      expect(panel!.x + panel!.width).toBeLessThanOrEqual(size.width);
      expect(await page.evaluate(() => [...document.querySelectorAll("*")].every((el) => el.scrollLeft === 0))).toBe(
        true,
      );
      await context.close();
    });
  }
});

describe("by keyboard alone", () => {
  it("a friend row's options and join buttons do their own job; Escape closes the menu", async () => {
    const config = { ...RICH, backend: richBackend({ "POST /api/v1/social/join/u-2": { data: null } }) };
    const { page, context } = await openApp(h, config, { width: 1280, height: 800 });
    await openFriends(page);
    await page.getByRole("button", { name: "Options pour Hilde", exact: true }).focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "Options pour Hilde" });
    await menu.waitFor();
    expect(
      await calls(page, "api_request_raw").then((c) =>
        c.filter((x) => String(x.method) === "POST" && String(x.path).endsWith("/me/conversations")),
      ),
    ).toEqual([]);
    const box = await menu.boundingBox();
    expect(box!.y + box!.height).toBeLessThanOrEqual(800);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Rejoindre Brann_le_Forgeron_des_Cimes", exact: true }).focus();
    await page.keyboard.press("Enter");
    // The join request leaves for that friend; the chat did not open.
    await page.waitForFunction(() =>
      (window as any).__fake
        .callsOf("api_request_raw")
        .some((c: any) => String(c.args.path).endsWith("/social/join/u-2")),
    );
    expect(await page.getByRole("region", { name: "Conversations" }).count()).toBe(0);
    await context.close();
  });

  it("reaches a message's actions, opens them inside the thread, and Escape closes menus and the emoji panel", async () => {
    const { page, context } = await reach("chat-group", { width: 720, height: 500 });
    const thread = page.locator("[data-thread-scroll]");
    const last = thread.getByRole("button", { name: "Actions", exact: true }).last();
    await last.focus();
    expect(await last.evaluate((el) => getComputedStyle(el.parentElement!).opacity)).toBe("1");
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "Actions du message" });
    await holdsFocus(menu);
    const item = await menu.getByRole("menuitem", { name: "Bloquer l'utilisateur" }).boundingBox();
    const view = await thread.boundingBox();
    expect(item!.y).toBeGreaterThanOrEqual(view!.y);
    expect(item!.y + item!.height).toBeLessThanOrEqual(view!.y + view!.height);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await expect.poll(() => last.evaluate((el) => el === document.activeElement)).toBe(true);

    await page.getByRole("button", { name: "Options", exact: true }).focus();
    await page.keyboard.press("Enter");
    const options = page.getByRole("menu", { name: "Options de la conversation" });
    await holdsFocus(options);
    await page.keyboard.press("Escape");
    await options.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Émoji", exact: true }).focus();
    await page.keyboard.press("Enter");
    const panel = page.getByRole("dialog", { name: "Émoji" });
    await holdsFocus(panel);
    expect(await panel.getByRole("button", { name: "Gestes" }).count()).toBe(1);
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await context.close();
  });

  it("Tab never leaves the mandatory update notice", async () => {
    const { page, context } = await reach("mandatory-update", { width: 1280, height: 800 });
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=alertdialog]"))).toBe(true);
    }
    await page.keyboard.press("Enter");
    expect(await calls(page, "game_launch")).toEqual([]);
    await context.close();
  });

  it("a dialog keeps the focus and gives it back when closed", async () => {
    const { page, context } = await reach("settings-diagnostics", { width: 1280, height: 800 });
    const opener = page.getByRole("button", { name: "Nettoyer…" });
    await page.keyboard.press("Shift");
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await holdsFocus(dialog);
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(0);
    await expect.poll(() => opener.evaluate((el) => el === document.activeElement)).toBe(true);
    await context.close();
  });
});

describe("no surprise after an action", () => {
  it("a friend's join button waits for its request and sends it once", async () => {
    const config = { ...RICH, backend: richBackend({ "POST /api/v1/social/join/u-2": { data: null } }) };
    const { page, context } = await openApp(h, config, { width: 1280, height: 800 });
    await openFriends(page);
    // The join answer waits until the test lets it go.
    await page.evaluate(() => {
      const fake = (window as any).__fake;
      const answer = fake.handlers.api_request_raw;
      fake.handlers.api_request_raw = (a: any) =>
        String(a.path).includes("/social/join/")
          ? new Promise((resolve) => ((window as any).__letJoinGo = () => resolve(answer(a))))
          : answer(a);
    });
    const join = page.getByRole("button", { name: "Rejoindre Brann_le_Forgeron_des_Cimes", exact: true });
    await join.click();
    await page.waitForFunction(() => typeof (window as any).__letJoinGo === "function");
    expect(await join.isDisabled()).toBe(true);
    await join.click({ force: true });
    await join.focus();
    await page.keyboard.press("Enter");
    const joins = async () =>
      (await calls(page, "api_request_raw")).filter((c) => String(c.path).includes("/social/join/")).length;
    expect(await joins()).toBe(1);
    await page.evaluate(() => (window as any).__letJoinGo());
    await page.waitForFunction(
      () =>
        !(document.querySelector('[aria-label="Rejoindre Brann_le_Forgeron_des_Cimes"]') as HTMLButtonElement | null)
          ?.disabled,
    );
    expect(await joins()).toBe(1);
    await context.close();
  });

  it("a video link holds a placeholder of the player's size until the player draws", async () => {
    const { page, context } = await reach("chat-group", { width: 1280, height: 800 });
    const box = page.locator("[data-video]");
    await box.scrollIntoViewIfNeeded();
    const frame = await box.locator("iframe").boundingBox();
    const outer = await box.boundingBox();
    expect(outer!.height).toBeGreaterThan(100);
    expect(Math.abs(frame!.height - outer!.height)).toBeLessThanOrEqual(2);
    expect(await box.getByText("Vidéo YouTube").isVisible()).toBe(true);
    // The player is drawn over it: an empty or failed page lets it show.
    expect(await box.locator("iframe").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgba(0, 0, 0, 0)");
    await context.close();
  });

  it("the clean-up list names each log's game, the largest first, and keeps numbers on their unit's line", async () => {
    const { page, context } = await reach("logs-cleanup", { width: 1280, height: 800 });
    const dialog = page.getByRole("dialog");
    const rows = await dialog.getByRole("listitem").allInnerTexts();
    expect(rows).toEqual([
      "Vellmoor · stable/jvm-output.log 842\u00a0Mo · 9 j",
      "launcher.log.2026-02-01 2\u00a0Mo · 29 j",
    ]);
    expect(await dialog.getByRole("heading").first().innerText()).toContain("(844\u00a0Mo)");
    await context.close();
  });

  it("the update offer on the sign-in window keeps its notes readable and its buttons in sight", async () => {
    const config = {
      session: null,
      updaterCheck: {
        available: true,
        version: "0.2.0",
        notes:
          "## Nouveautés\n- Chat plus rapide\n- Thème clair plus lisible\n- Les dialogues gardent le focus\n- Corrections diverses",
      },
    };
    const { page, context } = await openApp(h, config, { width: 720, height: 343 });
    const dialog = page.getByRole("dialog");
    await dialog.getByText("NOUVELLE VERSION DISPONIBLE").waitFor();
    const notes = dialog.getByText("Chat plus rapide");
    expect(await notes.evaluate((el) => el.parentElement!.getBoundingClientRect().height)).toBeGreaterThanOrEqual(60);
    const install = await dialog.getByRole("button", { name: /Télécharger et installer/ }).boundingBox();
    expect(install!.y + install!.height).toBeLessThanOrEqual(343);
    await context.close();
  });
});

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Every rule of WCAG 2.0, 2.1 and 2.2 at levels A and AA.
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
const AXE_FAILING = ["critical", "serious", "moderate"];
const AXE_KNOWN = new Set<string>([]);

// The play page's own states, the install and launch in progress among them.
const AXE_PLAY_STATES = ["installing", "retrying", "launching", "launch-slow", "crashed"];

async function axeFindings(page: Page): Promise<string[]> {
  await page.addScriptTag({ content: axeSource });
  return page.evaluate(
    async ([tags, failing, known]) => {
      const axe = (window as any).axe;
      const r = await axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
      return r.violations
        .filter((v: any) => failing.includes(v.impact) && !known.includes(v.id))
        .map(
          (v: any) =>
            `${v.id} (${v.impact}): ${v.nodes
              .map((n: any) => `${n.target.join(" ")} ${(n.any[0]?.message ?? "").slice(0, 90)}`)
              .slice(0, 6)
              .join(" | ")}`,
        );
    },
    [AXE_TAGS, AXE_FAILING, [...AXE_KNOWN]] as const,
  );
}

describe("accessibility pass", () => {
  const names = SCENES.map((s) => s.name);
  for (const theme of ["light", "dark"] as const) {
    it.each(AXE_PLAY_STATES)(
      `play page %s (${theme}): no critical, serious or moderate finding of WCAG A and AA`,
      async (name) => {
        const state = PLAY_STATES.find((s) => s.name === name)!;
        const { page, context } = await openApp(h, state.config, {
          width: 1280,
          height: 800,
          theme,
          clock: state.clock,
        });
        await state.reach(page);
        // A paused page clock would hold the checker's own timers.
        if (state.clock) await page.clock.resume();
        expect(await axeFindings(page)).toEqual([]);
        await context.close();
      },
    );

    it.each(names)(`%s (${theme}): no critical, serious or moderate finding of WCAG A and AA`, async (name) => {
      const { page, context } = await reach(name, { width: 1280, height: 800, theme });
      expect(await axeFindings(page)).toEqual([]);
      await context.close();
    });
  }

  it.each(names)("%s: every button drawn as an icon alone has a label of its own", async (name) => {
    const { page, context } = await reach(name, { width: 1280, height: 800 });
    const unnamed = await page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLElement>("button, [role=button], a[href]"))
        .filter((el) => el.getClientRects().length > 0 && (el.innerText ?? "").replace(/\s+/g, "") === "")
        .filter((el) => !(el.getAttribute("aria-label") ?? "").trim() && !el.getAttribute("aria-labelledby"))
        .map((el) => el.outerHTML.slice(0, 120)),
    );
    expect(unnamed).toEqual([]);
    await context.close();
  });
});
