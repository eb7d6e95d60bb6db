// With the desktop's text at 200 % the engine zooms the page twice, and the
// smallest window (720×500 CSS px, 1440×1000 pixels) is held to a 1280-pixel
// screen: the page gets 640×500 CSS px. The real window's road walks what the
// demo backend can show at that scale; here every scene is walked at the
// same CSS size, those the demo cannot show (a ban, a mandatory update, the
// move confirmation) with them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { backend, openApp, SESSION, shot, startHarness, type Harness } from "./harness";
import { RICH, routeImages, SCENES, type Scene } from "./scenes";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const WIDTH = 640;
const HEIGHT = 500;

/**
 * The controls and headings of the open dialog (else of the page) that,
 * scrolled to as a player would, still lie outside the window or a box that
 * clips them; buttons that cut their text without an ellipsis; empty fields
 * that cut their placeholder.
 */
function unreachable(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const layers = document.querySelectorAll("[role=dialog], [role=alertdialog]");
    const root = layers.length > 0 ? layers[layers.length - 1] : document.body;
    const clip = (el: Element) => {
      let [l, t, r, b] = [0, 0, innerWidth, innerHeight];
      let pos = getComputedStyle(el).position;
      for (let p = el.parentElement; p && pos !== "fixed"; p = p.parentElement) {
        const s = getComputedStyle(p);
        // An absolutely placed element escapes the boxes below its containing block.
        if (pos === "absolute" && s.position === "static" && s.transform === "none") continue;
        if (s.overflowX !== "visible" || s.overflowY !== "visible") {
          const q = p.getBoundingClientRect();
          [l, t, r, b] = [Math.max(l, q.left), Math.max(t, q.top), Math.min(r, q.right), Math.min(b, q.bottom)];
        }
        pos = s.position;
      }
      return [l, t, r, b];
    };
    const name = (el: Element) =>
      (el.getAttribute("aria-label") || (el as HTMLElement).innerText || el.getAttribute("placeholder") || el.tagName)
        .trim()
        .replace(/\s+/g, " ")
        .slice(0, 40);
    const out: string[] = [];
    const all = root.querySelectorAll<HTMLElement>(
      "button, a[href], input, select, textarea, [role=slider], [role=tab], [role=menuitem], [role=menuitemradio], " +
        '[tabindex="0"], summary, h1, h2, h3',
    );
    for (const el of Array.from(all)) {
      if (el.closest("[inert]") && !root.closest("[inert]")) continue;
      if (getComputedStyle(el).visibility === "hidden" || el.getClientRects().length === 0) continue;
      el.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "instant" });
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) continue;
      const c = clip(el);
      if (r.left < c[0] - 1 || r.top < c[1] - 1 || r.right > c[2] + 1 || r.bottom > c[3] + 1) {
        out.push(`${name(el)} at ${[r.left, r.top, r.right, r.bottom].map(Math.round)} in ${c.map(Math.round)}`);
      } else if (
        el.tagName === "BUTTON" &&
        getComputedStyle(el).overflowX !== "visible" &&
        el.scrollWidth > el.clientWidth + 1 &&
        ![el, ...Array.from(el.querySelectorAll("*"))].some((e) => getComputedStyle(e).textOverflow === "ellipsis")
      ) {
        out.push(`${name(el)} cut to ${el.clientWidth} of ${el.scrollWidth} px`);
      } else if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
        if (!el.placeholder || el.value) continue;
        const s = getComputedStyle(el);
        const g = document.createElement("canvas").getContext("2d")!;
        g.font = s.font;
        const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        const need = g.measureText(el.placeholder).width;
        if (need > room + 1)
          out.push(`${name(el)} shows ${Math.round(room)} of ${Math.round(need)} px of its placeholder`);
      }
    }
    return [...new Set(out)];
  });
}

/**
 * The boxes of the open dialog that scroll inside another box of it that
 * scrolls too: two scroll bars side by side, and a wheel over the inner one
 * that stops at its end while the rest of the dialog is still out of sight.
 */
function nestedScrollers(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const layers = document.querySelectorAll("[role=dialog], [role=alertdialog]");
    if (layers.length === 0) return [];
    const dialog = layers[layers.length - 1];
    const scrolls = (el: Element) =>
      ["auto", "scroll"].includes(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1;
    const out: string[] = [];
    for (const el of Array.from(dialog.querySelectorAll("*"))) {
      if (!scrolls(el)) continue;
      for (let p = el.parentElement; p && dialog.contains(p); p = p.parentElement) {
        if (scrolls(p)) {
          out.push(
            `${el.tagName.toLowerCase()} (${el.clientHeight} of ${el.scrollHeight} px) in ${p.tagName.toLowerCase()}`,
          );
          break;
        }
      }
    }
    return out;
  });
}

/**
 * An open dialog's body that scrolls takes focus, so the keys can scroll
 * it: its focus ring, as drawn by keyboard focus, must lie inside the
 * dialog rather than across its border. The overflow, in px, on each side
 * (left, top, right, bottom); null without such a body.
 */
async function bodyRingOverflow(page: Page): Promise<number[] | null> {
  const body = page.locator(
    "[role=dialog] [role=region][tabindex='0'], [role=alertdialog] [role=region][tabindex='0']",
  );
  if ((await body.count()) === 0) return null;
  await page.keyboard.press("Shift");
  await body.last().focus();
  return body.last().evaluate((el) => {
    const s = getComputedStyle(el);
    const grow = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);
    const r = el.getBoundingClientRect();
    const d = el.closest("[role=dialog], [role=alertdialog]")!.getBoundingClientRect();
    return [d.left - (r.left - grow), d.top - (r.top - grow), r.right + grow - d.right, r.bottom + grow - d.bottom].map(
      (v) => Math.max(0, Math.round(v)),
    );
  });
}

const MOVE: Scene = {
  name: "move-confirmation",
  config: {
    session: SESSION,
    backend: backend(),
    contentRoot: {
      picked: "/mnt/disque/jeux",
      preflight: {
        from: "/home/joueur/.local/share/app.tolvan.launcher",
        to: "/mnt/disque/jeux",
        is_resume: false,
        files_total: 4993,
        bytes_remaining: 1_070_000_000,
        bytes_available: 50_000_000_000,
        bytes_needed: 1_606_870_912,
        blocked_reason: null,
      },
    },
  },
  reach: async (page) => {
    await page.getByRole("button", { name: "Paramètres", exact: true }).click();
    await page.getByRole("navigation", { name: "Paramètres" }).getByRole("button", { name: "Diagnostics" }).click();
    await page.getByRole("button", { name: "Déplacer…" }).click();
    await page.getByRole("dialog", { name: "Déplacer le dossier des jeux" }).waitFor();
  },
};

// A clean-up that finds a month of launcher logs: the list is longer than
// the dialog.
const OLD_LOGS = Array.from({ length: 30 }, (_, i) => ({
  label: `launcher.log.2026-01-${String(i + 1).padStart(2, "0")}`,
  path: `logs/launcher.log.2026-01-${String(i + 1).padStart(2, "0")}`,
  bytes: 2_000_000,
  age_days: 60 - i,
}));
const LONG_CLEANUP: Scene = {
  name: "logs-cleanup-long",
  config: {
    ...RICH,
    cleanup: {
      scan: { entries: OLD_LOGS, total_bytes: 60_000_000, freed_bytes: 0, skipped_locked: 0, skipped_other: 0 },
      run: { entries: [], total_bytes: 0, freed_bytes: 60_000_000, skipped_locked: 0, skipped_other: 0 },
    },
  },
  reach: async (page) => {
    await page.getByRole("button", { name: "Paramètres", exact: true }).click();
    await page.getByRole("navigation", { name: "Paramètres" }).getByRole("button", { name: "Diagnostics" }).click();
    await page.getByRole("button", { name: "Nettoyer…" }).click();
    await page.getByRole("dialog").getByText("launcher.log.2026-01-30").waitFor();
  },
};

// The diagnostics while the recorded games folder is on a disk that is gone:
// its row names the folder, a long path.
const DIAGNOSTICS_FOLDER_MISSING: Scene = {
  name: "diagnostics-games-folder-missing",
  config: SCENES.find((s) => s.name === "games-folder-missing")!.config,
  reach: async (page) => {
    await page.getByRole("button", { name: "Paramètres", exact: true }).click();
    await page.getByRole("navigation", { name: "Paramètres" }).getByRole("button", { name: "Diagnostics" }).click();
    await page.getByTestId("games-folder-unavailable").waitFor();
  },
};

/** The boxes that scroll sideways: a line too long for its column, which the player must scroll to read. */
function sideways(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("*"))
      .filter(
        (el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1,
      )
      .map((el) => `${el.tagName.toLowerCase()} (${el.clientWidth} of ${el.scrollWidth} px)`),
  );
}

describe(`every scene at 200 % text (${WIDTH}×${HEIGHT} CSS px)`, () => {
  it.each([...SCENES, MOVE, LONG_CLEANUP, DIAGNOSTICS_FOLDER_MISSING].map((s) => [s.name, s] as const))(
    "%s fits or scrolls",
    async (name, scene) => {
      const { page, context, errors } = await openApp(h, scene.config ?? RICH, { width: WIDTH, height: HEIGHT });
      await routeImages(context);
      await scene.reach(page);
      await page.waitForTimeout(200);
      await shot(page, `text-200-${name}`);
      expect(await unreachable(page)).toEqual([]);
      expect(await nestedScrollers(page)).toEqual([]);
      expect(await sideways(page)).toEqual([]);
      const ring = await bodyRingOverflow(page);
      if (ring) expect(ring).toEqual([0, 0, 0, 0]);
      // The page itself never scrolls sideways.
      expect(await page.evaluate(() => document.scrollingElement!.scrollWidth <= innerWidth)).toBe(true);
      expect(errors).toEqual([]);
      await context.close();
    },
  );
});
