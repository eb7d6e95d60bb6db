// One game's launch, from "Jouer" to the game's end, as a machine of named
// events over the launch fields of the install store and the launch's
// timers. Every write of those fields goes through launchReducer and every
// start and stop of the timers through dispatchLaunch, so what a launch may
// go through is read here in one place; the store keeps the fields the
// screens read, its `watch` the timers and the awaited answer.
import { installEnded, patchRecord, recordOf, type InstallApi, type InstallData } from "./state";
import { WATCHDOG_ERRORS, type Expiry } from "./watchdogs";

/** The launch fields of the install store. */
export type LaunchFields = Pick<
  InstallData,
  "launchingSet" | "runningSet" | "startingSet" | "launching" | "launchingMeta" | "sessionStartedAt"
>;

/**
 * Where one game's launch stands: preparing (the status check and any
 * install it needs), spawning (the program builds and spawns the game),
 * starting (spawned, its window not shown yet), running.
 */
export type LaunchPhase = "idle" | "preparing" | "spawning" | "starting" | "running";

export type LaunchEvent =
  /** "Jouer" was pressed: attempt `attempt` (the watch's nextAttempt) is prepared. */
  | { type: "requested"; slug: string; startedAtMs: number; attempt?: number }
  /** The preparation of `attempt` ended without a game to start (a failed or cancelled install). */
  | { type: "abandoned"; slug: string; attempt?: number }
  /** The program was asked to start the game. */
  | { type: "spawning"; slug: string; channel: string; version: string; startedAtMs: number; attempt?: number }
  /** game_launch answered: the game runs, its window still to come. */
  | { type: "spawned"; slug: string }
  /** game_launch answered after the game had already exited. */
  | { type: "spawnedAfterExit"; slug: string }
  /** The launch is over, whatever it stood at (answer, failure, cancel, watchdog);
   * with `attempt`, the answer of that attempt, whose timers alone it clears. */
  | { type: "ended"; slug: string; attempt?: number }
  /** The game's window was shown. */
  | { type: "windowReady"; slug: string }
  /** The game exited. */
  | { type: "exited"; slug: string }
  /** A game started before this page was found running again. */
  | { type: "reattached"; slug: string; launchedAtMs?: number }
  /** The program's list of running games replaces this one. */
  | { type: "synced"; running: string[] };

function without(set: Set<string>, slug: string): Set<string> {
  if (!set.has(slug)) return set;
  const next = new Set(set);
  next.delete(slug);
  return next;
}

function withSlug(set: Set<string>, slug: string): Set<string> {
  return set.has(slug) ? set : new Set(set).add(slug);
}

function ended(st: LaunchFields, slug: string): Partial<LaunchFields> {
  return {
    launchingSet: without(st.launchingSet, slug),
    launching: st.launching === slug ? null : st.launching,
    launchingMeta: st.launching === slug ? null : st.launchingMeta,
  };
}

/** The change `event` makes to the launch fields; fields it leaves alone are absent. */
export function launchReducer(st: LaunchFields, event: LaunchEvent): Partial<LaunchFields> {
  switch (event.type) {
    case "requested":
      return {
        launchingSet: withSlug(st.launchingSet, event.slug),
        sessionStartedAt: { ...st.sessionStartedAt, [event.slug]: event.startedAtMs },
      };
    case "abandoned":
      return { launchingSet: without(st.launchingSet, event.slug) };
    case "spawning":
      return {
        launching: event.slug,
        launchingMeta: { channel: event.channel, version: event.version, startedAtMs: event.startedAtMs },
      };
    case "spawned":
      return { runningSet: withSlug(st.runningSet, event.slug), startingSet: withSlug(st.startingSet, event.slug) };
    case "spawnedAfterExit":
      return { runningSet: without(st.runningSet, event.slug), startingSet: without(st.startingSet, event.slug) };
    case "ended":
      return ended(st, event.slug);
    case "windowReady":
      return { startingSet: without(st.startingSet, event.slug) };
    case "exited":
      return {
        ...ended(st, event.slug),
        runningSet: without(st.runningSet, event.slug),
        startingSet: without(st.startingSet, event.slug),
      };
    case "reattached":
      return {
        runningSet: withSlug(st.runningSet, event.slug),
        sessionStartedAt:
          typeof event.launchedAtMs === "number"
            ? { ...st.sessionStartedAt, [event.slug]: event.launchedAtMs }
            : st.sessionStartedAt,
      };
    case "synced":
      return { runningSet: new Set(event.running) };
  }
}

/** Starts or clears the launch's timers and its awaited answer as `event` moves it. */
function followTimers(api: InstallApi, event: LaunchEvent): void {
  if (event.type === "synced") return;
  const { watch } = api;
  const { slug } = event;
  switch (event.type) {
    case "requested":
      if (event.attempt !== undefined) watch.startLaunch(slug, event.attempt, (why) => expireLaunch(api, slug, why));
      return;
    case "spawning":
      if (event.attempt !== undefined) watch.enterJvmPhase(slug, event.attempt);
      return;
    case "spawned":
      watch.forgetAnswer(slug);
      return;
    case "abandoned":
    case "ended":
      watch.stopLaunch(slug, event.attempt);
      if (event.attempt !== undefined) watch.forgetAnswer(slug, event.attempt);
      return;
    case "exited":
      watch.stopLaunch(slug);
      watch.forgetAnswer(slug);
      return;
    default:
      return;
  }
}

/**
 * Applies `event` to the store's launch fields and to the launch's timers;
 * `also` adds the writes of other fields that go with it in the same update.
 */
export function dispatchLaunch(
  api: InstallApi,
  event: LaunchEvent,
  also?: (st: InstallData) => Partial<InstallData>,
): void {
  api.setState((st) => ({ ...launchReducer(st, event), ...also?.(st) }));
  followTimers(api, event);
}

/** A watchdog fired: the launch ends with its error, unless one is already shown. */
function expireLaunch(api: InstallApi, slug: string, reason: Expiry): void {
  if (!api.getState().launchingSet.has(slug)) return;
  console.warn(`[install] launch watchdog fired (${reason})`);
  dispatchLaunch(api, { type: "ended", slug }, (st) => installEnded(st, slug));
  api.watch.callWaiter(slug);
  api.watch.stopNoProgress(slug);
  const rec = recordOf(api, slug);
  patchRecord(api, slug, {
    progress: null,
    current_file: null,
    retry: null,
    stage: rec.error ? (rec.stage ?? "error") : "error",
    error: rec.error ?? WATCHDOG_ERRORS[reason],
  });
}

/** Where the launch of `slug` stands. */
export function launchPhase(st: LaunchFields, slug: string): LaunchPhase {
  if (st.runningSet.has(slug)) return st.startingSet.has(slug) ? "starting" : "running";
  if (st.launching === slug) return "spawning";
  if (st.launchingSet.has(slug)) return "preparing";
  return "idle";
}
