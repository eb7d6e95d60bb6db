import type { InstallRecord } from "./installStore";
import { NBSP } from "../bridge/sizes";
import { barBytesLeft } from "./install/bar";

const STAGE_LABELS: Record<string, string> = {
  resolving: "Préparation du runtime Java…",
  downloading: "Téléchargement…",
  verifying: "Vérification…",
  extracting: "Extraction…",
  syncing: "Écriture sur le disque…",
  done: "Finalisation…",
};

export function stageLabel(stage: string | null): string {
  return (stage && STAGE_LABELS[stage]) || "Préparation…";
}

/**
 * Download speed. The unit follows the speed before rounding, as sizes do:
 * 999 999 o/s read "1000 ko/s", never a unit the speed has not reached.
 */
export function speedText(bps: number | null | undefined): string {
  if (bps === null || bps === undefined || !Number.isFinite(bps) || bps <= 0) return "";
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(1)}${NBSP}Mo/s`;
  if (bps >= 1e3) return `${(bps / 1e3).toFixed(0)}${NBSP}ko/s`;
  return `${bps.toFixed(0)}${NBSP}o/s`;
}

/** Time left in whole seconds, or "" when unknown, under 5 s or over a day. */
export function durationText(seconds: number): string {
  const n = Math.round(seconds);
  if (!Number.isFinite(n) || n < 5 || n > 86400) return "";
  if (n < 60) return `${n}${NBSP}s`;
  // Rounded to the minute first, so 7199 s reads "2 h", never "1 h 60 min".
  const minutes = Math.round(n / 60);
  if (minutes < 60) return `${minutes}${NBSP}min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h}${NBSP}h` : `${h}${NBSP}h${NBSP}${m}${NBSP}min`;
}

/** The time the bytes still to come take at the measured speed. */
export function remainingText(bytesLeft: number, bps: number | null): string {
  if (!(bytesLeft > 0) || !bps || !(bps > 0)) return "";
  const text = durationText(bytesLeft / bps);
  return text ? `temps restant ${text}` : "";
}

/** The progress line cut around the file name, which the page may shorten on screen. */
export function progressHeadParts(r: InstallRecord): { before: string; file: string; after: string } {
  if (r.retry) {
    const after = ` (tentative ${r.retry.attempt}/${r.retry.max})`;
    return r.current_file
      ? { before: "Re-téléchargement de ", file: r.current_file, after }
      : { before: "Re-téléchargement", file: "", after };
  }
  return { before: progressHead(r), file: "", after: "" };
}

export function progressHead(r: InstallRecord): string {
  if (r.retry) {
    const { before, file, after } = progressHeadParts(r);
    return before + file + after;
  }
  let head = stageAndSpeed(r);
  const left = remainingText(barBytesLeft(r.bar), r.speed_bps);
  if (left) head += ` · ${left}`;
  return head;
}

function stageAndSpeed(r: InstallRecord): string {
  const head = `${stageLabel(r.stage)} ${r.progress ?? 0}%`;
  const speed = speedText(r.speed_bps);
  return speed ? `${head} · ${speed}` : head;
}

/** What the progress bar says to assistive technology: the phase, the percentage and the speed. */
export function progressValueText(r: InstallRecord): string {
  return r.retry ? progressHead(r) : stageAndSpeed(r);
}

export function splashStatus(r: InstallRecord): string {
  if (r.retry) return `Re-téléchargement de ${r.current_file ?? "fichier"} (${r.retry.attempt}/${r.retry.max})`;
  const f = r.current_file;
  switch (r.stage) {
    case "preparing":
      return "Préparation…";
    case "resolving":
      return "Préparation du runtime Java…";
    case "downloading":
      return f ? `Téléchargement de ${f}` : "Téléchargement…";
    case "verifying":
      return f ? `Vérification de ${f}` : "Vérification…";
    case "extracting":
      return f ? `Extraction de ${f}` : "Extraction des natives…";
    case "syncing":
      return "Écriture sur le disque…";
    case "retrying":
      return f ? `Re-téléchargement de ${f}` : "Re-téléchargement…";
    case "done":
      return "Démarrage du jeu…";
    case "error":
      return "Échec : voir détails ci-dessous";
    default:
      return "Préparation…";
  }
}
