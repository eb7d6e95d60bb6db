/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell embeds every file of dist and hashes the scripts for its
// content-security policy, so the build stays a handful of files with no
// inline script.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 8192,
    cssCodeSplit: false,
    // One script bundle on purpose (see above): its size is no warning.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: { manualChunks: undefined },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
