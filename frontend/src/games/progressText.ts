import type { InstallRecord } from "./installStore";

const STAGE_LABELS: Record<string, string> = {
  resolving: "Préparation du runtime Java…",
  downloading: "Téléchargement…",
  verifying: "Vérification…",
  extracting: "Extraction…",
  done: "Finalisation…",
};

export function stageLabel(stage: string | null): string {
  return (stage && STAGE_LABELS[stage]) || "Préparation…";
}

export function speedText(bps: number | null | undefined): string {
  if (bps === null || bps === undefined || !Number.isFinite(bps) || bps <= 0) return "";
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(1)} Mo/s`;
  if (bps >= 1e3) return `${(bps / 1e3).toFixed(0)} ko/s`;
  return `${bps.toFixed(0)} o/s`;
}

export function remainingText(bytes: number, percent: number | null, bps: number | null): string {
  if (!percent || percent <= 0 || !bps || !(bps > 0)) return "";
  const total = Math.round((bytes / percent) * 100);
  const left = Math.max(0, total - bytes);
  if (left <= 0) return "";
  const n = Math.round(left / bps);
  if (n > 86400) return "";
  if (n >= 3600) {
    const h = Math.floor(n / 3600);
    const m = Math.round((n - h * 3600) / 60);
    return m === 0 ? `temps restant ${h} h` : `temps restant ${h} h ${m} min`;
  }
  if (n >= 60) return `temps restant ${Math.round(n / 60)} min`;
  if (n >= 5) return `temps restant ${n} s`;
  return "";
}

export function progressHead(r: InstallRecord): string {
  if (r.retry) {
    return `Re-téléchargement${r.current_file ? ` de ${r.current_file}` : ""} (tentative ${r.retry.attempt}/${r.retry.max})`;
  }
  let head = `${stageLabel(r.stage)} ${r.progress ?? 0}%`;
  const speed = speedText(r.speed_bps);
  if (speed) head += ` · ${speed}`;
  const left = remainingText(r.progress_bytes, r.progress, r.speed_bps);
  if (left) head += ` · ${left}`;
  return head;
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
