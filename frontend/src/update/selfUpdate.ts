// The staged self-update: the program downloads a newer launcher in the
// background and reports it through "self-update-status"; this store mirrors
// that status and keeps the player's deferral.
import { create } from "zustand";
import { listen } from "../bridge/bridge";
import { ipc, type SelfUpdateStatus } from "../bridge/ipc";
import { notifyUpdate } from "./notify";

export const COUNTDOWN_S = 10;
export const IDLE_THRESHOLD_S = 60;
export const IDLE_CHECK_MS = 20_000;
export const DEFAULT_DEFER_MS = 90 * 60_000;
export const FAILED_RESTART_DEFER_MS = 5 * 60_000;
export const MANDATORY_RETRY_MS = 15_000;
export const BANNER_POLL_MS = 5_000;

export interface SelfUpdateState {
  version: string | null;
  notes: string | null;
  mandatory: boolean;
  available: boolean;
  staged: boolean;
  deferredUntil: number;
  hydrate: () => Promise<void>;
  apply: () => Promise<boolean>;
  defer: (ms?: number) => void;
  receive: (status: SelfUpdateStatus) => void;
}

function fields(status: SelfUpdateStatus) {
  return {
    available: status.available === true,
    version: status.version ?? null,
    notes: status.notes ?? null,
    mandatory: status.mandatory === true,
    staged: status.staged === true,
  };
}

export const useSelfUpdateStore = create<SelfUpdateState>((set, get) => ({
  version: null,
  notes: null,
  mandatory: false,
  available: false,
  staged: false,
  deferredUntil: 0,
  hydrate: async () => {
    try {
      set(fields(await ipc.selfUpdateStatus()));
    } catch (err) {
      console.warn("[self-update] hydrate failed (non-fatal)", err);
    }
  },
  apply: async () => {
    try {
      return (await ipc.selfUpdateApply()) === true;
    } catch (err) {
      console.warn("[self-update] apply failed", err);
      return false;
    }
  },
  defer: (ms = DEFAULT_DEFER_MS) => set({ deferredUntil: Date.now() + ms }),
  receive: (status) => {
    const wasStaged = get().staged;
    const next = fields(status);
    set(next);
    if (next.staged && !wasStaged) {
      const body = next.version
        ? `Version ${next.version} prête, redémarrage à la prochaine occasion.`
        : "Mise à jour prête, redémarrage à la prochaine occasion.";
      void notifyUpdate(body, "[self-update] OS notif failed");
    }
  },
}));

let subscribed = false;

/** Follows "self-update-status" for the life of the page (once). */
export function subscribeSelfUpdate(): void {
  if (subscribed) return;
  subscribed = true;
  listen<SelfUpdateStatus>("self-update-status", (e) => useSelfUpdateStore.getState().receive(e.payload)).catch(
    (err) => {
      subscribed = false;
      console.warn("[self-update] listen failed", err);
    },
  );
}

export function resetSelfUpdateForTests(): void {
  subscribed = false;
  useSelfUpdateStore.setState({
    version: null,
    notes: null,
    mandatory: false,
    available: false,
    staged: false,
    deferredUntil: 0,
  });
}
