import { create } from "zustand";
import { isDesktop, listen } from "../bridge/bridge";
import { ipc, type InstallStatus } from "../bridge/ipc";
import { parseLauncherError } from "../bridge/errors";
import { formatDecimalSize } from "../bridge/sizes";
import { parseBanNotice, useBanNoticeStore } from "../auth/banNotice";
import { readAppSettings, readGameSettings } from "../settings/settings";
import { isMacos, isWindows } from "../platform/platform";
import { queryClient } from "../app/queryClient";
import { useUpdaterStore } from "../update/updater";
import { crashError, describeLaunchError, type ErrorRecord, type HostPlatform } from "./launchError";

export const NO_PROGRESS_MS = 30_000;
export const LAUNCH_IDLE_MS = 90_000;
export const LAUNCH_JVM_MS = 180_000;
export const LAUNCH_CAP_MS = 7_200_000;

export interface InstallRecord {
  /** Whether the game can be played as it is: false while an update is pending. */
  installed: boolean;
  /** The install status's own answer: the game's files are on this machine, up to date or not. */
  on_disk: boolean;
  needs_update: boolean;
  progress: number | null;
  progress_bytes: number;
  current_file: string | null;
  retry: { attempt: number; max: number } | null;
  stage: string | null;
  speed_bps: number | null;
  last_progress_emit_at: number;
  last_progress_emit_bytes: number;
  size_label: string;
  sizeByChannel: Record<string, string>;
  error: ErrorRecord | null;
}

export interface CrashOffer {
  slug: string;
  channel: string;
  version: string;
  exitCode: number | null;
  sinceMs: number;
}

export interface InstallProgressPayload {
  stage: string;
  current?: number;
  total?: number;
  current_file?: string | null;
  retry_attempt?: number | null;
  retry_max?: number | null;
  error?: unknown;
  tenant?: string;
  channel?: string;
}

export interface GameExitedPayload {
  session_id?: string;
  pid?: number;
  tenant_slug: string;
  channel?: string;
  version?: string;
  exit_code: number | null;
  reason: "clean" | "crash" | string;
}

interface InstallState {
  byGame: Record<string, InstallRecord>;
  currentInstall: string | null;
  launching: string | null;
  launchingMeta: { channel: string; version: string; startedAtMs: number } | null;
  sessionStartedAt: Record<string, number>;
  launchingSet: Set<string>;
  runningSet: Set<string>;
  startingSet: Set<string>;
  crashReport: CrashOffer | null;
  lastCrashReport: CrashOffer | null;

  startInstall: (slug: string, channel?: string) => Promise<void>;
  cancelInstall: (slug: string) => Promise<void>;
  refreshInstallStatus: (slug: string, channel?: string) => Promise<void>;
  startLaunch: (slug: string, channel: string, profileId: string, version: string, join: { host: string; port: number | null } | null, dockName: string) => Promise<void>;
  /** Ends a launch that has not started the game yet, here and in the program. */
  cancelLaunch: (slug: string) => Promise<void>;
  uninstall: (slug: string) => Promise<void>;
  dismissError: (slug: string) => void;
  syncRunningGames: () => Promise<void>;
  dismissCrashReport: () => void;
  reopenCrashReport: (slug: string) => void;
}

export function emptyRecord(): InstallRecord {
  return {
    installed: false,
    on_disk: false,
    needs_update: false,
    progress: null,
    progress_bytes: 0,
    current_file: null,
    retry: null,
    stage: null,
    speed_bps: null,
    last_progress_emit_at: 0,
    last_progress_emit_bytes: 0,
    size_label: "",
    sizeByChannel: {},
    error: null,
  };
}

export function hostPlatform(): HostPlatform {
  if (isWindows()) return "windows";
  if (isMacos()) return "macos";
  return "other";
}

// Timers and callbacks that must not be rendered live outside the store.
const noProgress = new Map<string, ReturnType<typeof setTimeout>>();
const waiters = new Map<string, () => void>();
interface Watchdog {
  id: number;
  phase: "install" | "jvm";
  idle: ReturnType<typeof setTimeout> | null;
  cap: ReturnType<typeof setTimeout>;
  expire: (reason: "idle" | "jvm" | "hardcap") => void;
}
const watchdogs = new Map<string, Watchdog>();
// Games whose install the no-progress watchdog ended: the events the program
// still sends for that install must not bring its progress back under the card.
const stalled = new Set<string>();
const pendingLaunch = new Map<string, number>();
let launchCounter = 0;
// Set by the store: progress events restart the no-progress timer with the
// same expiry as the install that armed it.
let rearmNoProgress: (slug: string) => void = () => {};

const now = () => Date.now();

function without(set: Set<string>, slug: string): Set<string> {
  if (!set.has(slug)) return set;
  const next = new Set(set);
  next.delete(slug);
  return next;
}

function withSlug(set: Set<string>, slug: string): Set<string> {
  if (set.has(slug)) return set;
  return new Set(set).add(slug);
}

function stopNoProgress(slug: string) {
  const t = noProgress.get(slug);
  if (t !== undefined) clearTimeout(t);
  noProgress.delete(slug);
}

function callWaiter(slug: string) {
  const w = waiters.get(slug);
  waiters.delete(slug);
  w?.();
}

function stopWatchdog(slug: string) {
  const w = watchdogs.get(slug);
  if (!w) return;
  if (w.idle !== null) clearTimeout(w.idle);
  clearTimeout(w.cap);
  watchdogs.delete(slug);
}

const WATCHDOG_ERRORS: Record<"idle" | "jvm" | "hardcap", ErrorRecord> = {
  idle: {
    title: "Plus rien ne bouge",
    detail: "Rien ne progresse depuis plus d'une minute. Clique à nouveau sur « Jouer » ; si le problème revient, redémarre le launcher.",
    kind: "launch_timeout",
    raw: `launch watchdog fired (idle, ${LAUNCH_IDLE_MS} ms sans event)`,
  },
  jvm: {
    title: "Le jeu met trop de temps à démarrer",
    detail: "Le téléchargement est terminé, mais le jeu n'a pas répondu. Clique à nouveau sur « Jouer » ; si ça persiste, redémarre le launcher.",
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

const DEFAULT_INSTALL_ERROR = { kind: "unknown", message: "Le téléchargement s'est arrêté sans donner de raison. Réessaie." };

export const useInstallStore = create<InstallState>((set, get) => {
  const record = (slug: string) => get().byGame[slug] ?? emptyRecord();
  const patch = (slug: string, p: Partial<InstallRecord>) =>
    set((st) => ({ byGame: { ...st.byGame, [slug]: { ...(st.byGame[slug] ?? emptyRecord()), ...p } } }));

  const armNoProgress = (slug: string) => {
    stopNoProgress(slug);
    noProgress.set(
      slug,
      setTimeout(() => {
        noProgress.delete(slug);
        if (get().currentInstall !== slug) return;
        console.warn("[install] no-progress watchdog fired (30s)");
        stalled.add(slug);
        // The program's install stops too, so "Réessayer" starts a fresh one.
        if (isDesktop()) ipc.gameInstallCancel(slug).catch((err) => console.warn("[install] game_install_cancel failed", err));
        patch(slug, {
          progress: null,
          current_file: null,
          retry: null,
          stage: "error",
          error: describeLaunchError(STALLED_ERROR_PAYLOAD, "install", hostPlatform()),
        });
        set({ currentInstall: null });
        callWaiter(slug);
      }, NO_PROGRESS_MS),
    );
  };

  rearmNoProgress = armNoProgress;

  const startWatchdog = (slug: string, id: number) => {
    stopWatchdog(slug);
    const expire = (reason: "idle" | "jvm" | "hardcap") => {
      const w = watchdogs.get(slug);
      if (!w || w.id !== id) return;
      if (!get().launchingSet.has(slug)) {
        stopWatchdog(slug);
        return;
      }
      stopWatchdog(slug);
      console.warn(`[install] launch watchdog fired (${reason})`);
      set((st) => ({
        launchingSet: without(st.launchingSet, slug),
        currentInstall: st.currentInstall === slug ? null : st.currentInstall,
        launching: st.launching === slug ? null : st.launching,
        launchingMeta: st.launching === slug ? null : st.launchingMeta,
      }));
      callWaiter(slug);
      stopNoProgress(slug);
      const rec = record(slug);
      patch(slug, {
        progress: null,
        current_file: null,
        retry: null,
        stage: rec.error ? rec.stage ?? "error" : "error",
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
  };

  const simulateInstall = (slug: string) =>
    new Promise<void>((resolve) => {
      let pct = 0;
      const tick = setInterval(() => {
        pct += 2 + Math.floor(Math.random() * 9);
        if (pct >= 100) {
          clearInterval(tick);
          patch(slug, { installed: true, on_disk: true, progress: null, stage: "done" });
          set({ currentInstall: null });
          resolve();
        } else patch(slug, { progress: pct, stage: "downloading" });
      }, 220);
    });

  return {
    byGame: {},
    currentInstall: null,
    launching: null,
    launchingMeta: null,
    sessionStartedAt: {},
    launchingSet: new Set(),
    runningSet: new Set(),
    startingSet: new Set(),
    crashReport: null,
    lastCrashReport: null,

    startInstall: async (slug, channel = "stable") => {
      stalled.delete(slug);
      patch(slug, { progress: 0, error: null, stage: null, retry: null });
      set({ currentInstall: slug });
      if (!isDesktop()) return simulateInstall(slug);
      armNoProgress(slug);
      const ended = new Promise<void>((resolve) => waiters.set(slug, resolve));
      try {
        await ipc.gameInstall(slug, channel);
      } catch (err) {
        stopNoProgress(slug);
        waiters.delete(slug);
        const parsed = parseLauncherError(err);
        if (parsed.kind === "cancelled") {
          set((st) => ({ currentInstall: st.currentInstall === slug ? null : st.currentInstall }));
          return;
        }
        const error = describeLaunchError(err, "install", hostPlatform());
        const file = record(slug).current_file;
        if (file) error.detail += ` (fichier : ${file})`;
        patch(slug, { error, progress: null });
        set((st) => ({ currentInstall: st.currentInstall === slug ? null : st.currentInstall }));
        console.warn("[install] game_install failed", err);
        return;
      }
      await ended;
    },

    cancelInstall: async (slug) => {
      stopNoProgress(slug);
      stopWatchdog(slug);
      patch(slug, { progress: null });
      set((st) => ({ currentInstall: st.currentInstall === slug ? null : st.currentInstall }));
      callWaiter(slug);
      if (!isDesktop()) return;
      try {
        await ipc.gameInstallCancel(slug);
      } catch (err) {
        console.warn("[install] game_install_cancel failed", err);
      }
    },

    refreshInstallStatus: async (slug, channel = "stable") => {
      if (get().currentInstall === slug || !isDesktop()) return;
      ipc.updateCheckerWatch(slug, channel).catch((err) => console.warn("[install] update_checker_watch failed", err));
      try {
        const status = await ipc.gameInstallStatus(slug, channel);
        // Without the latest release (offline) the answer knows nothing: keep the last known state.
        if (!statusKnown(status)) return;
        const rec = record(slug);
        // Nothing left to fetch (0 bytes) says no size rather than "0 o".
        const size = typeof status.manifest_size_bytes === "number" && status.manifest_size_bytes > 0 ? formatDecimalSize(status.manifest_size_bytes) : undefined;
        const sizeByChannel = size ? { ...rec.sizeByChannel, [channel]: size } : rec.sizeByChannel;
        patch(slug, {
          sizeByChannel,
          size_label: size ?? rec.sizeByChannel[channel] ?? rec.size_label,
          installed: !!status.installed,
          on_disk: !!status.installed,
          needs_update: !!status.needs_update,
        });
      } catch (err) {
        console.warn("[install] game_install_status failed", err);
      }
    },

    startLaunch: async (slug, channel, profileId, version, join, dockName) => {
      const st0 = get();
      if (st0.launchingSet.has(slug) || st0.runningSet.has(slug)) {
        console.info(`[install] ${slug} est déjà en cours de lancement ou en jeu`);
        return;
      }
      const again = () => void get().startLaunch(slug, channel, profileId, version, join, dockName);
      if (useBanNoticeStore.getState().reopenFor(slug, again)) return;

      const id = ++launchCounter;
      const startedAtMs = now();
      pendingLaunch.set(slug, id);
      // A new attempt starts clean: the previous crash or failure is over.
      stalled.delete(slug);
      patch(slug, { error: null });
      set((st) => ({
        launchingSet: withSlug(st.launchingSet, slug),
        sessionStartedAt: { ...st.sessionStartedAt, [slug]: startedAtMs },
        crashReport: st.crashReport?.slug === slug ? null : st.crashReport,
      }));

      if (!isDesktop()) {
        set({ launching: slug, launchingMeta: { channel, version, startedAtMs } });
        setTimeout(() => set((st) => ({ launching: null, launchingMeta: null, launchingSet: without(st.launchingSet, slug) })), 2600);
        return;
      }

      startWatchdog(slug, id);
      let launchVersion = version;
      let status: InstallStatus | null = null;
      try {
        status = await ipc.gameInstallStatus(slug, channel);
        if (!statusKnown(status)) status = null;
      } catch (err) {
        console.warn("[install] game_install_status failed", err);
      }
      // A watchdog or a cancel that ended this launch while the check hung wins.
      if (watchdogs.get(slug)?.id !== id) return;
      if (status && (!status.installed || status.needs_update)) {
        await get().startInstall(slug, channel);
        if (!record(slug).error) {
          try {
            status = await ipc.gameInstallStatus(slug, channel);
            patch(slug, { installed: !!status.installed, on_disk: !!status.installed, needs_update: !!status.needs_update });
          } catch (err) {
            console.warn("[install] game_install_status failed", err);
          }
        }
        if (record(slug).error || !record(slug).installed || watchdogs.get(slug)?.id !== id) {
          if (watchdogs.get(slug)?.id === id) stopWatchdog(slug);
          if (pendingLaunch.get(slug) === id) pendingLaunch.delete(slug);
          set((st) => ({ launchingSet: without(st.launchingSet, slug) }));
          return;
        }
      }
      if (status?.version && status.version !== version) launchVersion = status.version;

      set({ launching: slug, launchingMeta: { channel, version: launchVersion, startedAtMs } });
      const w = watchdogs.get(slug);
      if (w && w.id === id) {
        if (w.idle !== null) clearTimeout(w.idle);
        w.phase = "jvm";
        w.idle = setTimeout(() => w.expire("jvm"), LAUNCH_JVM_MS);
      }

      const game = readGameSettings(slug);
      const app = readAppSettings();
      const ramMinMb = Math.round((game.ramMinGb ?? app.defaultRamMinGb) * 1024);
      const ramMaxMb = Math.round((game.ramMaxGb ?? app.defaultRamMaxGb) * 1024);
      const args: Parameters<typeof ipc.gameLaunch>[0] = { tenant: slug, channel, profileId, ramMinMb, ramMaxMb, dockName };
      if (join) {
        args.joinServerHost = join.host;
        if (join.port !== null && join.port !== undefined) args.joinServerPort = join.port;
      }

      const finish = () => {
        if (watchdogs.get(slug)?.id === id) stopWatchdog(slug);
        // The launch's own disk pass (and its catch-up after a refused file)
        // reports progress but no "done": its answer ends that progress.
        if (get().currentInstall !== slug) {
          stopNoProgress(slug);
          patch(slug, { progress: null, current_file: null, retry: null, stage: record(slug).stage === "error" ? "error" : null });
        }
        set((st) => ({
          launchingSet: without(st.launchingSet, slug),
          launching: st.launching === slug ? null : st.launching,
          launchingMeta: st.launching === slug ? null : st.launchingMeta,
        }));
      };

      try {
        await ipc.gameLaunch(args);
        if (pendingLaunch.get(slug) === id) {
          pendingLaunch.delete(slug);
          set((st) => ({ runningSet: withSlug(st.runningSet, slug), startingSet: withSlug(st.startingSet, slug) }));
        } else {
          set((st) => ({ runningSet: without(st.runningSet, slug), startingSet: without(st.startingSet, slug) }));
          console.warn("[install] game-exited reçu avant la résolution de game_launch — runningSet non peuplé");
        }
        finish();
      } catch (err) {
        if (pendingLaunch.get(slug) === id) pendingLaunch.delete(slug);
        const ban = parseBanNotice(err);
        if (ban) {
          useBanNoticeStore.getState().refuse(slug, ban, again);
          patch(slug, { error: null });
          finish();
          return;
        }
        const parsed = parseLauncherError(err);
        if (parsed.kind !== "cancelled") {
          patch(slug, { error: describeLaunchError(err, "launch", hostPlatform()) });
          console.warn("[install] game_launch failed", err);
          if (parsed.kind === "launcher_outdated") void useUpdaterStore.getState().triggerCheck("boot");
        }
        finish();
      }
    },

    cancelLaunch: async (slug) => {
      if (!get().launchingSet.has(slug)) return;
      stopNoProgress(slug);
      stopWatchdog(slug);
      patch(slug, { progress: null, current_file: null, retry: null, stage: null });
      set((st) => ({
        currentInstall: st.currentInstall === slug ? null : st.currentInstall,
        launchingSet: without(st.launchingSet, slug),
        launching: st.launching === slug ? null : st.launching,
        launchingMeta: st.launching === slug ? null : st.launchingMeta,
      }));
      callWaiter(slug);
      if (!isDesktop()) return;
      // The program stops the install or the launch before the game is
      // spawned; game_launch then answers "cancelled", which stays silent. A
      // game already spawned keeps running and is followed as usual.
      try {
        await ipc.gameInstallCancel(slug);
      } catch (err) {
        console.warn("[install] game_install_cancel failed", err);
      }
    },

    uninstall: async (slug) => {
      try {
        await ipc.gameUninstall(slug);
        patch(slug, { installed: false, on_disk: false, progress: null, current_file: null, error: null });
      } catch (err) {
        patch(slug, { error: describeLaunchError(err, "launch", hostPlatform()) });
      }
    },

    dismissError: (slug) => {
      stalled.delete(slug);
      patch(slug, { error: null });
    },

    syncRunningGames: async () => {
      try {
        const list = await ipc.gameListActive();
        set({ runningSet: new Set(list.map((g) => g.slug)) });
      } catch (err) {
        console.warn("[install] game_list_active failed", err);
      }
    },

    dismissCrashReport: () => set({ crashReport: null }),
    reopenCrashReport: (slug) => {
      const last = get().lastCrashReport;
      if (last && last.slug === slug) set({ crashReport: last });
    },
  };
});

/** Progress that names its game goes to that game; older payloads follow the running install. */
export function onInstallProgress(p: InstallProgressPayload, at: number = now()): void {
  const st = useInstallStore.getState();
  const slug = p.tenant ?? st.currentInstall ?? st.launching;
  if (!slug) return;
  const rec = st.byGame[slug] ?? emptyRecord();
  const set = useInstallStore.setState;
  const patch = (q: Partial<InstallRecord>) =>
    set((s) => ({ byGame: { ...s.byGame, [slug]: { ...(s.byGame[slug] ?? emptyRecord()), ...q } } }));

  // The stalled install was cancelled: its last events change nothing; the
  // stall card stays alone until the player retries.
  if (stalled.has(slug) && st.currentInstall !== slug && p.stage !== "done") return;

  if (p.stage === "done") {
    // An install that finished after all leaves nothing to retry.
    if (stalled.delete(slug)) patch({ error: null });
    stopNoProgress(slug);
    patch({ installed: true, on_disk: true, progress: null, current_file: null, retry: null, stage: "done" });
    set((s) => ({ currentInstall: s.currentInstall === slug ? null : s.currentInstall }));
    callWaiter(slug);
    return;
  }
  if (p.stage === "error") {
    stopNoProgress(slug);
    const parsed = p.error ? parseLauncherError(p.error) : null;
    if (parsed?.kind === "cancelled") {
      patch({ progress: null, current_file: null, retry: null, stage: null, error: null });
    } else {
      patch({ stage: "error", progress: null, error: describeLaunchError(p.error ?? DEFAULT_INSTALL_ERROR, "install", hostPlatform()) });
    }
    set((s) => ({
      currentInstall: s.currentInstall === slug ? null : s.currentInstall,
      launchingSet: without(s.launchingSet, slug),
      launching: s.launching === slug ? null : s.launching,
      launchingMeta: s.launching === slug ? null : s.launchingMeta,
    }));
    callWaiter(slug);
    return;
  }

  if (noProgress.has(slug)) rearmNoProgress(slug);
  const w = watchdogs.get(slug);
  if (w && w.phase === "install") {
    if (w.idle !== null) clearTimeout(w.idle);
    w.idle = setTimeout(() => w.expire("idle"), LAUNCH_IDLE_MS);
  }

  const current = p.current ?? 0;
  const total = p.total ?? 0;
  const bytes = Math.max(current, p.stage === "resolving" ? 0 : rec.progress_bytes);
  const progress = total > 0 ? Math.min(99, Math.floor((bytes / total) * 100)) : null;
  const size_label = rec.size_label || (total > 0 ? formatDecimalSize(total) : "");
  const retry =
    p.stage === "retrying" && typeof p.retry_attempt === "number" && typeof p.retry_max === "number"
      ? { attempt: p.retry_attempt, max: p.retry_max }
      : null;

  let speed = rec.speed_bps;
  let sampleAt = rec.last_progress_emit_at;
  let sampleBytes = rec.last_progress_emit_bytes;
  if (p.stage !== "downloading") {
    speed = null;
    sampleAt = at;
    sampleBytes = bytes;
  } else if (!sampleAt) {
    sampleAt = at;
    sampleBytes = bytes;
  } else if (bytes < sampleBytes) {
    speed = null;
    sampleAt = at;
    sampleBytes = bytes;
  } else if (at - sampleAt >= 250) {
    const gap = at - sampleAt;
    if (gap < 5000) {
      const rate = ((bytes - sampleBytes) / gap) * 1000;
      speed = speed === null ? rate : 0.7 * speed + 0.3 * rate;
    } else {
      speed = null;
    }
    sampleAt = at;
    sampleBytes = bytes;
  }

  patch({
    progress,
    progress_bytes: bytes,
    current_file: p.current_file ?? null,
    retry,
    stage: p.stage,
    speed_bps: speed,
    last_progress_emit_at: sampleAt,
    last_progress_emit_bytes: sampleBytes,
    size_label,
  });
}

/** An answer without a version was given without the latest release: it tells nothing. */
function statusKnown(status: InstallStatus): boolean {
  return typeof status.version !== "string" || status.version !== "";
}

export function onUpdateStatusChanged(p: { tenant: string; needs_update?: boolean }): void {
  void queryClient.invalidateQueries({ queryKey: ["branches", p.tenant] });
  void queryClient.invalidateQueries({ queryKey: ["branchLatest", p.tenant] });
  const st = useInstallStore.getState();
  const rec = st.byGame[p.tenant];
  if (!rec && !p.needs_update) return;
  const base = rec ?? { ...emptyRecord(), installed: true, on_disk: true };
  const next = { ...base, needs_update: !!p.needs_update, installed: p.needs_update ? false : base.installed };
  useInstallStore.setState({ byGame: { ...st.byGame, [p.tenant]: next } });
}

export function onGameExited(p: GameExitedPayload): void {
  const slug = p.tenant_slug;
  pendingLaunch.delete(slug);
  stopWatchdog(slug);
  const st = useInstallStore.getState();
  const set = useInstallStore.setState;
  set({
    launchingSet: without(st.launchingSet, slug),
    runningSet: without(st.runningSet, slug),
    startingSet: without(st.startingSet, slug),
    launching: st.launching === slug ? null : st.launching,
    launchingMeta: st.launching === slug ? null : st.launchingMeta,
  });
  if (p.reason !== "crash") return;
  const offer: CrashOffer = {
    slug,
    channel: p.channel ?? "",
    version: p.version ?? "",
    exitCode: typeof p.exit_code === "number" ? p.exit_code : null,
    sinceMs: st.sessionStartedAt[slug] ?? st.launchingMeta?.startedAtMs ?? now(),
  };
  const rec = useInstallStore.getState().byGame[slug] ?? emptyRecord();
  set((s) => ({
    crashReport: offer,
    lastCrashReport: offer,
    byGame: { ...s.byGame, [slug]: { ...rec, error: crashError(offer.exitCode, hostPlatform()) } },
  }));
}

let subscribed = false;

export function subscribeInstallEvents(): void {
  if (subscribed || !isDesktop()) return;
  subscribed = true;
  const fail = (name: string) => (err: unknown) => console.warn(`[install] ${name} listen failed`, err);
  listen<InstallProgressPayload>("game-install-progress", (e) => onInstallProgress(e.payload)).catch(fail("game-install-progress"));
  listen<{ tenant: string; needs_update?: boolean }>("update-status-changed", (e) => onUpdateStatusChanged(e.payload)).catch(fail("update-status-changed"));
  listen<GameExitedPayload>("game-exited", (e) => onGameExited(e.payload)).catch(fail("game-exited"));
  listen<{ tenant_slug: string }>("game-window-ready", (e) =>
    useInstallStore.setState((s) => ({ startingSet: without(s.startingSet, e.payload.tenant_slug) })),
  ).catch(fail("game-window-ready"));
  listen<{ slug: string; launched_at_ms?: number }>("game-reattached", (e) =>
    useInstallStore.setState((s) => ({
      runningSet: withSlug(s.runningSet, e.payload.slug),
      sessionStartedAt:
        typeof e.payload.launched_at_ms === "number" ? { ...s.sessionStartedAt, [e.payload.slug]: e.payload.launched_at_ms } : s.sessionStartedAt,
    })),
  ).catch(fail("game-reattached"));
}

/** Clears every registry; tests start each case from a fresh state. */
export function resetInstallStateForTests(): void {
  for (const slug of [...noProgress.keys()]) stopNoProgress(slug);
  for (const slug of [...watchdogs.keys()]) stopWatchdog(slug);
  waiters.clear();
  pendingLaunch.clear();
  stalled.clear();
  useInstallStore.setState({
    byGame: {},
    currentInstall: null,
    launching: null,
    launchingMeta: null,
    sessionStartedAt: {},
    launchingSet: new Set(),
    runningSet: new Set(),
    startingSet: new Set(),
    crashReport: null,
    lastCrashReport: null,
  });
}
