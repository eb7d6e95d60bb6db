// The social privacy settings on the backend, read and written through the
// program's API request command.
import { ApiRequestError, apiRequest } from "../api/client";
import { parseLauncherError } from "../bridge/errors";
import type { PrivacySettings } from "./records";

export const DEFAULT_PRIVACY: PrivacySettings = {
  friend_request_policy: "everyone",
  joinable_by: "everyone",
  discord_rich_presence: true,
};

export const FRIEND_REQUEST_OPTIONS = [
  {
    value: "everyone",
    label: "Tout le monde",
    description: "Tout joueur Tolvan peut t'envoyer une demande d'ami, y compris les inconnus.",
  },
  {
    value: "friends_of_friends",
    label: "Amis d'amis uniquement",
    description: "Seuls les joueurs qui partagent au moins 1 ami avec toi peuvent t'inviter. Recommandé.",
  },
  {
    value: "nobody",
    label: "Personne",
    description:
      "Toutes les demandes d'ami sont refusées automatiquement. Tu pourras toujours envoyer des invitations, mais aucune ne te parviendra.",
  },
];

export const JOINABLE_BY_OPTIONS = [
  {
    value: "everyone",
    label: "Tout le monde",
    description:
      "N'importe quel joueur Tolvan ayant ton lien d'invitation ou ton profil peut te rejoindre sur le serveur où tu joues.",
  },
  { value: "friends", label: "Mes amis", description: "Seuls tes amis peuvent te rejoindre en jeu. Recommandé." },
  {
    value: "nobody",
    label: "Personne",
    description: "Personne ne peut te rejoindre en jeu. Les tentatives de rejoindre sont refusées.",
  },
];

export function readPrivacy(data: unknown): PrivacySettings {
  const o = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
  return {
    friend_request_policy:
      typeof o.friend_request_policy === "string" ? o.friend_request_policy : DEFAULT_PRIVACY.friend_request_policy,
    joinable_by: typeof o.joinable_by === "string" ? o.joinable_by : "everyone",
    discord_rich_presence: typeof o.discord_rich_presence === "boolean" ? o.discord_rich_presence : true,
  };
}

export async function loadPrivacy(): Promise<PrivacySettings> {
  return readPrivacy((await apiRequest<{ data?: unknown }>("/api/v1/me/privacy"))?.data);
}

/** Sends exactly one setting; answers the settings the backend returns. */
export async function patchPrivacy(
  change: Partial<Pick<PrivacySettings, "friend_request_policy" | "joinable_by">>,
): Promise<Record<string, unknown>> {
  const answer = await apiRequest<{ data?: unknown }>("/api/v1/me/privacy", { method: "PATCH", body: change });
  return answer?.data && typeof answer.data === "object" ? (answer.data as Record<string, unknown>) : {};
}

/** HTTP status of a failed backend answer, or null for any other failure. */
function httpStatus(err: unknown): number | null {
  if (err instanceof ApiRequestError) return err.httpStatus;
  const parsed = parseLauncherError(err);
  if (parsed.kind !== "http") return null;
  const m = /^http (\d{3})\b/.exec(parsed.detail ?? "");
  return m ? Number(m[1]) : 0;
}

export function privacyLoadErrorText(err: unknown): string {
  if (err instanceof ApiRequestError) return err.problem.title || "Impossible de charger les préférences.";
  const parsed = parseLauncherError(err);
  return parsed.kind === "http" && parsed.message ? parsed.message : "Impossible de charger les préférences.";
}

export function privacySaveErrorText(err: unknown): string {
  const status = httpStatus(err);
  if (status === null) return "Échec de l’enregistrement";
  if (status === 422) return "Valeur invalide. Recharge la page.";
  if (err instanceof ApiRequestError) return err.problem.detail || err.problem.title || "Erreur inconnue";
  return parseLauncherError(err).message || "Erreur inconnue";
}
