// The timers that end an install or a launch nothing moves any more, and
// what else a game's install and launch keep beside the store: the launch
// attempt whose answer is awaited, the waiter of a running install, the mark
// of a stalled one. None of it is rendered, so it lives outside the store, in
// one owner per store (the store's `watch`). The launch machine
// (launchMachine.ts) starts and clears the launch timers on its events; the
// install (installing.ts) drives the no-progress timer.
import type { ErrorRecord } from "../launchError";

export const NO_PROGRESS_MS = 30_000;
export const LAUNCH_IDLE_MS = 90_000;
export const LAUNCH_JVM_MS = 180_000;
export const LAUNCH_CAP_MS = 7_200_000;

export type Expiry = "idle" | "jvm" | "hardcap";

export const WATCHDOG_ERRORS: Record<Expiry, ErrorRecord> = {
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

type Timer = ReturnType<typeof setTimeout>;

interface LaunchTimers {
  /** The attempt these timers watch. */
  id: number;
  phase: "install" | "jvm";
  idle: Timer | null;
  cap: Timer;
  expire: (reason: Expiry) => void;
}

/** Everything one game's install and launch keep outside the store. */
interface GameWatch {
  launch: LaunchTimers | null;
  /** The launch attempt whose game_launch answer is awaited; null once the game exited first. */
  pending: number | null;
  noProgress: { timer: Timer; stall: () => void } | null;
  /** Resolves the wait of the install that runs. */
  waiter: (() => void) | null;
  /** The no-progress watchdog ended the install: the events the program
   * still sends for it must not bring its progress back under the card. */
  stalled: boolean;
}

export class Watchdogs {
  private readonly games = new Map<string, GameWatch>();
  private attempts = 0;

  private game(slug: string): GameWatch {
    let g = this.games.get(slug);
    if (!g) {
      g = { launch: null, pending: null, noProgress: null, waiter: null, stalled: false };
      this.games.set(slug, g);
    }
    return g;
  }

  /** A new launch attempt's id, distinct from every earlier one. */
  nextAttempt(): number {
    return ++this.attempts;
  }

  /** Watches attempt `id` of `slug`: `expire` runs once if it goes idle or past the cap. */
  startLaunch(slug: string, id: number, expire: (reason: Expiry) => void): void {
    this.stopLaunch(slug);
    const g = this.game(slug);
    g.pending = id;
    g.stalled = false;
    const timers: LaunchTimers = {
      id,
      phase: "install",
      idle: null,
      cap: setTimeout(() => timers.expire("hardcap"), LAUNCH_CAP_MS),
      expire: (reason) => {
        if (g.launch !== timers) return;
        this.stopLaunch(slug);
        expire(reason);
      },
    };
    timers.idle = setTimeout(() => timers.expire("idle"), LAUNCH_IDLE_MS);
    g.launch = timers;
  }

  /** The files are there and game_launch is called: the game now has the JVM's time to answer. */
  enterJvmPhase(slug: string, id: number): void {
    const w = this.games.get(slug)?.launch;
    if (!w || w.id !== id) return;
    if (w.idle !== null) clearTimeout(w.idle);
    w.phase = "jvm";
    w.idle = setTimeout(() => w.expire("jvm"), LAUNCH_JVM_MS);
  }

  /** Clears the launch timers of `slug`, or only those of attempt `id` when given. */
  stopLaunch(slug: string, id?: number): void {
    const g = this.games.get(slug);
    const w = g?.launch;
    if (!g || !w || (id !== undefined && w.id !== id)) return;
    if (w.idle !== null) clearTimeout(w.idle);
    clearTimeout(w.cap);
    g.launch = null;
  }

  /** Whether attempt `id` of `slug` still runs (no watchdog, cancel or newer attempt ended it). */
  launchAlive(slug: string, id: number): boolean {
    return this.games.get(slug)?.launch?.id === id;
  }

  /** Whether game_launch's answer for attempt `id` is still awaited. */
  awaitsAnswer(slug: string, id: number): boolean {
    return this.games.get(slug)?.pending === id;
  }

  /** The answer of `slug`'s attempt (attempt `id` only, when given) is no longer awaited. */
  forgetAnswer(slug: string, id?: number): void {
    const g = this.games.get(slug);
    if (g && (id === undefined || g.pending === id)) g.pending = null;
  }

  /** Ends the install of `slug` with `stall` after NO_PROGRESS_MS without progress. */
  armNoProgress(slug: string, stall: () => void): void {
    this.stopNoProgress(slug);
    const g = this.game(slug);
    const timer = setTimeout(() => {
      g.noProgress = null;
      stall();
    }, NO_PROGRESS_MS);
    g.noProgress = { timer, stall };
  }

  stopNoProgress(slug: string): void {
    const g = this.games.get(slug);
    if (!g?.noProgress) return;
    clearTimeout(g.noProgress.timer);
    g.noProgress = null;
  }

  /** Progress arrived for `slug`: the no-progress timer and the launch's idle timer start again. */
  progressSeen(slug: string): void {
    const g = this.games.get(slug);
    if (!g) return;
    if (g.noProgress) this.armNoProgress(slug, g.noProgress.stall);
    const w = g.launch;
    if (w && w.phase === "install") {
      if (w.idle !== null) clearTimeout(w.idle);
      w.idle = setTimeout(() => w.expire("idle"), LAUNCH_IDLE_MS);
    }
  }

  /** Resolves when the install of `slug` ends, one way or another. */
  installWaiter(slug: string): Promise<void> {
    return new Promise<void>((resolve) => {
      this.game(slug).waiter = resolve;
    });
  }

  dropWaiter(slug: string): void {
    const g = this.games.get(slug);
    if (g) g.waiter = null;
  }

  callWaiter(slug: string): void {
    const g = this.games.get(slug);
    const w = g?.waiter;
    if (g) g.waiter = null;
    w?.();
  }

  isStalled(slug: string): boolean {
    return this.games.get(slug)?.stalled ?? false;
  }

  setStalled(slug: string, stalled: boolean): void {
    if (stalled || this.games.has(slug)) this.game(slug).stalled = stalled;
  }

  /** Clears every timer and forgets every game; tests start each case from a fresh state. */
  clear(): void {
    for (const slug of this.games.keys()) {
      this.stopNoProgress(slug);
      this.stopLaunch(slug);
    }
    this.games.clear();
  }
}
