import { create } from "zustand";
import { patchSkinUrl } from "../model/profilesStore";
import { skinsApi } from "./skinsApi";
import { DEFAULT_QUOTA, type Skin } from "./wardrobe";

export interface SkinsEntry {
  items: Skin[];
  quota: number;
  loading: boolean;
  error: string | null;
}

export const TEXT_SKINS_FAILED = "Impossible de charger tes skins. Vérifie ta connexion, puis réessaie.";

const EMPTY: SkinsEntry = Object.freeze({ items: [], quota: DEFAULT_QUOTA, loading: false, error: null }) as SkinsEntry;

interface SkinsState {
  byProfile: Record<string, SkinsEntry>;
  getFor: (profileId: string) => SkinsEntry;
  fetchFor: (profileId: string) => Promise<void>;
  upload: (profileId: string, file: File, name: string) => Promise<Skin>;
  select: (profileId: string, skinId: string) => Promise<void>;
  rename: (profileId: string, skinId: string, name: string | null) => Promise<Skin | undefined>;
  remove: (profileId: string, skinId: string) => Promise<void>;
}

/** The fields of a rename answer that may change a skin, when present with their type. */
function changedFields(answer: Partial<Skin>): Partial<Skin> {
  const out: Partial<Skin> = {};
  if ("name" in answer && (typeof answer.name === "string" || answer.name === null)) out.name = answer.name;
  if (typeof answer.url === "string") out.url = answer.url;
  if (typeof answer.model === "string") out.model = answer.model;
  if (typeof answer.size_bytes === "number") out.size_bytes = answer.size_bytes;
  if (typeof answer.created_at === "string") out.created_at = answer.created_at;
  if (typeof answer.selected === "boolean") out.selected = answer.selected;
  return out;
}

export const useSkinsStore = create<SkinsState>((set, get) => {
  const patch = (profileId: string, change: Partial<SkinsEntry> | ((e: SkinsEntry) => Partial<SkinsEntry>)) =>
    set((st) => {
      const entry = st.byProfile[profileId] ?? EMPTY;
      const next = typeof change === "function" ? change(entry) : change;
      return { byProfile: { ...st.byProfile, [profileId]: { ...entry, ...next } } };
    });

  return {
    byProfile: {},
    getFor: (profileId) => get().byProfile[profileId] ?? EMPTY,

    fetchFor: async (profileId) => {
      patch(profileId, { loading: true, error: null });
      try {
        const { items, quota } = await skinsApi.list(profileId, get().getFor(profileId).quota);
        patch(profileId, { items, quota, loading: false });
      } catch (err) {
        console.warn("[skins] chargement impossible", err);
        // The previous list stays on screen under the error.
        patch(profileId, { loading: false, error: TEXT_SKINS_FAILED });
      }
    },

    upload: async (profileId, file, name) => {
      const skin = await skinsApi.upload(profileId, file, name);
      patch(profileId, (e) => ({ items: [...e.items, skin] }));
      return skin;
    },

    select: async (profileId, skinId) => {
      const url = await skinsApi.select(profileId, skinId);
      patch(profileId, (e) => ({ items: e.items.map((s) => ({ ...s, selected: s.id === skinId })) }));
      if (url !== null) patchSkinUrl(profileId, url);
    },

    rename: async (profileId, skinId, name) => {
      const answer = changedFields(await skinsApi.rename(profileId, skinId, name));
      let merged: Skin | undefined;
      patch(profileId, (e) => ({
        items: e.items.map((s) => {
          if (s.id !== skinId) return s;
          merged = { ...s, ...answer };
          return merged;
        }),
      }));
      return merged;
    },

    remove: async (profileId, skinId) => {
      await skinsApi.remove(profileId, skinId);
      patch(profileId, (e) => ({ items: e.items.filter((s) => s.id !== skinId) }));
    },
  };
});
