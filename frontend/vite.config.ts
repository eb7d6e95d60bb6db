/// <reference types="vitest" />
import { defineConfig, type Plugin, type ViteDevServer } from "vite";
import react from "@vitejs/plugin-react";

// `npm run dev` is a preview in an ordinary browser, which has no shell: the
// page gets the tests' fake bridge, with the rich fake backend of the browser
// flows, before the app's scripts run. The build never includes it.
function previewBridge(): Plugin {
  let server: ViteDevServer | null = null;
  return {
    name: "tolvan-preview-bridge",
    apply: "serve",
    configureServer(s) {
      server = s;
    },
    async transformIndexHtml() {
      if (!server) return [];
      const { RICH } = await server.ssrLoadModule("/tests/e2e/scenes.ts");
      const children = `import { installFakeBridge } from "/tests/fake-bridge.ts";\ninstallFakeBridge(${JSON.stringify(RICH).replaceAll("<", "\\u003c")});`;
      return [{ tag: "script", attrs: { type: "module" }, children, injectTo: "head-prepend" }];
    },
  };
}

// The shell embeds every file of dist and hashes the scripts for its
// content-security policy, so the build stays a handful of files with no
// inline script.
export default defineConfig({
  plugins: [react(), previewBridge()],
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
