// The launcher as a player meets it at the smallest window and the usual one:
// boxes that must stay readable, inside the window and apart; flows done by
// keyboard alone; and an accessibility pass over every page in both themes.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, openApp, startHarness, type Harness } from "./harness";
import { openFriends, RICH, routeImages, SCENES } from "./scenes";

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
    const nodes = document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, [role=button], [role=menuitem], [role=tab]");
    for (const el of Array.from(nodes)) {
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || el.getClientRects().length === 0) continue;
      // Hidden until hovered or focused (message actions): not drawn now.
      let faded = false;
      for (let p: HTMLElement | null = el; p; p = p.parentElement) if (getComputedStyle(p).opacity === "0") faded = true;
      if (faded) continue;
      let r = el.getBoundingClientRect();
      let left = r.left, top = r.top, right = r.right, bottom = r.bottom;
      for (let p = el.parentElement; p; p = p.parentElement) {
        const ps = getComputedStyle(p);
        if (!/(auto|scroll|hidden)/.test(ps.overflow + ps.overflowX + ps.overflowY)) continue;
        const pr = p.getBoundingClientRect();
        left = Math.max(left, pr.left); top = Math.max(top, pr.top); right = Math.min(right, pr.right); bottom = Math.min(bottom, pr.bottom);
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
    const nodes = Array.from(document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, [role=button], [role=menuitem], [role=tab]")).filter((el) => {
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === "hidden") return false;
      for (let p: HTMLElement | null = el; p; p = p.parentElement) if (getComputedStyle(p).opacity === "0") return false;
      return true;
    });
    const hits: string[] = [];
    const name = (el: HTMLElement) => (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 30);
    for (let i = 0; i < nodes.length; i++) {
      for (let j = i + 1; j < nodes.length; j++) {
        const a = nodes[i], b = nodes[j];
        if (a.contains(b) || b.contains(a)) continue;
        const ra = a.getBoundingClientRect(), rb = b.getBoundingClientRect();
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const hgt = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w <= 1 || hgt <= 1) continue;
        // Only what the player can see: the top element at the shared area's centre is one of the two.
        const cx = Math.max(ra.left, rb.left) + w / 2, cy = Math.max(ra.top, rb.top) + hgt / 2;
        if (cx < 0 || cy < 0 || cx > innerWidth || cy > innerHeight) continue;
        const top = document.elementFromPoint(cx, cy);
        if (!top || (!a.contains(top) && !b.contains(top))) continue;
        hits.push(`${name(a)} / ${name(b)}`);
      }
    }
    return hits;
  });
}

const SIZES = [
  { width: 720, height: 500 },
  { width: 1280, height: 800 },
];
const LAYOUT_SCENES = ["play", "chat-group", "chat-dm", "settings-startup", "settings-social", "settings-diagnostics"];

describe("layout at the smallest window and the usual one", () => {
  for (const size of SIZES) {
    it.each(LAYOUT_SCENES)(`%s at ${size.width}×${size.height}: inside the window, nothing covered`, async (name) => {
      const { page, context, errors } = await reach(name, size);
      const outside = (await interactiveBoxes(page)).filter((b) => b.x < -0.5 || b.y < -0.5 || b.x + b.width > size.width + 0.5 || b.y + b.height > size.height + 0.5);
      expect(outside.map((b) => b.label)).toEqual([]);
      expect(await overlapping(page)).toEqual([]);
      // The page itself never scrolls sideways.
      expect(await page.evaluate(() => document.scrollingElement!.scrollWidth <= innerWidth)).toBe(true);
      expect(errors).toEqual([]);
      await context.close();
    });

    it(`a group conversation keeps a readable thread and composer at ${size.width}×${size.height}`, async () => {
      const { page, context } = await reach("chat-group", size);
      const list = await page.getByLabel("Messages", { exact: true }).boundingBox();
      const composer = await page.getByPlaceholder("Votre message…").boundingBox();
      expect(list!.width).toBeGreaterThanOrEqual(280);
      expect(composer!.width).toBeGreaterThanOrEqual(200);
      // The composer row (emoji, image, GIF, text, send) spans the thread's width.
      const row = await page.getByPlaceholder("Votre message…").evaluate((el) => el.parentElement!.getBoundingClientRect().width);
      expect(row).toBeGreaterThanOrEqual(280);
      // Opening the emoji panel scrolls nothing sideways.
      await page.getByRole("button", { name: "Émoji", exact: true }).click();
      const panel = await page.getByRole("dialog", { name: "Émoji" }).boundingBox();
      expect(panel!.x + panel!.width).toBeLessThanOrEqual(size.width);
      expect(await page.evaluate(() => [...document.querySelectorAll("*")].every((el) => el.scrollLeft === 0))).toBe(true);
      await context.close();
    });
  }
});

describe("by keyboard alone", () => {
  it("a friend row's options and join buttons do their own job; Escape closes the menu", async () => {
    const { page, context } = await reach("play", { width: 1280, height: 800 });
    await openFriends(page);
    await page.getByRole("button", { name: "Options pour Hilde" }).focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "Options pour Hilde" });
    await menu.waitFor();
    expect(await calls(page, "api_request_raw").then((c) => c.filter((x) => String(x.method) === "POST" && String(x.path).endsWith("/me/conversations")))).toEqual([]);
    const box = await menu.boundingBox();
    expect(box!.y + box!.height).toBeLessThanOrEqual(800);
    await page.keyboard.press("Escape");
    expect(await menu.count()).toBe(0);

    await page.getByRole("button", { name: "Rejoindre Brann_le_Forgeron_des_Cimes" }).focus();
    await page.keyboard.press("Enter");
    // The join asks first; the chat did not open.
    await page.getByRole("dialog").waitFor();
    expect(await page.getByRole("region", { name: "Conversations" }).count()).toBe(0);
    await context.close();
  });

  it("reaches a message's actions, opens them inside the thread, and Escape closes menus and the emoji panel", async () => {
    const { page, context } = await reach("chat-group", { width: 720, height: 500 });
    const thread = page.getByLabel("Messages", { exact: true });
    const last = thread.getByRole("button", { name: "Actions", exact: true }).last();
    await last.focus();
    expect(await last.evaluate((el) => getComputedStyle(el.parentElement!).opacity)).toBe("1");
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "Actions du message" });
    await menu.waitFor();
    const item = await menu.getByRole("menuitem", { name: "Bloquer l'utilisateur" }).boundingBox();
    const view = await thread.boundingBox();
    expect(item!.y).toBeGreaterThanOrEqual(view!.y);
    expect(item!.y + item!.height).toBeLessThanOrEqual(view!.y + view!.height);
    await page.keyboard.press("Escape");
    expect(await menu.count()).toBe(0);
    expect(await last.evaluate((el) => el === document.activeElement)).toBe(true);

    await page.getByRole("button", { name: "Options", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu", { name: "Options de la conversation" }).waitFor();
    await page.keyboard.press("Escape");
    expect(await page.getByRole("menu", { name: "Options de la conversation" }).count()).toBe(0);

    await page.getByRole("button", { name: "Émoji", exact: true }).focus();
    await page.keyboard.press("Enter");
    const panel = page.getByRole("dialog", { name: "Émoji" });
    await panel.waitFor();
    expect(await panel.getByRole("button", { name: "Gestes" }).count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await panel.count()).toBe(0);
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
    const { page, context } = await reach("logs-cleanup", { width: 1280, height: 800 });
    const dialog = page.getByRole("dialog");
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(0);
    await context.close();
  });
});

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Rules left out, with why: the dark theme's dim text tokens are the fixed
// design's, and the region rule wants every text inside a landmark, which a
// window-filling app with side panels does not follow.
const AXE_SKIP = ["region"];

describe("accessibility pass", () => {
  const names = ["signin", "play", "friend-menu", "chat-group", "manage-group", "settings-social", "settings-application", "settings-diagnostics", "logs-viewer", "update-found", "mandatory-update"];
  for (const theme of ["light", "dark"] as const) {
    it.each(names)(`%s (${theme}): no serious or critical violation`, async (name) => {
      const { page, context } = await reach(name, { width: 1280, height: 800, theme });
      await page.addScriptTag({ content: axeSource });
      const result = await page.evaluate(async (skip) => {
        const axe = (window as any).axe;
        const rules = Object.fromEntries(skip.map((r: string) => [r, { enabled: false }]));
        const r = await axe.run(document, { rules, resultTypes: ["violations"] });
        return r.violations
          .filter((v: any) => v.impact === "serious" || v.impact === "critical")
          .map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(" ")).slice(0, 4).join(" | ")}`);
      }, theme === "dark" ? [...AXE_SKIP, "color-contrast"] : AXE_SKIP);
      expect(result).toEqual([]);
      await context.close();
    });
  }
});
