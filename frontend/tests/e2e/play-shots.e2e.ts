// Screenshots of every play-page state, dark and light, in the smallest
// window and the usual one, saved under test-results/play for review.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp, shot, startHarness, type Harness } from "./harness";
import { PLAY_STATES } from "./play-states";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const SIZES = [
  { width: 720, height: 500 },
  { width: 1280, height: 800 },
];

describe("play page states", () => {
  it.each(PLAY_STATES.map((s) => [s.name, s] as const))("%s", async (_name, state) => {
    for (const theme of ["dark", "light"] as const) {
      for (const size of SIZES) {
        const { page, context, errors } = await openApp(h, state.config, { theme, clock: state.clock, ...size });
        await state.reach(page);
        // Under the page clock, let the placement's frames run.
        if (state.clock) await page.clock.runFor(100);
        await shot(page, `play/${state.name}-${theme}-${size.width}x${size.height}`);
        expect(errors).toEqual([]);
        await context.close();
      }
    }
  });
});
