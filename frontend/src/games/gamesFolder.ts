// Where the games live, and the move of that folder to another disk.
import { useEffect, useState } from "react";
import { invoke, invokePlugin } from "../bridge/bridge";
import { formatDecimalSize } from "../bridge/sizes";

export interface PendingRelocation {
  to: string;
  files_done: number;
  files_total: number;
}

/** The recorded games folder that could not be used at start, and why. */
export interface UnavailableRoot {
  root: string;
  reason: string;
}

export interface ContentRootStatus {
  root?: string;
  is_default?: boolean;
  games_dir?: string;
  pending_relocation?: PendingRelocation | null;
  recorded_root_unavailable?: UnavailableRoot;
}

/** What the settings say while the default folder stands in for an unusable recorded one. */
export function unavailableRootDescription(unavailable: UnavailableRoot): string {
  return `Le dossier des jeux enregistré (${unavailable.root}) est indisponible : ${unavailable.reason}. Les jeux sont cherchés dans le dossier par défaut en attendant : rebranche le disque puis redémarre le launcher, ou déplace les jeux.`;
}

/** What the play page says instead of offering to install or play while the recorded folder is unavailable. */
export function unavailableRootPlayText(unavailable: UnavailableRoot): string {
  return `Le dossier des jeux enregistré (${unavailable.root}) est indisponible : ${unavailable.reason}. Rebranche le disque qui le contient puis redémarre le launcher. Rien n'est installé ailleurs en attendant.`;
}

/** The recorded games folder the program could not use at start, asked once; null while it is usable. */
export function useUnavailableGamesFolder(): UnavailableRoot | null {
  const [unavailable, setUnavailable] = useState<UnavailableRoot | null>(null);
  useEffect(() => {
    let gone = false;
    invoke<ContentRootStatus>("content_root_status")
      .then((status) => {
        if (!gone) setUnavailable(status?.recorded_root_unavailable ?? null);
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, []);
  return unavailable;
}

export interface RelocationPreflight {
  from: string;
  to: string;
  is_resume: boolean;
  files_total: number;
  bytes_remaining: number;
  bytes_available: number | null;
  bytes_needed: number;
  blocked_reason: string | null;
}

export interface RelocationProgress {
  phase: "copying" | "purging" | string;
  files: number;
  total_files: number;
  bytes: number;
  total_bytes: number;
}

export interface RelocationOutcome {
  files: number;
  bytes: number;
  resumed: boolean;
  mtime_failures: number;
}

/** The games folder (with the game's own folder when a slug is given); a fallback until the program answers. */
export function useGamesFolderPath(slug?: string, refresh = 0): string {
  const fallback = ["app.tolvan.launcher", "games", ...(slug ? [slug] : [])].join("/");
  const [folder, setFolder] = useState(fallback);
  useEffect(() => {
    let live = true;
    (async () => {
      const status = await invoke<ContentRootStatus>("content_root_status");
      if (!status?.games_dir) return;
      const path = slug
        ? await invokePlugin<string>("path", "join", { paths: [status.games_dir, slug] })
        : status.games_dir;
      if (live) setFolder(path);
    })().catch((err) => console.warn("[games-folder] dossier illisible", err));
    return () => {
      live = false;
    };
  }, [slug, refresh]);
  return folder;
}

/** Asks for a folder, then the program's preflight of it; none when the picker is cancelled. */
export const TEXT_PICKER_FAILED =
  "Le sélecteur de dossier n'a pas pu s'ouvrir. Réessaie ; si le problème persiste, redémarre le launcher.";

export async function pickGamesFolder(): Promise<RelocationPreflight | null> {
  let picked: string | null;
  try {
    picked = await invokePlugin<string | null>("dialog", "open", {
      options: { directory: true, multiple: false, title: "Choisis le dossier qui accueillera les jeux" },
    });
  } catch (err) {
    // The plug-in's own text is for the log; the player is told what failed.
    console.warn("[games-folder] folder picker failed", err);
    throw new Error(TEXT_PICKER_FAILED);
  }
  if (!picked) return null;
  return invoke<RelocationPreflight>("content_root_preflight", { target: picked });
}

export function relocationPercent(p: RelocationProgress | null): number {
  if (!p || !(p.total_bytes > 0)) return 0;
  return Math.min(100, Math.round((p.bytes / p.total_bytes) * 100));
}

export function relocationCounter(p: RelocationProgress | null): string {
  if (!p) return "—";
  return `${formatDecimalSize(p.bytes)} / ${formatDecimalSize(p.total_bytes)} · ${relocationPercent(p)}%`;
}

export function pendingDescription(p: PendingRelocation): string {
  return `${p.files_done} / ${p.files_total} fichiers déjà copiés vers ${p.to}. Rien n'a été supprimé.`;
}
