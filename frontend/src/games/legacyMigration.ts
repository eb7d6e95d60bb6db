// The former Vellmoor launcher's data: what the program detected, what the
// player picks, and the message that ends an import. The copying and the
// deleting are the program's; this is the page's side.
import { formatDecimalSize } from "../bridge/sizes";
import type { ToastKind } from "../ui/toast";

export interface LegacyCategory {
  key: string;
  present: boolean;
  file_count: number;
  bytes: number;
}

/** A world of the former launcher (a folder in versions/<version>/saves): never imported. */
export interface LegacyWorld {
  name: string;
  version: string;
}

export interface LegacyDetection {
  source_path: string;
  categories: LegacyCategory[];
  target_options_exists: boolean;
  worlds: LegacyWorld[];
}

export interface LegacyCategoryReport {
  key: string;
  copied_files: number;
  skipped_files: number;
  bytes: number;
  ok: boolean;
}

export interface LegacyReport {
  per_category: LegacyCategoryReport[];
  ok: boolean;
  legacy_removed: boolean;
}

export const LEGACY_GAME = "vellmoor";
export const LEGACY_BRANCH = "stable";
export const OPTIONS_KEY = "options.txt";

const LABELS: Record<string, string> = {
  "options.txt": "Options & touches (options.txt)",
  screenshots: "Captures d'écran",
  resourcepacks: "Resource packs",
  shaderpacks: "Shader packs",
  schematics: "Schematics",
  "creative-inventory-settings.txt": "Macros de l'interface OP",
  "vellpane-applications-cache.json": "Applications de l'inventaire (cache)",
  "vellpane-applications-sidebar.json": "Applications de l'inventaire (barre latérale)",
};

export function bannerApplies(slug: string, branch: string): boolean {
  return slug === LEGACY_GAME && branch === LEGACY_BRANCH;
}

export function categoryLabel(key: string): string {
  return Object.prototype.hasOwnProperty.call(LABELS, key) ? LABELS[key] : key;
}

/** "12 fichiers · 3 Mo", or only the size for a single file. */
export function categorySize(c: LegacyCategory): string {
  const size = formatDecimalSize(c.bytes);
  return c.file_count > 1 ? `${c.file_count} fichiers · ${size}` : size;
}

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

/** The program's answer, or null when it holds nothing usable. */
export function parseDetection(value: unknown): LegacyDetection | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.categories)) return null;
  const categories: LegacyCategory[] = [];
  for (const item of v.categories) {
    if (!item || typeof item !== "object") continue;
    const c = item as Record<string, unknown>;
    if (typeof c.key !== "string") continue;
    categories.push({
      key: c.key,
      present: c.present === true,
      file_count: count(c.file_count),
      bytes: count(c.bytes),
    });
  }
  if (!categories.some((c) => c.present)) return null;
  const worlds: LegacyWorld[] = [];
  for (const item of Array.isArray(v.worlds) ? v.worlds : []) {
    const w = (item && typeof item === "object" ? item : {}) as Record<string, unknown>;
    if (typeof w.name === "string" && w.name) worlds.push({ name: w.name, version: String(w.version ?? "") });
  }
  return {
    source_path: typeof v.source_path === "string" ? v.source_path : "",
    categories,
    target_options_exists: v.target_options_exists === true,
    worlds,
  };
}

/** Worlds named in the deletion's confirmation; the rest are counted. */
const WORLDS_NAMED = 8;

/**
 * What a deletion without import loses beyond the categories: the worlds of
 * the former folder, by name (with their version when it is not the stable
 * one), or null when it holds none.
 */
export function worldsWarning(d: LegacyDetection): string | null {
  const n = d.worlds.length;
  if (n === 0) return null;
  const named = d.worlds
    .slice(0, WORLDS_NAMED)
    .map((w) => (w.version && w.version !== LEGACY_BRANCH ? `« ${w.name} » (${w.version})` : `« ${w.name} »`))
    .join(", ");
  const rest = n > WORLDS_NAMED ? ` et ${n - WORLDS_NAMED} autre${n - WORLDS_NAMED > 1 ? "s" : ""}` : "";
  return n === 1
    ? `L'ancien launcher contient aussi un monde, qui sera supprimé avec lui et ne peut pas être migré : ${named}.`
    : `L'ancien launcher contient aussi ${n} mondes, qui seront supprimés avec lui et ne peuvent pas être migrés : ${named}${rest}.`;
}

export function parseReport(value: unknown): LegacyReport {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const entries = Array.isArray(v.per_category) ? v.per_category : [];
  return {
    per_category: entries
      .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
      .map((e) => ({
        key: typeof e.key === "string" ? e.key : "",
        copied_files: count(e.copied_files),
        skipped_files: count(e.skipped_files),
        bytes: count(e.bytes),
        ok: e.ok === true,
      })),
    ok: v.ok === true,
    legacy_removed: v.legacy_removed === true,
  };
}

/** Every category starts checked when it is present. */
export function initialChecks(d: LegacyDetection): Record<string, boolean> {
  return Object.fromEntries(d.categories.map((c) => [c.key, c.present]));
}

/** The present categories that are checked, in the program's order. */
export function selectionOf(d: LegacyDetection, checked: Record<string, boolean>): string[] {
  return d.categories.filter((c) => c.present && checked[c.key]).map((c) => c.key);
}

/** Whether importing needs the question about the existing options.txt. */
export function asksAboutOptions(d: LegacyDetection, selection: string[]): boolean {
  return d.target_options_exists && selection.includes(OPTIONS_KEY);
}

/**
 * The dialog's opening sentence. Files already in the new launcher are never
 * overwritten, except options.txt when the player says so: the sentence says
 * it whenever that question can come.
 */
export function introText(d: LegacyDetection): string {
  const base =
    "Choisis ce que tu veux récupérer depuis l'ancien launcher Vellmoor. Les fichiers déjà présents dans le nouveau launcher ne seront jamais écrasés";
  const optionsAsked = d.target_options_exists && d.categories.some((c) => c.key === OPTIONS_KEY && c.present);
  return optionsAsked ? `${base}, sauf options.txt si tu choisis de le remplacer.` : `${base}.`;
}

export interface ImportProgress {
  files: number;
  total_files: number;
  bytes: number;
  total_bytes: number;
}

/** The import button's text while the copy runs: files copied of the total, when known. */
export function importingText(p: ImportProgress | null): string {
  if (!p || p.total_files === 0) return "Import en cours...";
  return `Import en cours... ${Math.min(p.files, p.total_files)} / ${p.total_files}`;
}

export function resultToast(report: LegacyReport): { kind: ToastKind; text: string } {
  const n = report.per_category.reduce((sum, c) => sum + c.copied_files, 0);
  if (report.ok && report.legacy_removed)
    return { kind: "success", text: `Migration terminée : ${n} fichier(s) importé(s).` };
  if (report.ok)
    return {
      kind: "success",
      text: `${n} fichier(s) importé(s). L'ancien launcher est conservé : il reste des éléments non récupérés.`,
    };
  return {
    kind: "error",
    text: `Migration partielle : ${n} fichier(s) importé(s), certains n'ont pas pu être copiés.`,
  };
}
