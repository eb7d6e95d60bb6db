// Serves the built app on 127.0.0.1 and drives Debian's Chromium against it,
// with the fake bridge injected before the app's scripts.
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import type { AddressInfo } from "node:net";
import { fileURLToPath } from "node:url";
import { expect } from "vitest";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import { installFakeBridge, type FakeConfig } from "../fake-bridge";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
const dist = join(root, "dist");
export const shotsDir = join(root, "test-results");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export async function startServer(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(dist, "index.html"))) throw new Error("dist/index.html missing: run npm run build first");
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent((req.url ?? "/").split("?")[0]);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || path.endsWith("/")) file = join(dist, "index.html");
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(() => r())) };
}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// What a desktop session hands its programs. The test browser takes none of
// it: with the session's bus it started the desktop's notification service.
const SESSION_VARIABLES = new Set([
  "DISPLAY",
  "WAYLAND_DISPLAY",
  "DBUS_SESSION_BUS_ADDRESS",
  "XDG_CURRENT_DESKTOP",
  "XDG_SESSION_TYPE",
  "XDG_SESSION_DESKTOP",
  "DESKTOP_SESSION",
  "GNOME_KEYRING_CONTROL",
  "SSH_AUTH_SOCK",
  "XAUTHORITY",
  "BROWSER",
]);

/** The browser's environment: the runner's, less the session, with a home of its own under `profile`. */
function browserEnvironment(profile: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (value !== undefined && !SESSION_VARIABLES.has(name)) env[name] = value;
  }
  const home = join(profile, "home");
  const run = join(profile, "run");
  mkdirSync(home, { recursive: true });
  mkdirSync(run, { recursive: true, mode: 0o700 });
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_RUNTIME_DIR: run,
    // An address that leads nowhere: with none, the bus library would go
    // looking for a session bus to start.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(run, "no-bus")}`,
  });
  return env;
}

export interface Harness {
  browser: Browser;
  server: { url: string; close: () => Promise<void> };
  profile: string;
  close: () => Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server = await startServer();
  // launch() gives the browser a fresh temporary profile of its own; the
  // folder below holds its home, downloads and crash dumps.
  const profile = mkdtempSync(join(tmpdir(), "tolvan-chromium-"));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    env: browserEnvironment(profile),
    downloadsPath: profile,
  });
  return {
    browser,
    server,
    profile,
    close: async () => {
      await browser.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface OpenOptions {
  theme?: "dark" | "light";
  clock?: boolean;
  width?: number;
  height?: number;
  /** Runs in the page after the fake bridge is installed and before the app's scripts, given `initArg`. */
  init?: (arg: any) => void;
  initArg?: unknown;
}

export async function openApp(
  h: Harness,
  config: FakeConfig,
  opts: OpenOptions = {},
): Promise<{ page: Page; context: BrowserContext; errors: string[] }> {
  const context = await h.browser.newContext({
    viewport: { width: opts.width ?? 1280, height: opts.height ?? 800 },
    locale: "fr-FR",
    timezoneId: "Europe/Paris",
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const settings = { ...(config.settings ?? {}) };
  if (opts.theme === "light") settings["tolvan.settings.app"] = JSON.stringify({ theme: "light" });
  if (opts.clock) await page.clock.install({ time: new Date("2026-03-02T10:00:00Z") });
  await page.addInitScript(installFakeBridge, { ...config, settings });
  if (opts.init) await page.addInitScript(opts.init, opts.initArg);
  await page.goto(`${h.server.url}/index.html`);
  return { page, context, errors };
}

export async function shot(page: Page, name: string): Promise<void> {
  const path = join(shotsDir, `${name}.png`);
  mkdirSync(dirname(path), { recursive: true });
  await page.screenshot({ path });
}

/**
 * Waits for a menu or a dialog to be shown and to hold the focus. A layer is
 * drawn a moment before its keys are wired and its focus placed; a player's
 * next key comes after that, and so must a test's, or it lands behind the layer.
 */
export async function holdsFocus(layer: Locator): Promise<void> {
  await layer.waitFor();
  // Polled from here: a page whose clock a test holds still runs no frames.
  await expect.poll(() => layer.evaluate((el) => el.contains(document.activeElement))).toBe(true);
}

export function calls(page: Page, cmd: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate((c) => (window as any).__fake.callsOf(c).map((x: any) => x.args), cmd);
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
}

export { backend, GAMES, PROFILES, SESSION } from "./backendData";
