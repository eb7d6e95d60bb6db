// The timers that end an install or a launch nothing moves any more, and the
// per-game registries they share with the store. None of it is rendered, so
// it lives outside the store.
import { ipc } from "../../bridge/ipc";
import { describeLaunchError, type ErrorRecord } from "../launchError";
import { hostPlatform, installEnded, patchRecord, recordOf, type InstallApi } from "./state";
import { launchReducer } from "./launchMachine";

export const NO_PROGRESS_MS = 30_000;
export const LAUNCH_IDLE_MS = 90_000;
export const LAUNCH_JVM_MS = 180_000;
export const LAUNCH_CAP_MS = 7_200_000;

type Expiry = "idle" | "jvm" | "hardcap";

interface Watchdog {
  id: number;
  phase: "install" | "jvm";
  idle: ReturnType<typeof setTimeout> | null;
  cap: ReturnType<typeof setTimeout>;
  expire: (reason: Expiry) => void;
}

const noProgress = new Map<string, ReturnType<typeof setTimeout>>();
const waiters = new Map<string, () => void>();
const watchdogs = new Map<string, Watchdog>();
/** Games whose install the no-progress watchdog ended: the events the program
 * still sends for that install must not bring its progress back under the card. */
export const stalled = new Set<string>();
/** The launch attempt each game's game_launch answer belongs to. */
export const pendingLaunch = new Map<string, number>();
let launchCounter = 0;

export const nextLaunchId = () => ++launchCounter;

const WATCHDOG_ERRORS: Record<Expiry, ErrorRecord> = {
  idle: {
    title: "Plus rien ne bouge",
    detail:
      "Rien ne progresse depuis plus d'une minute. Clique à nouveau sur « Jouer » ; si le problème revient, redémarre le launcher.",
    kind: "launch_timeout",
    raw: `launch watchdog fired (idle, ${LAUNCH_IDLE_MS} ms sans event)`,
  },
  jvm: {
    title: "Le jeu met trop de temps à démarrer",
    detail:
      "Le téléchargement est terminé, mais le jeu n'a pas répondu. Clique à nouveau sur « Jouer » ; si ça persiste, redémarre le launcher.",
    kind: "launch_timeout",
    raw: `launch watchdog fired (jvm, ${LAUNCH_JVM_MS} ms après game_launch)`,
  },
  hardcap: {
    title: "Lancement trop long",
    detail: "Le lancement n'aboutit pas. Clique à nouveau sur « Jouer » ; si ça bloque encore, redémarre le launcher.",
    kind: "launch_timeout",
    raw: `launch watchdog fired (hardcap, ${LAUNCH_CAP_MS} ms)`,
  },
};

export const STALLED_ERROR_PAYLOAD = {
  kind: "network",
  transport: "stalled",
  message:
    "Plus rien n'arrive depuis un moment. Vérifie ta connexion, puis clique sur « Réessayer » : le téléchargement reprendra là où il s'est arrêté.",
};

export function stopNoProgress(slug: string): void {
  const t = noProgress.get(slug);
  if (t !== undefined) clearTimeout(t);
  noProgress.delete(slug);
}

/** Resolves when the install of `slug` ends, one way or another. */
export function installWaiter(slug: string): Promise<void> {
  return new Promise<void>((resolve) => waiters.set(slug, resolve));
}

export const dropWaiter = (slug: string) => waiters.delete(slug);

export function callWaiter(slug: string): void {
  const w = waiters.get(slug);
  waiters.delete(slug);
  w?.();
}

export function stopWatchdog(slug: string): void {
  const w = watchdogs.get(slug);
  if (!w) return;
  if (w.idle !== null) clearTimeout(w.idle);
  clearTimeout(w.cap);
  watchdogs.delete(slug);
}

/** Whether launch attempt `id` of `slug` still runs (no watchdog, cancel or newer attempt ended it). */
export const launchAlive = (slug: string, id: number) => watchdogs.get(slug)?.id === id;

export function armNoProgress(api: InstallApi, slug: string): void {
  stopNoProgress(slug);
  noProgress.set(
    slug,
    setTimeout(() => {
      noProgress.delete(slug);
      if (api.getState().currentInstall !== slug) return;
      console.warn("[install] no-progress watchdog fired (30s)");
      stalled.add(slug);
      // The program's install stops too, so "Réessayer" starts a fresh one.
      ipc.gameInstallCancel(slug).catch((err) => console.warn("[install] game_install_cancel failed", err));
      patchRecord(api, slug, {
        progress: null,
        current_file: null,
        retry: null,
        stage: "error",
        error: describeLaunchError(STALLED_ERROR_PAYLOAD, "install", hostPlatform()),
      });
      api.setState({ currentInstall: null });
      callWaiter(slug);
    }, NO_PROGRESS_MS),
  );
}

export function startWatchdog(api: InstallApi, slug: string, id: number): void {
  stopWatchdog(slug);
  const expire = (reason: Expiry) => {
    if (!launchAlive(slug, id)) return;
    stopWatchdog(slug);
    if (!api.getState().launchingSet.has(slug)) return;
    console.warn(`[install] launch watchdog fired (${reason})`);
    api.setState((st) => ({ ...launchReducer(st, { type: "ended", slug }), ...installEnded(st, slug) }));
    callWaiter(slug);
    stopNoProgress(slug);
    const rec = recordOf(api, slug);
    patchRecord(api, slug, {
      progress: null,
      current_file: null,
      retry: null,
      stage: rec.error ? (rec.stage ?? "error") : "error",
      error: rec.error ?? WATCHDOG_ERRORS[reason],
    });
  };
  watchdogs.set(slug, {
    id,
    phase: "install",
    idle: setTimeout(() => expire("idle"), LAUNCH_IDLE_MS),
    cap: setTimeout(() => expire("hardcap"), LAUNCH_CAP_MS),
    expire,
  });
}

/** The files are there and game_launch is called: the game now has the JVM's time to answer. */
export function enterJvmPhase(slug: string, id: number): void {
  const w = watchdogs.get(slug);
  if (!w || w.id !== id) return;
  if (w.idle !== null) clearTimeout(w.idle);
  w.phase = "jvm";
  w.idle = setTimeout(() => w.expire("jvm"), LAUNCH_JVM_MS);
}

/** Progress arrived for `slug`: the no-progress timer and the launch's idle timer start again. */
export function progressSeen(api: InstallApi, slug: string): void {
  if (noProgress.has(slug)) armNoProgress(api, slug);
  const w = watchdogs.get(slug);
  if (w && w.phase === "install") {
    if (w.idle !== null) clearTimeout(w.idle);
    w.idle = setTimeout(() => w.expire("idle"), LAUNCH_IDLE_MS);
  }
}

export function clearWatchdogs(): void {
  for (const slug of [...noProgress.keys()]) stopNoProgress(slug);
  for (const slug of [...watchdogs.keys()]) stopWatchdog(slug);
  waiters.clear();
  pendingLaunch.clear();
  stalled.clear();
}
