// The emotes of every tenant, loaded once and shared by every caller.
import { create } from "zustand";
import { getSocialClient } from "./client";
import type { Emote } from "./records";

interface EmoteState {
  loaded: boolean;
  byCode: Record<string, Emote>;
  byTenant: Array<{ tenant: string; emotes: Emote[] }>;
  ensureLoaded: () => Promise<void>;
  refresh: () => Promise<void>;
  reset: () => void;
}

const byCodeUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function catalogueOf(list: Emote[]): Pick<EmoteState, "byCode" | "byTenant"> {
  const byCode: Record<string, Emote> = {};
  const tenants = new Map<string, Emote[]>();
  for (const e of list) {
    if (!e || typeof e.code !== "string" || typeof e.tenant !== "string") continue;
    byCode[e.code] = e;
    const group = tenants.get(e.tenant) ?? [];
    group.push(e);
    tenants.set(e.tenant, group);
  }
  const byTenant = [...tenants.keys()].sort(byCodeUnits).map((tenant) => ({
    tenant,
    emotes: [...(tenants.get(tenant) ?? [])].sort((a, b) => byCodeUnits(a.code, b.code)),
  }));
  return { byCode, byTenant };
}

let inFlight: Promise<void> | null = null;

export const useEmoteCatalogue = create<EmoteState>((set, get) => {
  const load = () => {
    inFlight ??= getSocialClient()
      .emotes()
      .then((list) => set({ loaded: true, ...catalogueOf(list ?? []) }))
      .finally(() => {
        inFlight = null;
      });
    return inFlight;
  };
  return {
    loaded: false,
    byCode: {},
    byTenant: [],
    ensureLoaded: async () => {
      if (get().loaded) return;
      await load();
    },
    refresh: async () => {
      if (inFlight) await inFlight.catch(() => undefined);
      await load();
    },
    reset: () => set({ loaded: false, byCode: {}, byTenant: [] }),
  };
});
