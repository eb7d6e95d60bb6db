// Where focus goes and what assistive technology is told, at the smallest
// window: bodies that scroll take focus, the members drawer leaves the
// composer free and closes with Escape, dialogs carry names of their own.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp, startHarness, type Harness } from "./harness";
import { RICH, routeImages, SCENES } from "./scenes";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function reach(name: string, width = 720, height = 500) {
  const s = SCENES.find((x) => x.name === name);
  if (!s) throw new Error(name);
  const opened = await openApp(h, s.config ?? RICH, { width, height });
  await routeImages(opened.context);
  await s.reach(opened.page);
  return opened;
}

describe("focus at 720×500", () => {
  it("the ban notice's body, taller than the window, takes focus and scrolls by keyboard", async () => {
    const { page, context } = await reach("ban-notice", 720, 400);
    const dialog = page.getByRole("dialog", { name: "Ton compte Tolvan est suspendu" });
    const body = dialog.locator("[role=region]");
    await expect.poll(() => body.count()).toBe(1);
    const scrolls = await body.evaluate((el) => el.scrollHeight > el.clientHeight + 1);
    expect(scrolls).toBe(true);
    await body.focus();
    await page.keyboard.press("PageDown");
    await expect.poll(() => body.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await context.close();
  });

  it("the members drawer leaves the composer free and Escape closes it, focus on its button", async () => {
    const { page, context } = await reach("chat-group-members");
    const drawer = page.getByRole("complementary", { name: "Membres" });
    const composer = page.getByRole("textbox", { name: /message/i }).first();
    const [d, c] = [await drawer.boundingBox(), await composer.boundingBox()];
    expect(d && c).toBeTruthy();
    // The drawer ends above the composer.
    expect(d!.y + d!.height).toBeLessThanOrEqual(c!.y + 0.5);
    await drawer.locator("button").first().focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => drawer.count()).toBe(0);
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label")))
      .toBe("Afficher les membres");
    await context.close();
  });
});
