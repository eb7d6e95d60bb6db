import { create } from "zustand";
import { listen } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";
import type { ClockSkew } from "../bridge/errors";

interface ClockSkewState {
  payload: ClockSkew | null;
  rechecking: boolean;
  hydrate: () => Promise<void>;
  recheck: () => Promise<void>;
  clear: () => void;
}

export const useClockSkewStore = create<ClockSkewState>((set, get) => ({
  payload: null,
  rechecking: false,
  hydrate: async () => {
    try {
      set({ payload: (await ipc.clockSkewCurrent()) ?? null });
    } catch (err) {
      console.warn("[clock-skew] hydrate failed", err);
    }
  },
  recheck: async () => {
    if (get().rechecking) return;
    set({ rechecking: true });
    try {
      set({ payload: (await ipc.clockSkewProbe()) ?? null });
    } catch (err) {
      console.warn("[clock-skew] recheck failed", err);
    } finally {
      set({ rechecking: false });
    }
  },
  clear: () => set({ payload: null }),
}));

let following = false;

export function followClockSkewEvents(): void {
  if (following) return;
  following = true;
  listen<ClockSkew>("clock-skew-detected", (e) => useClockSkewStore.setState({ payload: e.payload ?? null })).catch(
    (err) => console.warn("[clock-skew] listen failed", err),
  );
  listen("clock-skew-cleared", () => useClockSkewStore.setState({ payload: null })).catch((err) =>
    console.warn("[clock-skew] listen failed", err),
  );
}

export type SkewPlatform = "windows" | "macos" | "linux";

export function clockSkewTitle(p: ClockSkew): string {
  if (p.sign === "unknown" || (p.sign !== "ahead" && p.sign !== "behind")) {
    return "L'heure de ton PC est décalée : Tolvan ne peut pas vérifier ta connexion.";
  }
  const dir = p.sign === "behind" ? "en retard" : "en avance";
  const n = Math.max(1, Math.round(Math.abs(p.skew_seconds) / 60));
  return p.suspended
    ? `L'heure de ton PC est ${dir} de ${n} min : Tolvan ne peut pas vérifier ta connexion.`
    : `L'heure de ton PC est ${dir} d'environ ${n} min : pense à la corriger pour éviter des coupures.`;
}

export const CLOCK_SKEW_HELP: Record<SkewPlatform, string> = {
  windows: "Ouvre Paramètres > Heure et langue > Date et heure et active « Régler l'heure automatiquement ».",
  macos: "Ouvre Réglages Système > Général > Date et heure et active la mise à jour automatique.",
  linux: "Active la synchronisation NTP : `sudo timedatectl set-ntp true`.",
};
