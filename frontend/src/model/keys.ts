// Every local-storage key the front end writes.
export const KEYS = {
  app: "tolvan.settings.app",
  gamePrefix: "tolvan.settings.game.",
  selectedGame: "tolvan.selected_game",
  selectedBranch: "tolvan.selected_branch",
  activeProfileByTenant: "tolvan.active_profile_by_tenant",
  pendingUpdateNotes: "tolvan.pending_update_notes",
  presenceStatus: "tolvan.social.presence.status",
} as const;

export const SETTINGS_CHANGED_EVENT = "tolvan:settings-changed";

export function gameKey(slug: string): string {
  return KEYS.gamePrefix + slug;
}

export function storage(): Storage | null {
  try {
    return typeof window !== "undefined" && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readJson(key: string): unknown {
  const s = storage();
  if (!s) return undefined;
  const text = s.getItem(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** Reads a JSON object whose values are all texts; anything else reads as empty. */
export function readTextMap(key: string): Record<string, string> {
  const value = readJson(key);
  if (!value || typeof value !== "object" || Array.isArray(value)) return {};
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (typeof v === "string") out[k] = v;
  }
  return out;
}
