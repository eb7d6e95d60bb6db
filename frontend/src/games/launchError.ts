import { parseLauncherError, type ParsedError } from "../bridge/errors";
import { SERVICE_HOST } from "../config";

export type ErrorAction =
  "relogin" | "time-settings" | "crash-report" | "game-settings" | "switch-stable" | "update-launcher";

export interface ErrorRecord {
  title: string;
  detail: string;
  kind: string;
  raw: string;
  code?: string;
  action?: ErrorAction;
  settingsTab?: string;
}

export type HostPlatform = "windows" | "macos" | "other";

const TRANSPORT_TITLES: Record<string, string> = {
  offline: "Pas de connexion",
  slow: "Connexion trop lente",
  cut: "Connexion coupée",
  intercepted: "Connexion interceptée",
  stalled: "Téléchargement bloqué",
};

const SIMPLE_TITLES: Record<string, string> = {
  rate_limited: "Trop de tentatives",
  server_down: "Nos serveurs répondent mal",
  version_missing: "Version introuvable",
  download_refused: "Téléchargement refusé",
  channel_forbidden: "Accès refusé à ce contenu",
  http: "Quelque chose a échoué",
  json: "Problème dans le launcher",
  internal: "Problème dans le launcher",
  not_found: "Problème dans le launcher",
  invalid_signature: "Téléchargement bloqué par sécurité",
  checksum_mismatch: "Fichier abîmé",
};

function clockSkewDetail(e: ParsedError, platform: HostPlatform): string {
  const skew = e.clock_skew;
  const unknown = !skew || skew.sign === "unknown" || !Number.isFinite(skew.skew_seconds) || skew.skew_seconds === 0;
  const head = unknown
    ? "L'heure de ton ordinateur est décalée"
    : `L'heure de ton ordinateur est décalée de ${Math.max(1, Math.round(Math.abs(skew!.skew_seconds) / 60))} min`;
  const hint =
    platform === "windows"
      ? "Clique sur « Ouvrir Date et heure », active « Régler l'heure automatiquement », puis réessaie."
      : platform === "macos"
        ? "Clique sur « Ouvrir les Réglages », active le réglage automatique de l'heure, puis réessaie."
        : "Active la synchronisation automatique de l'heure dans les réglages de ton système, puis réessaie.";
  return `${head}, et ${SERVICE_HOST} refuse la connexion tant qu'elle n'est pas juste. ${hint}`;
}

export function describeLaunchError(
  err: unknown,
  mode: "launch" | "install",
  platform: HostPlatform = "other",
): ErrorRecord {
  const e = parseLauncherError(err);
  let message = e.message;
  if (e.trace) {
    const suffix = ` Code pour le support : ${e.trace}`;
    if (message.endsWith(suffix)) message = message.slice(0, -suffix.length);
  }
  const codeParts = [e.code, e.trace, e.os_error !== undefined ? `os error ${e.os_error}` : undefined].filter(Boolean);
  const fallback = mode === "install" ? "Le téléchargement a échoué" : "Lancement impossible";
  const rec: ErrorRecord = { title: fallback, detail: message, kind: e.kind, raw: e.detail ?? message };
  if (codeParts.length) rec.code = codeParts.join(" · ");

  switch (e.kind) {
    case "session_expired":
    case "auth":
      rec.title = "Session expirée";
      if (message === "") rec.detail = "Ta session a expiré. Reconnecte-toi pour continuer.";
      rec.action = "relogin";
      return rec;
    case "branch_reserved":
      rec.title = "Branche réservée";
      rec.action = "switch-stable";
      return rec;
    case "launcher_outdated":
      rec.title = "Mise à jour du launcher nécessaire";
      rec.action = "update-launcher";
      return rec;
    case "network":
      if (e.transport) rec.title = TRANSPORT_TITLES[e.transport];
      else if (e.code === "java_download_failed") rec.title = "Java n'a pas pu être téléchargé";
      else if (e.code === "other_host_unreachable") rec.title = "Hôte injoignable";
      else rec.title = "Erreur réseau";
      return rec;
    case "clock_skew":
      rec.title = "Heure de l'ordinateur incorrecte";
      rec.detail = clockSkewDetail(e, platform);
      if (platform === "windows" || platform === "macos") rec.action = "time-settings";
      return rec;
    case "content_out_of_sync":
      rec.title = "Fichiers du jeu en cours de mise à jour";
      if (message === "")
        rec.detail = "Les fichiers du jeu sont en cours de mise à jour côté serveur. Réessaie dans quelques minutes.";
      return rec;
    case "runtime":
      if (e.code === "game_files_missing") {
        rec.title = "Fichiers du jeu manquants";
        rec.action = "game-settings";
        rec.settingsTab = "installation";
      } else if (e.code === "java_missing") rec.title = "Java a disparu";
      else if (e.code === "java_blocked") rec.title = "Java bloqué";
      else if (e.code === "file_too_large") rec.title = "Fichier plus gros que prévu";
      return rec;
    case "io":
      rec.title =
        e.io === "disk_full"
          ? "Disque plein"
          : e.io === "access_denied"
            ? platform === "windows"
              ? "Accès refusé par Windows"
              : "Accès refusé"
            : e.io === "file_busy"
              ? "Fichier utilisé"
              : e.io === "path_too_long"
                ? "Chemin trop long"
                : e.io === "other"
                  ? "Écriture impossible"
                  : mode === "install"
                    ? fallback
                    : "Erreur inattendue";
      return rec;
    default:
      if (SIMPLE_TITLES[e.kind]) {
        rec.title = SIMPLE_TITLES[e.kind];
        return rec;
      }
      rec.title = mode === "install" ? fallback : "Erreur inattendue";
      return rec;
  }
}

export function exitCodeText(code: number, platform: HostPlatform): string {
  if (platform === "windows") return `0x${(code >>> 0).toString(16).toUpperCase().padStart(8, "0")}`;
  return String(code);
}

export function crashError(exitCode: number | null, platform: HostPlatform): ErrorRecord {
  let title = "Le jeu s'est fermé brutalement";
  let detail = "Relance le jeu. Si ça recommence, clique sur « Voir le rapport ».";
  if (exitCode !== null && exitCode >>> 0 === 0xcfffffff) {
    title = "Le jeu ne répondait plus";
    detail =
      "Windows a fermé le jeu parce qu'il ne répondait plus. Relance-le. Si ça arrive souvent, baisse la distance de rendu et ferme les programmes lourds.";
  } else if (exitCode !== null && exitCode >>> 0 === 0x40010004) {
    title = "Jeu fermé par Windows";
    detail = "Le jeu a été fermé de l'extérieur (arrêt du PC ou Gestionnaire des tâches). Tu peux le relancer.";
  }
  const rec: ErrorRecord = {
    title,
    detail,
    kind: "game_crash",
    raw: `game exited, code ${exitCode ?? "none"}`,
    action: "crash-report",
  };
  if (exitCode !== null) rec.code = exitCodeText(exitCode, platform);
  return rec;
}
