// Screenshots of every page at the smallest window, the usual one and a large
// one, dark and light, saved under test-results/pages for review. Only runs
// when UX_SHOTS is set: it is for looking at, the layout flows assert.
import { afterAll, beforeAll, describe, it } from "vitest";
import { openApp, shot, startHarness, type Harness } from "./harness";
import { RICH, routeImages, SCENES } from "./scenes";

const SIZES = [
  { width: 720, height: 500 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];

let h: Harness;
beforeAll(async () => {
  if (process.env.UX_SHOTS) h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

// UX_SHOTS=720 (or another of the widths) keeps only that size; any other
// value (UX_SHOTS=1) takes them all.
const sizes = () => {
  const one = SIZES.filter((s) => String(s.width) === process.env.UX_SHOTS);
  return one.length > 0 ? one : SIZES;
};
const only = process.env.UX_SCENES ? process.env.UX_SCENES.split(",") : null;

describe.runIf(!!process.env.UX_SHOTS)("page screenshots", () => {
  it.each(SCENES.filter((s) => !only || only.includes(s.name)).map((s) => [s.name, s] as const))(
    "%s",
    async (_name, scene) => {
      for (const theme of ["dark", "light"] as const) {
        for (const size of sizes()) {
          const { page, context } = await openApp(h, scene.config ?? RICH, { theme, ...size });
          await routeImages(context);
          await scene.reach(page);
          await page.waitForTimeout(250);
          await shot(page, `pages/${scene.name}-${theme}-${size.width}x${size.height}`);
          await context.close();
        }
      }
    },
    120_000,
  );
});
