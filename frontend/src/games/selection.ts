import { create } from "zustand";
import { KEYS, readTextMap, storage } from "../model/keys";

interface SelectionState {
  selectedSlug: string | null;
  branchBySlug: Record<string, string>;
  select: (slug: string) => void;
  selectBranch: (slug: string, channel: string) => void;
}

function readSelected(): string | null {
  return storage()?.getItem(KEYS.selectedGame) ?? null;
}

export const useGameSelectionStore = create<SelectionState>((set, get) => ({
  selectedSlug: readSelected(),
  branchBySlug: readTextMap(KEYS.selectedBranch),
  select: (slug) => {
    storage()?.setItem(KEYS.selectedGame, slug);
    set({ selectedSlug: slug });
  },
  selectBranch: (slug, channel) => {
    if (get().branchBySlug[slug] === channel) return;
    const next = { ...get().branchBySlug, [slug]: channel };
    set({ branchBySlug: next });
    try {
      storage()?.setItem(KEYS.selectedBranch, JSON.stringify(next));
    } catch {
      // A lost branch choice is harmless.
    }
  },
}));
