import { defineConfig } from "vitest/config";

// Browser flows: one headless Chromium per file, driven against the built app.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    poolOptions: { forks: { maxForks: 4, minForks: 1 } },
    pool: "forks",
  },
});
