// The install store's records, its one initial state and the small helpers
// every part of it (install, launch, running games) writes through.
import type { StoreApi } from "zustand";
import { isMacos, isWindows } from "../../platform/platform";
import type { ErrorRecord, HostPlatform } from "../launchError";
import type { Watchdogs } from "./watchdogs";
import { NO_BAR, type Bar } from "./bar";

export interface InstallRecord {
  /** Whether the game can be played as it is: false while an update is pending. */
  installed: boolean;
  /** The install status's own answer: the game's files are on this machine, up to date or not. */
  on_disk: boolean;
  needs_update: boolean;
  /** The bar's percentage, 0 to 99 until the install is done; never lower within one install. */
  progress: number | null;
  /** What the bar counts over the whole install (see bar.ts). */
  bar: Bar;
  progress_bytes: number;
  /** The total of the download the bytes count toward: another total starts another download. */
  progress_total: number;
  current_file: string | null;
  retry: { attempt: number; max: number } | null;
  stage: string | null;
  speed_bps: number | null;
  /** When the last "downloading" event came (0: none in this install). */
  downloading_at: number;
  last_progress_emit_at: number;
  last_progress_emit_bytes: number;
  size_label: string;
  sizeByChannel: Record<string, string>;
  /** The build's whole size by channel, from the install status: the bar's total from the start. */
  buildBytesByChannel: Record<string, number>;
  error: ErrorRecord | null;
  /** The install status has answered once for this game (or could not): until then no action is offered. */
  statusSettled: boolean;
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

export function initialInstallState() {
  return {
    byGame: {} as Record<string, InstallRecord>,
    currentInstall: null as string | null,
    launching: null as string | null,
    launchingMeta: null as { channel: string; version: string; startedAtMs: number } | null,
    sessionStartedAt: {} as Record<string, number>,
    launchingSet: new Set<string>(),
    runningSet: new Set<string>(),
    startingSet: new Set<string>(),
    crashReport: null as CrashOffer | null,
    lastCrashReport: null as CrashOffer | null,
  };
}

export type InstallData = ReturnType<typeof initialInstallState>;

export interface InstallActions {
  startInstall: (slug: string, channel?: string) => Promise<void>;
  cancelInstall: (slug: string) => Promise<void>;
  refreshInstallStatus: (slug: string, channel?: string) => Promise<void>;
  startLaunch: (
    slug: string,
    channel: string,
    profileId: string,
    version: string,
    join: { host: string; port: number | null } | null,
    dockName: string,
  ) => Promise<void>;
  /** Ends a launch that has not started the game yet, here and in the program. */
  cancelLaunch: (slug: string) => Promise<void>;
  uninstall: (slug: string) => Promise<void>;
  dismissError: (slug: string) => void;
  syncRunningGames: () => Promise<void>;
  dismissCrashReport: () => void;
  reopenCrashReport: (slug: string) => void;
}

export type InstallState = InstallData & InstallActions;
/** The store, and the owner of its games' timers and what else it keeps outside the store. */
export type InstallApi = Pick<StoreApi<InstallState>, "getState" | "setState"> & { watch: Watchdogs };

export function emptyRecord(): InstallRecord {
  return {
    installed: false,
    on_disk: false,
    needs_update: false,
    progress: null,
    bar: NO_BAR,
    progress_bytes: 0,
    progress_total: 0,
    current_file: null,
    retry: null,
    stage: null,
    speed_bps: null,
    downloading_at: 0,
    last_progress_emit_at: 0,
    last_progress_emit_bytes: 0,
    size_label: "",
    sizeByChannel: {},
    buildBytesByChannel: {},
    error: null,
    statusSettled: false,
  };
}

export function hostPlatform(): HostPlatform {
  if (isWindows()) return "windows";
  if (isMacos()) return "macos";
  return "other";
}

export const now = () => Date.now();

export const recordOf = (api: InstallApi, slug: string): InstallRecord => api.getState().byGame[slug] ?? emptyRecord();

export function patchRecord(api: InstallApi, slug: string, p: Partial<InstallRecord>): void {
  api.setState((st) => ({ byGame: { ...st.byGame, [slug]: { ...(st.byGame[slug] ?? emptyRecord()), ...p } } }));
}

export const installEnded = (st: InstallData, slug: string): Partial<InstallData> => ({
  currentInstall: st.currentInstall === slug ? null : st.currentInstall,
});
