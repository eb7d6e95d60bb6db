import { create } from "zustand";
import { apiRequest, seg } from "../api/client";
import { parseLauncherError } from "../bridge/errors";
import { KEYS, readTextMap, storage } from "../settings/keys";

export interface Profile {
  id: string;
  tenant: string;
  username: string;
  created_at?: string;
  archived_at?: string | null;
  metadata?: { skin_url?: string | null; [k: string]: unknown } | null;
}

export const TEXT_PROFILES_FAILED =
  "Impossible de charger tes profils. Vérifie ta connexion, puis clique sur « Rafraîchir la liste ».";

interface ProfilesState {
  byTenant: Record<string, Profile[]>;
  active: Record<string, string>;
  loading: boolean;
  error: { kind: string; message: string } | null;
  hasFetched: boolean;
  _authRetryCount: number;
  _retryPending: boolean;
  fetchAll: () => Promise<void>;
  refresh: () => Promise<void>;
  /** Makes one of the signed-in player's profiles of `tenant` active; false (nothing stored) for any other id. */
  setActive: (tenant: string, profileId: string) => boolean;
  patchSkinUrl: (profileId: string, url: string) => void;
  getActiveFor: (tenant: string) => Profile | null;
  listFor: (tenant: string) => Profile[];
}

function saveActive(active: Record<string, string>) {
  storage()?.setItem(KEYS.activeProfileByTenant, JSON.stringify(active));
}

function looksLikeAuthRace(kind: string, message: string): boolean {
  if (kind === "unauthorized" || kind === "auth" || kind === "session_expired") return true;
  const m = message.toLowerCase();
  return m.includes("401") || m.includes("unauthorized") || m.includes("token");
}

let inflight: Promise<void> | null = null;

export const useProfilesStore = create<ProfilesState>((set, get) => ({
  byTenant: {},
  active: readTextMap(KEYS.activeProfileByTenant),
  loading: false,
  error: null,
  hasFetched: false,
  _authRetryCount: 0,
  _retryPending: false,

  fetchAll: async () => {
    // A caller that acts on the list (the migration result) waits for the
    // request already under way instead of reading a list not yet loaded.
    if (inflight) return inflight;
    if (get().loading || get()._retryPending) return;
    inflight = (async () => {
      set({ loading: true, error: null });
      try {
        const answer = await apiRequest<{ data?: Profile[] }>("/api/v1/me/profiles");
        const byTenant: Record<string, Profile[]> = {};
        for (const p of answer?.data ?? []) {
          if (p.archived_at !== null && p.archived_at !== undefined) continue;
          (byTenant[p.tenant] ??= []).push(p);
        }
        const active = { ...readTextMap(KEYS.activeProfileByTenant) };
        for (const [tenant, list] of Object.entries(byTenant)) {
          if (!list.some((p) => p.id === active[tenant])) active[tenant] = list[0].id;
        }
        saveActive(active);
        set({ byTenant, active, loading: false, hasFetched: true, _authRetryCount: 0, _retryPending: false });
      } catch (err) {
        const parsed = parseLauncherError(err);
        const message = parsed.message || TEXT_PROFILES_FAILED;
        const count = get()._authRetryCount;
        if (looksLikeAuthRace(parsed.kind, parsed.message) && count < 2) {
          console.warn(`[profiles] auth retry ${count + 1}/2 after race`);
          set({ _authRetryCount: count + 1, loading: false, error: null, _retryPending: true });
          setTimeout(() => {
            set({ _retryPending: false });
            void get().fetchAll();
          }, 500);
          return;
        }
        set({ loading: false, error: { kind: parsed.kind, message }, hasFetched: true });
      }
    })().finally(() => {
      inflight = null;
    });
    return inflight;
  },
  refresh: () => get().fetchAll(),
  setActive: (tenant, profileId) => {
    // Ids also come from outside (a migration link any page can open): only
    // a profile the backend listed for this player and tenant is stored.
    const byTenant = get().byTenant;
    const listed = Object.prototype.hasOwnProperty.call(byTenant, tenant) ? byTenant[tenant] : [];
    if (!listed.some((p) => p.id === profileId)) {
      console.warn("[profiles] active profile refused: not one of the player's profiles for this game");
      return false;
    }
    const active = { ...get().active, [tenant]: profileId };
    saveActive(active);
    set({ active });
    return true;
  },
  patchSkinUrl: (profileId, url) =>
    set((st) => {
      const byTenant: Record<string, Profile[]> = {};
      for (const [t, list] of Object.entries(st.byTenant)) {
        byTenant[t] = list.map((p) => (p.id === profileId ? { ...p, metadata: { ...(p.metadata ?? {}), skin_url: url } } : p));
      }
      return { byTenant };
    }),
  getActiveFor: (tenant) => {
    const list = get().byTenant[tenant] ?? [];
    return list.find((p) => p.id === get().active[tenant]) ?? list[0] ?? null;
  },
  listFor: (tenant) => get().byTenant[tenant] ?? [],
}));

export function setDefaultProfileRequest(profileId: string): Promise<unknown> {
  return apiRequest(`/api/v1/me/profiles/${seg(profileId)}/default`, { method: "POST" });
}
