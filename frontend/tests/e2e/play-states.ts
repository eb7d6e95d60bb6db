// The play page's states, each reached through the fake bridge the way a
// player reaches it, for the layout checks and the screenshots.
import type { Page } from "playwright-core";
import type { FakeConfig } from "../fake-bridge";
import { backend, emit, SESSION } from "./harness";

export const LONG_FILE = "libraries/org/lwjgl/lwjgl-glfw/3.3.3/lwjgl-glfw-3.3.3-natives-linux-arm64.jar";

export const FOUR_BRANCHES = {
  data: [
    { channel: "stable", latest_version: "4.2.0", tag: "stable" },
    { channel: "beta", latest_version: "4.3.0-b2", tag: "beta" },
    { channel: "alpha", latest_version: "4.4.0-a7", tag: "alpha" },
    { channel: "nightly", latest_version: "4.4.0-n118", tag: "dev" },
  ],
};

export const progress = (
  current: number,
  total: number,
  stage = "downloading",
  extra: Record<string, unknown> = {},
) => ({
  stage,
  current,
  total,
  current_file: "client.jar",
  tenant: "vellmoor",
  channel: "stable",
  ...extra,
});

export interface PlayState {
  name: string;
  config: FakeConfig;
  clock?: boolean;
  /** Drives the page from its first paint to the state. */
  reach: (page: Page) => Promise<void>;
}

const installed = { vellmoor: { installed: true, version: "4.2.0" } };
const notInstalled = { vellmoor: { installed: false, manifest_size_bytes: 1_500_000_000 } };
const withChangelog = backend({
  "GET /api/v1/games/vellmoor/branches/stable/latest": {
    data: { version: "4.2.0", changelog_url: "https://tolvan.app/vellmoor/notes" },
  },
});

async function clickPlay(page: Page) {
  await page.getByRole("button", { name: "Jouer", exact: true }).click();
  await page.getByRole("dialog", { name: "Lancement de Vellmoor" }).waitFor();
}

export const PLAY_STATES: PlayState[] = [
  {
    name: "not-installed",
    config: { session: SESSION, backend: withChangelog, installStatus: notInstalled },
    reach: (page) => page.getByRole("button", { name: /^Installer/ }).waitFor(),
  },
  {
    name: "installing",
    config: { session: SESSION, backend: withChangelog, installStatus: notInstalled },
    clock: true,
    reach: async (page) => {
      await page.getByRole("button", { name: /^Installer/ }).click();
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
      await emit(page, "game-install-progress", progress(0, 1_000_000_000));
      await page.clock.runFor(1000);
      await emit(page, "game-install-progress", progress(370_000_000, 1_000_000_000));
      await page.getByTestId("progress-head").waitFor();
    },
  },
  {
    name: "retrying",
    config: { session: SESSION, backend: withChangelog, installStatus: notInstalled },
    reach: async (page) => {
      await page.getByRole("button", { name: /^Installer/ }).click();
      await emit(
        page,
        "game-install-progress",
        progress(370, 1000, "retrying", { current_file: LONG_FILE, retry_attempt: 2, retry_max: 5 }),
      );
      await page.getByText("tentative 2/5").waitFor();
    },
  },
  {
    name: "stalled",
    config: { session: SESSION, backend: withChangelog, installStatus: notInstalled },
    clock: true,
    reach: async (page) => {
      await page.getByRole("button", { name: /^Installer/ }).click();
      await page.clock.runFor(30_500);
      await page.getByText("Téléchargement bloqué").waitFor();
    },
  },
  {
    name: "update",
    config: {
      session: SESSION,
      backend: withChangelog,
      installStatus: {
        vellmoor: { installed: false, needs_update: true, version: "4.2.0", manifest_size_bytes: 12_000_000 },
      },
    },
    reach: (page) => page.getByRole("button", { name: /^Mettre à jour/ }).waitFor(),
  },
  {
    name: "ready",
    config: { session: SESSION, backend: withChangelog, installStatus: installed },
    reach: (page) => page.getByRole("button", { name: "Jouer", exact: true }).waitFor(),
  },
  {
    name: "branch-menu",
    config: {
      session: SESSION,
      backend: backend({ "GET /api/v1/games/vellmoor/branches": FOUR_BRANCHES }),
      installStatus: installed,
    },
    reach: async (page) => {
      await page.getByRole("button", { name: "Branche" }).click();
      await page.getByRole("menuitemradio").first().waitFor();
    },
  },
  {
    name: "launching",
    config: { session: SESSION, backend: withChangelog, installStatus: installed, hold: { game_launch: 1 } },
    reach: clickPlay,
  },
  {
    name: "launch-slow",
    config: { session: SESSION, backend: withChangelog, installStatus: installed, hold: { game_launch: 1 } },
    clock: true,
    reach: async (page) => {
      await clickPlay(page);
      await page.clock.runFor(90_500);
      await page.getByRole("button", { name: "Annuler (connexion lente ?)" }).waitFor();
    },
  },
  {
    name: "starting",
    config: { session: SESSION, backend: withChangelog, installStatus: installed, hold: { game_launch: 1 } },
    reach: async (page) => {
      await clickPlay(page);
      await page.evaluate(() => (window as any).__fake.release("game_launch", { session_id: "s-1", pid: 77 }));
      await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    },
  },
  {
    name: "running",
    config: {
      session: SESSION,
      backend: withChangelog,
      installStatus: installed,
      activeGames: [{ slug: "vellmoor", pid: 77 }],
    },
    reach: (page) => page.getByRole("button", { name: "En jeu" }).waitFor(),
  },
  {
    name: "crashed",
    config: { session: SESSION, backend: withChangelog, installStatus: installed },
    reach: async (page) => {
      await page.getByRole("button", { name: "Jouer", exact: true }).click();
      await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
      await emit(page, "game-exited", {
        session_id: "s-1",
        pid: 4242,
        tenant_slug: "vellmoor",
        channel: "stable",
        version: "4.2.0",
        exit_code: 134,
        reason: "crash",
      });
      // The report opens by itself; closed, it leaves the card on the page.
      const report = page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" });
      await report.waitFor();
      await report.getByRole("button", { name: "Fermer" }).last().click();
      await report.waitFor({ state: "detached" });
      await page.getByRole("alert").getByText("Le jeu s'est fermé brutalement").waitFor();
    },
  },
  {
    name: "no-profile",
    config: {
      session: SESSION,
      backend: backend({ "GET /api/v1/me/profiles": { data: [] } }),
      installStatus: installed,
    },
    reach: (page) => page.getByText("Aucun profil sur Vellmoor").waitFor(),
  },
  {
    name: "clock-skew",
    config: { session: SESSION, backend: withChangelog, installStatus: installed },
    reach: async (page) => {
      await page.getByRole("button", { name: "Jouer", exact: true }).waitFor();
      await emit(page, "clock-skew-detected", { skew_seconds: -900, sign: "behind", suspended: true });
      await page.getByText("sudo timedatectl set-ntp true").waitFor();
    },
  },
];
