export interface SanitizedPayload {
  items?: Array<{ kind?: string }>;
  total?: number;
  totalsByKind?: Record<string, number>;
}

const GAME_FOLDER_KINDS = new Set(["unmanaged_file_removed", "unmanaged_dir_removed"]);

export function launchSanitizedText(p: SanitizedPayload | null | undefined): string | null {
  const items = Array.isArray(p?.items) ? p!.items : [];
  const total = typeof p?.total === "number" ? p.total : 0;
  if (total === 0 && items.length === 0) return null;
  const count = total > 0 ? total : items.length;
  const kinds =
    p?.totalsByKind && typeof p.totalsByKind === "object"
      ? Object.keys(p.totalsByKind)
      : items.map((i) => i.kind ?? "");
  if (kinds.some((k) => GAME_FOLDER_KINDS.has(k))) {
    return count === 1
      ? "1 élément retiré du dossier de jeu. Détail dans les journaux."
      : `${count} éléments retirés du dossier de jeu. Détail dans les journaux.`;
  }
  return count === 1
    ? "1 élément retiré du lancement. Détail dans les journaux."
    : `${count} éléments retirés du lancement. Détail dans les journaux.`;
}
