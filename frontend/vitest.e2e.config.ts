import { defineConfig } from "vitest/config";

// Browser flows: one headless Chromium per file, driven against the built app.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A poll waits for its condition; the bound only ends a flow that never
    // gets there. Vitest's 1 s default failed a pixel check on a loaded machine.
    expect: { poll: { timeout: 15_000 } },
    fileParallelism: true,
    poolOptions: { forks: { maxForks: 4, minForks: 1 } },
    pool: "forks",
  },
});
