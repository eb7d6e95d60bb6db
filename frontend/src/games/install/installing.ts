// Installing, updating and removing a game's files, and the progress the
// program reports while it does.
import { ipc, type InstallStatus } from "../../bridge/ipc";
import { parseLauncherError } from "../../bridge/errors";
import { formatDecimalSize } from "../../bridge/sizes";
import { queryClient } from "../../model/queryClient";
import { describeLaunchError } from "../launchError";
import {
  emptyRecord,
  hostPlatform,
  installEnded,
  now,
  patchRecord,
  recordOf,
  type InstallActions,
  type InstallApi,
  type InstallProgressPayload,
  type InstallRecord,
} from "./state";
import { dispatchLaunch } from "./launchMachine";
import { advanceBar, NO_BAR } from "./bar";
import { STALLED_ERROR_PAYLOAD } from "./watchdogs";

// The program sends a download's byte ticks every 100 ms; a second without
// one means no download is running any more.
const DOWNLOAD_TICKS_GAP_MS = 1000;

// An ended install shows no progress and leaves no floor to the next one's bytes.
const NO_PROGRESS = { progress: null, bar: NO_BAR, progress_bytes: 0, progress_total: 0 } as const;

// What the Java runtime's download reports carry as their file.
const JAVA_RUNTIME_FILE = "Runtime Java";

const DEFAULT_INSTALL_ERROR = {
  kind: "unknown",
  message: "Le téléchargement s'est arrêté sans donner de raison. Réessaie.",
};

/** An answer without a version was given without the latest release: it tells nothing. */
export function statusKnown(status: InstallStatus): boolean {
  return typeof status.version !== "string" || status.version !== "";
}

/** Nothing moved the install of `slug` for NO_PROGRESS_MS: it ends with the stalled error. */
function stall(api: InstallApi, slug: string): void {
  if (api.getState().currentInstall !== slug) return;
  console.warn("[install] no-progress watchdog fired (30s)");
  api.watch.setStalled(slug, true);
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
  api.watch.callWaiter(slug);
}

export function installActions(
  api: InstallApi,
): Pick<InstallActions, "startInstall" | "cancelInstall" | "refreshInstallStatus" | "uninstall" | "dismissError"> {
  const patch = (slug: string, p: Partial<InstallRecord>) => patchRecord(api, slug, p);
  const { watch } = api;

  return {
    startInstall: async (slug, channel = "stable") => {
      watch.setStalled(slug, false);
      patch(slug, { progress: 0, bar: NO_BAR, error: null, stage: null, retry: null, downloading_at: 0 });
      api.setState({ currentInstall: slug });
      watch.armNoProgress(slug, () => stall(api, slug));
      const ended = watch.installWaiter(slug);
      try {
        await ipc.gameInstall(slug, channel);
      } catch (err) {
        watch.stopNoProgress(slug);
        watch.dropWaiter(slug);
        const parsed = parseLauncherError(err);
        if (parsed.kind === "cancelled") {
          api.setState((st) => installEnded(st, slug));
          return;
        }
        const error = describeLaunchError(err, "install", hostPlatform());
        const file = recordOf(api, slug).current_file;
        if (file) error.detail += ` (fichier : ${file})`;
        patch(slug, { error, progress: null });
        api.setState((st) => installEnded(st, slug));
        console.warn("[install] game_install failed", err);
        return;
      }
      await ended;
    },

    cancelInstall: async (slug) => {
      watch.stopNoProgress(slug);
      // A launch waiting on this install no longer runs: it ends as abandoned.
      watch.stopLaunch(slug);
      patch(slug, { progress: null });
      api.setState((st) => installEnded(st, slug));
      watch.callWaiter(slug);
      try {
        await ipc.gameInstallCancel(slug);
      } catch (err) {
        console.warn("[install] game_install_cancel failed", err);
      }
    },

    refreshInstallStatus: async (slug, channel = "stable") => {
      // Answered, unknown (offline) or failed, the play page then shows what the record holds.
      const settle = () => {
        if (!recordOf(api, slug).statusSettled) patch(slug, { statusSettled: true });
      };
      if (api.getState().currentInstall === slug) {
        settle();
        return;
      }
      ipc.updateCheckerWatch(slug, channel).catch((err) => console.warn("[install] update_checker_watch failed", err));
      try {
        const status = await ipc.gameInstallStatus(slug, channel);
        // Without the latest release (offline) the answer knows nothing: keep the last known state.
        if (!statusKnown(status)) return;
        const rec = recordOf(api, slug);
        // Nothing left to fetch (0 bytes) says no size rather than "0 o".
        const size =
          typeof status.manifest_size_bytes === "number" && status.manifest_size_bytes > 0
            ? formatDecimalSize(status.manifest_size_bytes)
            : undefined;
        const sizeByChannel = size ? { ...rec.sizeByChannel, [channel]: size } : rec.sizeByChannel;
        const buildBytesByChannel =
          typeof status.size_total === "number" && status.size_total > 0
            ? { ...rec.buildBytesByChannel, [channel]: status.size_total }
            : rec.buildBytesByChannel;
        patch(slug, {
          sizeByChannel,
          buildBytesByChannel,
          size_label: size ?? rec.sizeByChannel[channel] ?? rec.size_label,
          installed: !!status.installed,
          on_disk: !!status.installed,
          needs_update: !!status.needs_update,
        });
      } catch (err) {
        console.warn("[install] game_install_status failed", err);
      } finally {
        settle();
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
      watch.setStalled(slug, false);
      patch(slug, { error: null });
    },
  };
}

/** Progress that names its game goes to that game; older payloads follow the running install. */
export function applyInstallProgress(api: InstallApi, p: InstallProgressPayload, at: number = now()): void {
  const st = api.getState();
  const slug = p.tenant ?? st.currentInstall ?? st.launching;
  if (!slug) return;
  const rec = st.byGame[slug] ?? emptyRecord();
  const patch = (q: Partial<InstallRecord>) => patchRecord(api, slug, q);

  // The stalled install was cancelled: its last events change nothing; the
  // stall card stays alone until the player retries.
  if (api.watch.isStalled(slug) && st.currentInstall !== slug && p.stage !== "done") return;

  if (p.stage === "done") {
    // An install that finished after all leaves nothing to retry.
    if (api.watch.isStalled(slug)) {
      api.watch.setStalled(slug, false);
      patch({ error: null });
    }
    api.watch.stopNoProgress(slug);
    patch({ ...NO_PROGRESS, installed: true, on_disk: true, current_file: null, retry: null, stage: "done" });
    api.setState((s) => installEnded(s, slug));
    api.watch.callWaiter(slug);
    return;
  }
  if (p.stage === "error") {
    api.watch.stopNoProgress(slug);
    const parsed = p.error ? parseLauncherError(p.error) : null;
    if (parsed?.kind === "cancelled") {
      patch({ ...NO_PROGRESS, current_file: null, retry: null, stage: null, error: null });
    } else {
      patch({
        ...NO_PROGRESS,
        stage: "error",
        error: describeLaunchError(p.error ?? DEFAULT_INSTALL_ERROR, "install", hostPlatform()),
      });
    }
    dispatchLaunch(api, { type: "ended", slug }, (s) => installEnded(s, slug));
    api.watch.callWaiter(slug);
    return;
  }

  api.watch.progressSeen(slug);

  const current = p.current ?? 0;
  const total = p.total ?? 0;
  // The bytes never go back within one download; the Java runtime's and the
  // game's are two downloads of their own totals, one after the other.
  const sameDownload = p.stage !== "resolving" && total === rec.progress_total;
  const bytes = sameDownload ? Math.max(current, rec.progress_bytes) : current;
  // The first report of an install starts its bar afresh.
  const bar =
    total > 0
      ? advanceBar(rec.progress === null ? NO_BAR : rec.bar, {
          current,
          total,
          java: p.current_file === JAVA_RUNTIME_FILE,
          buildBytes: rec.buildBytesByChannel[p.channel ?? "stable"] ?? null,
        })
      : rec.bar;
  const progress = total > 0 ? Math.min(99, Math.floor(bar.percent)) : null;
  const size_label = rec.size_label || (total > 0 ? formatDecimalSize(total) : "");
  const retry =
    p.stage === "retrying" && typeof p.retry_attempt === "number" && typeof p.retry_max === "number"
      ? { attempt: p.retry_attempt, max: p.retry_max }
      : null;

  // The small files of a first install start and end between the byte ticks
  // of the others, each reported as "verifying": while the ticks keep coming
  // those reports are part of the download, its speed and its time left.
  const amidDownload =
    p.stage === "verifying" && rec.downloading_at > 0 && at - rec.downloading_at < DOWNLOAD_TICKS_GAP_MS;
  // Every file is in place and the install makes them last on disk before
  // it vouches for them: the last report before "done", and what it waits on.
  const syncing = p.stage === "preparing" && !p.current_file && total > 1 && current >= total;
  const stage = amidDownload ? "downloading" : syncing ? "syncing" : p.stage;
  const downloading_at = p.stage === "downloading" ? at : rec.downloading_at;

  let speed = rec.speed_bps;
  let sampleAt = rec.last_progress_emit_at;
  let sampleBytes = rec.last_progress_emit_bytes;
  if (stage !== "downloading") {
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
    bar,
    progress_bytes: bytes,
    progress_total: total,
    current_file: p.current_file ?? null,
    retry,
    stage,
    speed_bps: speed,
    downloading_at,
    last_progress_emit_at: sampleAt,
    last_progress_emit_bytes: sampleBytes,
    size_label,
  });
}

export function applyUpdateStatus(api: InstallApi, p: { tenant: string; needs_update?: boolean }): void {
  void queryClient.invalidateQueries({ queryKey: ["branches", p.tenant] });
  void queryClient.invalidateQueries({ queryKey: ["branchLatest", p.tenant] });
  const rec = api.getState().byGame[p.tenant];
  if (!rec && !p.needs_update) return;
  const base = rec ?? { ...emptyRecord(), installed: true, on_disk: true, statusSettled: true };
  const next = { ...base, needs_update: !!p.needs_update, installed: p.needs_update ? false : base.installed };
  api.setState((st) => ({ byGame: { ...st.byGame, [p.tenant]: next } }));
}
