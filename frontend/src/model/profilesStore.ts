// The signed-in player's game profiles: the list is server state, a query
// keyed by the player; which profile plays each game is this machine's own
// choice, kept in storage.
import { create } from "zustand";
import { useQuery } from "@tanstack/react-query";
import { apiRequest, seg } from "../api/client";
import { parseLauncherError } from "../bridge/errors";
import { useAuthStore } from "../auth/authStore";
import { queryClient } from "./queryClient";
import { KEYS, readTextMap, storage } from "./keys";

export interface Profile {
  id: string;
  tenant: string;
  username: string;
  created_at?: string;
  archived_at?: string | null;
  metadata?: { skin_url?: string | null; [k: string]: unknown } | null;
}

export type ProfilesByTenant = Record<string, Profile[]>;

export const TEXT_PROFILES_FAILED =
  "Impossible de charger tes profils. Vérifie ta connexion, puis clique sur « Rafraîchir la liste ».";

export const profilesKey = (userId: string | null) => ["profiles", userId] as const;

const signedInUser = () => useAuthStore.getState().session?.user_id ?? null;

function saveActive(active: Record<string, string>) {
  storage()?.setItem(KEYS.activeProfileByTenant, JSON.stringify(active));
}

/** The active profile of each game, chosen on this machine. */
export const useActiveProfileStore = create<{ active: Record<string, string> }>(() => ({
  active: readTextMap(KEYS.activeProfileByTenant),
}));

// A request sent just as the session changes can be refused before the new
// token is in place: such a refusal is asked again, twice, half a second apart.
function looksLikeAuthRace(err: unknown): boolean {
  const { kind, message } = parseLauncherError(err);
  if (kind === "unauthorized" || kind === "auth" || kind === "session_expired") return true;
  const m = message.toLowerCase();
  return m.includes("401") || m.includes("unauthorized") || m.includes("token");
}

async function fetchProfiles(): Promise<ProfilesByTenant> {
  const answer = await apiRequest<{ data?: Profile[] }>("/api/v1/me/profiles");
  const byTenant: ProfilesByTenant = {};
  for (const p of answer?.data ?? []) {
    if (p.archived_at !== null && p.archived_at !== undefined) continue;
    (byTenant[p.tenant] ??= []).push(p);
  }
  // A game whose active profile is not listed any more plays its first one.
  const active = { ...readTextMap(KEYS.activeProfileByTenant) };
  for (const [tenant, list] of Object.entries(byTenant)) {
    if (!list.some((p) => p.id === active[tenant])) active[tenant] = list[0].id;
  }
  saveActive(active);
  useActiveProfileStore.setState({ active });
  return byTenant;
}

export function profilesQuery(userId: string | null) {
  return {
    queryKey: profilesKey(userId),
    queryFn: fetchProfiles,
    enabled: !!userId,
    retry: (failures: number, err: unknown) => failures < 2 && looksLikeAuthRace(err),
    retryDelay: 500,
  };
}

/** The signed-in player's profiles by game. */
export function useProfiles() {
  const userId = useAuthStore((st) => st.session?.user_id ?? null);
  return useQuery(profilesQuery(userId), queryClient);
}

/** Why the profiles could not be listed, in words for the player. */
export function profilesError(err: unknown): { kind: string; message: string } | null {
  if (!err) return null;
  const parsed = parseLauncherError(err);
  return { kind: parsed.kind, message: parsed.message || TEXT_PROFILES_FAILED };
}

/** Lists the profiles again; resolves once the new list (or its failure) is in. */
export function refreshProfiles(): Promise<void> {
  return queryClient.refetchQueries({ queryKey: profilesKey(signedInUser()) });
}

function listed(): ProfilesByTenant {
  return queryClient.getQueryData<ProfilesByTenant>(profilesKey(signedInUser())) ?? {};
}

/** Makes one of the signed-in player's profiles of `tenant` active; false (nothing stored) for any other id. */
export function setActiveProfile(tenant: string, profileId: string): boolean {
  // Ids also come from outside (a migration link any page can open): only
  // a profile the backend listed for this player and tenant is stored.
  const byTenant = listed();
  const list = Object.prototype.hasOwnProperty.call(byTenant, tenant) ? byTenant[tenant] : [];
  if (!list.some((p) => p.id === profileId)) {
    console.warn("[profiles] active profile refused: not one of the player's profiles for this game");
    return false;
  }
  const active = { ...useActiveProfileStore.getState().active, [tenant]: profileId };
  saveActive(active);
  useActiveProfileStore.setState({ active });
  return true;
}

export function activeProfileFor(tenant: string): Profile | null {
  const list = listed()[tenant] ?? [];
  return list.find((p) => p.id === useActiveProfileStore.getState().active[tenant]) ?? list[0] ?? null;
}

/** Gives a profile its new skin in every game it is listed for. */
export function patchSkinUrl(profileId: string, url: string): void {
  queryClient.setQueriesData<ProfilesByTenant>({ queryKey: ["profiles"] }, (old) => {
    if (!old) return old;
    const byTenant: ProfilesByTenant = {};
    for (const [t, list] of Object.entries(old)) {
      byTenant[t] = list.map((p) =>
        p.id === profileId ? { ...p, metadata: { ...(p.metadata ?? {}), skin_url: url } } : p,
      );
    }
    return byTenant;
  });
}

export function setDefaultProfileRequest(profileId: string): Promise<unknown> {
  return apiRequest(`/api/v1/me/profiles/${seg(profileId)}/default`, { method: "POST" });
}
