// The clean-up of old log files, from the diagnostics page: scan, confirm, run.
import { formatDecimalSize } from "../bridge/sizes";

export interface CleanupEntry {
  path: string;
  label: string;
  bytes: number;
  age_days: number;
}

export interface CleanupReport {
  entries: CleanupEntry[];
  total_bytes: number;
  freed_bytes: number;
  skipped_locked: number;
  skipped_other: number;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

export function readCleanupReport(answer: unknown): CleanupReport {
  const o = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  const entries = Array.isArray(o.entries) ? o.entries : [];
  return {
    entries: entries
      .filter((e) => e && typeof e === "object")
      .map((e) => ({
        path: String(e.path ?? ""),
        label: String(e.label ?? ""),
        bytes: num(e.bytes),
        age_days: num(e.age_days),
      })),
    total_bytes: num(o.total_bytes),
    freed_bytes: num(o.freed_bytes),
    skipped_locked: num(o.skipped_locked),
    skipped_other: num(o.skipped_other),
  };
}

export function cleanupConfirmTitle(report: CleanupReport): string {
  return `Supprimer ${report.entries.length} journaux (${formatDecimalSize(report.total_bytes)}) ?`;
}

export function cleanupEntryDetail(entry: CleanupEntry): string {
  return `${formatDecimalSize(entry.bytes)} · ${entry.age_days} j`;
}

/**
 * The game a log belongs to: a game's logs lie in its own folder above the
 * channel folder the label names ("stable/jvm-output.log"), and two games
 * can have a channel of the same name. Null for the launcher's own logs.
 */
export function cleanupEntryGame(entry: CleanupEntry, gameNames: Readonly<Record<string, string>>): string | null {
  if (!entry.label.includes("/")) return null;
  const parts = entry.path.split(/[\\/]/).filter(Boolean);
  const tenant = parts.length >= 3 ? parts[parts.length - 3] : null;
  if (!tenant) return null;
  return Object.prototype.hasOwnProperty.call(gameNames, tenant) ? gameNames[tenant] : tenant;
}

/** The entries as listed for confirmation: largest first, equal sizes in the order found. */
export function cleanupRows(
  report: CleanupReport,
  gameNames: Readonly<Record<string, string>>,
): Array<CleanupEntry & { game: string | null }> {
  return report.entries.map((e) => ({ ...e, game: cleanupEntryGame(e, gameNames) })).sort((a, b) => b.bytes - a.bytes);
}

export const CLEANUP_NOTHING = "Rien à nettoyer : aucun journal de plus de sept jours.";
export const CLEANUP_KEEP_RECENT =
  "Les journaux des sept derniers jours ne sont pas concernés : la partie en cours et la précédente restent lisibles pour le support.";

/** The toast after a run: its kind and text. */
export function cleanupResult(report: CleanupReport): { kind: "success" | "info"; text: string } {
  const result = `${formatDecimalSize(report.freed_bytes)} libérés.`;
  const notes: string[] = [];
  if (report.skipped_locked > 0)
    notes.push(
      `${report.skipped_locked} fichier(s) verrouillés (jeu ouvert ou antivirus), repris au prochain nettoyage`,
    );
  if (report.skipped_other > 0) notes.push(`${report.skipped_other} fichier(s) n'ont pas pu être supprimés`);
  if (notes.length === 0) return { kind: "success", text: result };
  return { kind: "info", text: `${result} ${notes.join(", ")}. Ferme le jeu puis relance le nettoyage pour finir.` };
}
