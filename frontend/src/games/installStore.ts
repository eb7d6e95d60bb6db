// The games' install and launch state, in one store built from its parts:
// install/installing.ts, install/launching.ts, install/running.ts, with the
// timers and per-game marks of install/watchdogs.ts in `watch`, its one owner.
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
import { Watchdogs } from "./install/watchdogs";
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

const watch = new Watchdogs();

export const useInstallStore = create<InstallState>((set, get) => {
  const api = { getState: get, setState: set, watch };
  return { ...initialInstallState(), ...installActions(api), ...launchActions(api), ...runningActions(api) };
});
const api = { getState: useInstallStore.getState, setState: useInstallStore.setState, watch };

// An install, a repair or a launch being prepared holds the self-update restart.
holdRestartWhile(() => {
  const st = useInstallStore.getState();
  if (st.currentInstall !== null || st.launchingSet.size > 0) return true;
  return Object.values(st.byGame).some((r) => r.progress !== null);
});

export const onInstallProgress = (p: InstallProgressPayload, at?: number): void => applyInstallProgress(api, p, at);
export const onUpdateStatusChanged = (p: { tenant: string; needs_update?: boolean }): void => applyUpdateStatus(api, p);
export const onGameExited = (p: GameExitedPayload): void => applyGameExited(api, p);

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
  listen<{ tenant_slug: string }>("game-window-ready", (e) => applyGameWindowReady(api, e.payload.tenant_slug)).catch(
    fail("game-window-ready"),
  );
  listen<{ slug: string; launched_at_ms?: number }>("game-reattached", (e) =>
    applyGameReattached(api, e.payload),
  ).catch(fail("game-reattached"));
}

/** Clears every registry; tests start each case from a fresh state. */
export function resetInstallStateForTests(): void {
  watch.clear();
  useInstallStore.setState(initialInstallState());
}
