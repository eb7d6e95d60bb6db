// The games' install and launch state, in one store built from its parts:
// install/installing.ts, install/launching.ts, install/running.ts, with the
// timers of install/watchdogs.ts.
import { create } from "zustand";
import { listen } from "../bridge/bridge";
import { applyInstallProgress, applyUpdateStatus, installActions } from "./install/installing";
import { launchActions } from "./install/launching";
import { applyGameExited, applyGameReattached, applyGameWindowReady, runningActions } from "./install/running";
import {
  initialInstallState,
  type GameExitedPayload,
  type InstallProgressPayload,
  type InstallState,
} from "./install/state";
import { clearWatchdogs } from "./install/watchdogs";
import { holdRestartWhile } from "../update/restartHold";

export { emptyRecord, hostPlatform } from "./install/state";
export type { CrashOffer, GameExitedPayload, InstallProgressPayload, InstallRecord } from "./install/state";
export {
  LAUNCH_CAP_MS,
  LAUNCH_IDLE_MS,
  LAUNCH_JVM_MS,
  NO_PROGRESS_MS,
  STALLED_ERROR_PAYLOAD,
} from "./install/watchdogs";

export const useInstallStore = create<InstallState>((set, get) => {
  const api = { getState: get, setState: set };
  return { ...initialInstallState(), ...installActions(api), ...launchActions(api), ...runningActions(api) };
});

// An install, a repair or a launch being prepared holds the self-update restart.
holdRestartWhile(() => {
  const st = useInstallStore.getState();
  if (st.currentInstall !== null || st.launchingSet.size > 0) return true;
  return Object.values(st.byGame).some((r) => r.progress !== null);
});

export const onInstallProgress = (p: InstallProgressPayload, at?: number): void =>
  applyInstallProgress(useInstallStore, p, at);
export const onUpdateStatusChanged = (p: { tenant: string; needs_update?: boolean }): void =>
  applyUpdateStatus(useInstallStore, p);
export const onGameExited = (p: GameExitedPayload): void => applyGameExited(useInstallStore, p);

let subscribed = false;

export function subscribeInstallEvents(): void {
  if (subscribed) return;
  subscribed = true;
  const fail = (name: string) => (err: unknown) => console.warn(`[install] ${name} listen failed`, err);
  listen<InstallProgressPayload>("game-install-progress", (e) => onInstallProgress(e.payload)).catch(
    fail("game-install-progress"),
  );
  listen<{ tenant: string; needs_update?: boolean }>("update-status-changed", (e) =>
    onUpdateStatusChanged(e.payload),
  ).catch(fail("update-status-changed"));
  listen<GameExitedPayload>("game-exited", (e) => onGameExited(e.payload)).catch(fail("game-exited"));
  listen<{ tenant_slug: string }>("game-window-ready", (e) =>
    applyGameWindowReady(useInstallStore, e.payload.tenant_slug),
  ).catch(fail("game-window-ready"));
  listen<{ slug: string; launched_at_ms?: number }>("game-reattached", (e) =>
    applyGameReattached(useInstallStore, e.payload),
  ).catch(fail("game-reattached"));
}

/** Clears every registry; tests start each case from a fresh state. */
export function resetInstallStateForTests(): void {
  clearWatchdogs();
  useInstallStore.setState(initialInstallState());
}
