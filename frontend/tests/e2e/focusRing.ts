// The focus ring as the player sees it: the control and its surroundings
// drawn unfocused and then focused by keyboard, compared pixel by pixel.
import type { Locator, Page } from "playwright-core";

export interface Ring {
  /** Pixels whose colour changed at 3:1 or more between the two drawings. */
  changed: number;
  /** The control's outline length in pixels: a ring all around changes at least that many. */
  perimeter: number;
}

/** WCAG relative luminance of 8-bit sRGB. */
export function luminance(r: number, g: number, b: number): number {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a: number[], b: number[]): number {
  const x = luminance(a[0], a[1], a[2]);
  const y = luminance(b[0], b[1], b[2]);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

/** The RGBA pixels of a PNG, decoded by the page itself. */
function decode(page: Page, png: Buffer): Promise<number[]> {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d")!;
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(0, 0, c.width, c.height).data);
  }, png.toString("base64"));
}

/**
 * Draws `control` without focus, then with keyboard focus (a key pressed
 * first, so the browser treats the focus as the keyboard's), and counts the
 * pixels of the control and a margin of 6 px that changed at 3:1. With
 * `keepFocus` the control already has focus (a menu item): the unfocused
 * drawing is taken once the down arrow has moved focus to the next item.
 */
export async function ringPixels(page: Page, control: Locator, opts: { keepFocus?: boolean } = {}): Promise<Ring> {
  await control.scrollIntoViewIfNeeded();
  const box = (await control.boundingBox())!;
  const view = page.viewportSize()!;
  const x = Math.max(0, Math.floor(box.x - 6));
  const y = Math.max(0, Math.floor(box.y - 6));
  const clip = {
    x,
    y,
    width: Math.min(view.width, Math.ceil(box.x + box.width + 6)) - x,
    height: Math.min(view.height, Math.ceil(box.y + box.height + 6)) - y,
  };
  const still = { clip, animations: "disabled" as const, caret: "hide" as const };
  let unfocused: Buffer;
  let focusedShot: Buffer;
  if (opts.keepFocus) {
    focusedShot = await page.screenshot(still);
    // The next item takes the highlight: this one is drawn as the others are.
    await page.keyboard.press("ArrowDown");
    await control.page().waitForFunction((el) => el !== document.activeElement, await control.elementHandle());
    unfocused = await page.screenshot(still);
  } else {
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur?.());
    unfocused = await page.screenshot(still);
    await page.keyboard.press("Shift");
    await control.focus();
    focusedShot = await page.screenshot(still);
  }
  const [a, b] = [await decode(page, unfocused), await decode(page, focusedShot)];
  let changed = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i += 4) {
    if (contrast([a[i], a[i + 1], a[i + 2]], [b[i], b[i + 1], b[i + 2]]) >= 3) changed++;
  }
  return { changed, perimeter: Math.round(2 * (box.width + box.height)) };
}
