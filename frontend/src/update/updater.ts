// The foreground launcher update: check, download with progress, install
// (the program restarts itself), and the notes shown after the restart.
import { create } from "zustand";
import { listen } from "../bridge/bridge";
import { parseLauncherError } from "../bridge/errors";
import { ipc } from "../bridge/ipc";
import { NBSP } from "../bridge/sizes";
import { SERVICE_HOST } from "../config";
import { notifyUpdate } from "./notify";

export type UpdaterPhase = "check" | "found" | "dl" | "apply" | "err" | null;
export const PENDING_NOTES_KEY = "tolvan.pending_update_notes";
export const CHECK_ERROR =
  "Impossible de vérifier les mises à jour. Vérifie ta connexion, puis réessaie. Tu peux continuer à utiliser le launcher.";
export const installErrorText = () => `Réessaie. Si ça recommence, télécharge la dernière version sur ${SERVICE_HOST}.`;
/** The program's code for a version that cannot start on this system: installing it again cannot mend it. */
export const DOES_NOT_START_CODE = "update_does_not_start";

export interface UpdaterState {
  phase: UpdaterPhase;
  version: string | null;
  notes: string | null;
  sizeBytes: number | null;
  downloadedBytes: number;
  speedMbps: number;
  progress: number;
  error: string | null;
  errorKind: "check" | "install" | null;
  /** Whether "Réessayer" can mend the error shown. */
  retryable: boolean;
  available: boolean;
  startCheck: (opts?: {
    quiet?: boolean;
  }) => Promise<{ available: boolean; version?: string | null; notes?: string | null }>;
  checkSilently: () => Promise<void>;
  startInstall: () => Promise<void>;
  dismiss: () => void;
  showTrialFailure: () => Promise<boolean>;
  triggerCheck: (mode?: "boot" | "user") => Promise<void>;
  onProgress: (downloaded: number, total: number | null) => void;
  onInstalling: (downloaded: number) => void;
}

let quietCheck = false;
let samples: Array<{ t: number; bytes: number }> = [];

// What the store holds before any check, and again after a reset.
const IDLE: Pick<
  UpdaterState,
  | "phase"
  | "version"
  | "notes"
  | "sizeBytes"
  | "downloadedBytes"
  | "speedMbps"
  | "progress"
  | "error"
  | "errorKind"
  | "retryable"
  | "available"
> = {
  phase: null,
  version: null,
  notes: null,
  sizeBytes: null,
  downloadedBytes: 0,
  speedMbps: 0,
  progress: 0,
  error: null,
  errorKind: null,
  retryable: true,
  available: false,
};

export const useUpdaterStore = create<UpdaterState>((set, get) => ({
  ...IDLE,
  startCheck: async (opts) => {
    const quiet = opts?.quiet === true;
    if (quiet) quietCheck = true;
    else set({ phase: "check" });
    set({ error: null, errorKind: null, available: false });
    try {
      const info = await ipc.updaterCheck();
      if (info.available) {
        set({
          phase: "found",
          version: info.version ?? null,
          notes: info.notes ?? null,
          available: true,
          progress: 0,
          downloadedBytes: 0,
          speedMbps: 0,
        });
        void notifyUpdate(
          info.version
            ? `Version ${info.version} disponible : ouvre le launcher pour installer.`
            : "Une nouvelle version est disponible.",
          "[updater] OS notif failed",
        );
      } else {
        set({ phase: null, version: null, notes: null });
      }
      return info;
    } catch (err) {
      if (get().phase === "check") set({ phase: null });
      throw err;
    } finally {
      quietCheck = false;
    }
  },
  checkSilently: async () => {
    try {
      const info = await ipc.updaterCheck();
      if (info.available) set({ available: true, version: info.version ?? null, notes: info.notes ?? null });
    } catch (err) {
      console.warn("[updater] silent check failed", err);
    }
  },
  startInstall: async () => {
    const { version, notes } = get();
    if (version) {
      try {
        window.localStorage.setItem(PENDING_NOTES_KEY, JSON.stringify({ version, notes: notes ?? "" }));
      } catch {
        // The notes dialog then simply does not show.
      }
    }
    samples = [];
    set({ phase: "dl", progress: 0, downloadedBytes: 0, speedMbps: 0, error: null, errorKind: null, retryable: true });
    try {
      await ipc.updaterInstall();
      set({ phase: "apply" });
    } catch (err) {
      console.warn("[updater] install failed", err);
      // The install's own failures (a version that does not start here, a full
      // disk) and a refused package signature say why in the player's words;
      // a failed download keeps the advice.
      const parsed = parseLauncherError(err);
      const own = (parsed.kind === "runtime" || parsed.kind === "invalid_signature") && parsed.message !== "";
      set({
        phase: "err",
        errorKind: "install",
        error: own ? parsed.message : installErrorText(),
        retryable: parsed.code !== DOES_NOT_START_CODE,
      });
    }
  },
  showTrialFailure: async () => {
    try {
      const failure = await ipc.updaterTrialFailure();
      if (!failure) return false;
      set({
        phase: "err",
        errorKind: "install",
        version: failure.version,
        error: failure.message,
        retryable: failure.retry,
      });
      return true;
    } catch (err) {
      console.warn("[updater] trial failure unreadable", err);
      return false;
    }
  },
  dismiss: () => set({ phase: null, error: null, errorKind: null, progress: 0 }),
  triggerCheck: async (mode = "boot") => {
    const phase = get().phase;
    if (quietCheck || phase === "check" || phase === "dl" || phase === "apply") return;
    try {
      await get().startCheck({ quiet: mode === "boot" });
    } catch (err) {
      if (mode === "user") set({ phase: "err", errorKind: "check", error: CHECK_ERROR });
      else console.warn("[updater] boot check failed", err);
    }
  },
  onProgress: (downloaded, total) => {
    if (get().phase !== "dl") return;
    const now = Date.now();
    samples.push({ t: now, bytes: downloaded });
    if (samples.length > 5) samples = samples.slice(-5);
    const oldest = samples[0];
    const elapsed = now - oldest.t;
    const speedMbps = elapsed > 0 ? (downloaded - oldest.bytes) / 1_000_000 / (elapsed / 1000) : 0;
    const progress = typeof total === "number" && total > 0 ? Math.min(99, Math.floor((downloaded / total) * 100)) : 0;
    set({ downloadedBytes: downloaded, sizeBytes: typeof total === "number" ? total : null, progress, speedMbps });
  },
  onInstalling: (downloaded) => {
    // Only a download under way moves on; a late event must not cover the
    // answer that already ended it (a refused signature, for one).
    if (get().phase !== "dl") return;
    samples = [];
    set({ phase: "apply", progress: 100, downloadedBytes: downloaded, speedMbps: 0 });
  },
}));

let subscribed = false;

/** Follows the download events of updater_install for the life of the page. */
export function subscribeUpdater(): void {
  if (subscribed) return;
  subscribed = true;
  listen<{ downloaded: number; total: number | null }>("updater-progress", (e) =>
    useUpdaterStore.getState().onProgress(e.payload.downloaded, e.payload.total),
  ).catch((err) => console.warn("[updater] listen failed", err));
  listen<{ downloaded: number }>("updater-installing", (e) =>
    useUpdaterStore.getState().onInstalling(e.payload.downloaded),
  ).catch((err) => console.warn("[updater] listen failed", err));
}

export function resetUpdaterForTests(): void {
  quietCheck = false;
  samples = [];
  subscribed = false;
  useUpdaterStore.setState({ ...IDLE });
}

/** Bytes as "12.3 Mo", or "1.5 Go" from 1024 MB up. */
export function formatSize(bytes: number): string {
  const mb = bytes / 1_048_576;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)}${NBSP}Go` : `${mb.toFixed(1)}${NBSP}Mo`;
}

export type NotesEntry = { kind: "title" | "item"; text: string };

/** The release notes as section titles and items. */
export function parseNotes(notes: string | null | undefined): NotesEntry[] {
  const out: NotesEntry[] = [];
  for (const raw of (notes ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const bold = /^\*\*(.+)\*\*$/.exec(line);
    const heading = /^#{1,6}\s+(.+)$/.exec(line);
    const item = /^[-*]\s+(.+)$/.exec(line);
    if (bold) out.push({ kind: "title", text: bold[1].trim() });
    else if (heading) out.push({ kind: "title", text: heading[1].trim() });
    else if (item) out.push({ kind: "item", text: item[1].trim() });
    else {
      const last = out[out.length - 1];
      if (last && last.kind === "item") last.text += ` ${line}`;
      else out.push({ kind: "item", text: line });
    }
  }
  return out;
}

/** The notes after the restart: bullets removed, empty lines dropped. */
export function notesLines(notes: string | null | undefined): string[] {
  return (notes ?? "")
    .split(/\r?\n/)
    .map((l) => l.replace(/^\s*[-*]\s+/, "").trim())
    .filter((l) => l.length > 0);
}
