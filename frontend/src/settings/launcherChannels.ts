// The launcher's update channels on the backend, and the player's preference.
import { ApiRequestError, apiRequest } from "../api/client";

export interface LauncherChannel {
  slug: string;
  name: string;
  is_default: boolean;
}

export interface LauncherChannelList {
  available: LauncherChannel[];
  preferred: string | null;
}

function readChannels(v: unknown): LauncherChannel[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((c) => c && typeof c === "object" && typeof c.slug === "string")
    .map((c) => ({
      slug: c.slug,
      name: typeof c.name === "string" ? c.name : c.slug,
      is_default: c.is_default === true,
    }));
}

export const launcherChannels = {
  list: async (): Promise<LauncherChannelList> => {
    const answer = (await apiRequest<Record<string, unknown>>("/api/v1/me/launcher-channels")) ?? {};
    return {
      available: readChannels(answer.available),
      preferred: typeof answer.preferred === "string" ? answer.preferred : null,
    };
  },
  setPreference: async (slug: string): Promise<string | null> => {
    const answer = await apiRequest<Record<string, unknown>>("/api/v1/me/launcher-channel-preference", {
      method: "PATCH",
      body: { channel: slug },
    });
    return typeof answer?.preferred === "string" ? answer.preferred : null;
  },
};

/** The value the drop-down shows: the preference, else the default channel, else the first, else empty. */
export function selectedChannel(list: LauncherChannelList): string {
  if (list.preferred) return list.preferred;
  return list.available.find((c) => c.is_default)?.slug ?? list.available[0]?.slug ?? "";
}

export function channelOptions(list: LauncherChannelList): Array<{ value: string; label: string }> {
  if (list.available.length === 0) return [{ value: "", label: "Aucun canal disponible" }];
  return list.available.map((c) => ({ value: c.slug, label: c.is_default ? `${c.name} (par défaut)` : c.name }));
}

export function channelListErrorText(err: unknown): string {
  return err instanceof ApiRequestError ? err.problem.title : "Impossible de charger les canaux.";
}

export function preferenceErrorText(err: unknown): string {
  if (!(err instanceof ApiRequestError)) return "Échec de l’enregistrement";
  if (err.httpStatus === 403) return "Tu n’as pas accès à ce canal.";
  if (err.httpStatus === 422) return "Canal invalide.";
  return err.problem.detail || err.problem.title || "Erreur";
}
