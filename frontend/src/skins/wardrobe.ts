// What the wardrobe shows, as plain functions of the service's data.
import { ApiRequestError } from "../api/client";
import { NBSP } from "../bridge/sizes";
import { kib } from "./skinFile";
import { imageSource } from "../ui/imageAddress";

export interface Skin {
  id: string;
  name: string | null;
  url: string;
  model: string;
  size_bytes: number;
  created_at: string;
  selected: boolean;
}

export const DEFAULT_QUOTA = 5;
export const SKIN_NAME_MAX = 60;
export const TEXT_ACTION_FAILED = "Impossible d'envoyer ce skin. Réessaie dans un instant.";

/** " · 3.0 Ko" for a positive size, nothing otherwise. */
export function sizePart(bytes: unknown): string {
  return typeof bytes === "number" && Number.isFinite(bytes) && bytes > 0 ? ` · ${kib(bytes)}${NBSP}Ko` : "";
}

export function modelLabel(model: unknown): string {
  return model === "slim" ? "fin" : "standard";
}

/** The reason the upload is locked, or null while the wardrobe has room. */
export function quotaReason(count: number, quota: number): string | null {
  return count >= quota ? `Quota atteint (${count}/${quota})` : null;
}

/** The file name without its last extension, cut to the name limit. */
export function nameFromFile(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const base = dot >= 0 ? fileName.slice(0, dot) : fileName;
  return Array.from(base).slice(0, SKIN_NAME_MAX).join("");
}

/** The name sent by a rename: the trimmed text, or null when nothing is left. */
export function renameValue(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

/** Two-digit day and month, then the year, in French order; empty for an unreadable date. */
export function addedOn(iso: unknown): string {
  if (typeof iso !== "string") return "";
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "";
  return new Intl.DateTimeFormat("fr-FR", { day: "2-digit", month: "2-digit", year: "numeric" }).format(t);
}

/** The text a failed skin action shows in its row. */
export function actionErrorText(err: unknown): string {
  if (err instanceof ApiRequestError && err.fromService) {
    const file = err.problem.errors?.file;
    if (Array.isArray(file) && typeof file[0] === "string" && file[0] !== "") return file[0];
    if (err.httpStatus !== 401 && err.httpStatus !== 403) {
      const text = err.problem.detail || err.problem.title;
      if (typeof text === "string" && text !== "") return text;
    }
  }
  return TEXT_ACTION_FAILED;
}

const PNG_DATA = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

/**
 * A texture address that may be loaded: an https image (through the program,
 * as every image from outside), or an inline PNG. Anything else (http:,
 * javascript:, blob: of another page, file:, malformed) gives null.
 */
export function textureUrl(url: unknown): string | null {
  if (typeof url !== "string") return null;
  const text = url.trim();
  if (text === "") return null;
  if (text.startsWith("data:")) return PNG_DATA.test(text) ? text : null;
  try {
    return imageSource(new URL(text).href);
  } catch {
    return null;
  }
}

/** The profile's skin address when its metadata holds a non-empty text. */
export function profileSkinUrl(
  profile: { metadata?: { skin_url?: unknown } | null } | null | undefined,
): string | null {
  const url = profile?.metadata?.skin_url;
  return typeof url === "string" && url !== "" ? url : null;
}

/** Keeps the list entries that are skins; a stray entry from the service is dropped, not shown. */
export function readSkins(data: unknown): Skin[] {
  if (!Array.isArray(data)) return [];
  const out: Skin[] = [];
  for (const item of data) {
    if (!item || typeof item !== "object") continue;
    const s = item as Record<string, unknown>;
    if (typeof s.id !== "string" && typeof s.id !== "number") continue;
    out.push({
      id: String(s.id),
      name: typeof s.name === "string" ? s.name : null,
      url: typeof s.url === "string" ? s.url : "",
      model: typeof s.model === "string" ? s.model : "",
      size_bytes: typeof s.size_bytes === "number" ? s.size_bytes : 0,
      created_at: typeof s.created_at === "string" ? s.created_at : "",
      selected: s.selected === true,
    });
  }
  return out;
}

/** The quota the service announces, or the previous one when it says nothing usable. */
export function readQuota(meta: unknown, previous: number): number {
  const q = meta && typeof meta === "object" ? (meta as Record<string, unknown>).quota : undefined;
  return typeof q === "number" && Number.isInteger(q) && q >= 0 ? q : previous;
}
