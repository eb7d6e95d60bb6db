// Invitation previews: fetched once per token for the session and shared by
// every card of that token; a failed fetch is forgotten so a later card retries.
import { getSocialClient } from "../social/client";
import { imageSource } from "../ui/imageAddress";

export interface CardDisplay {
  title: string | null;
  subtitle: string | null;
  players: string | null;
  map: string | null;
  badges: string[];
  icon: string | null;
  issuer: string | null;
}

const previews = new Map<string, Promise<unknown>>();

export function fetchPreview(token: string): Promise<unknown> {
  let p = previews.get(token);
  if (!p) {
    p = getSocialClient().previewInvite(token);
    previews.set(token, p);
    p.catch(() => previews.delete(token));
  }
  return p;
}

/** Tests only. */
export function forgetPreviews(): void {
  previews.clear();
}

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

/** What a card shows of a preview's data. */
export function cardDisplay(data: unknown): CardDisplay {
  const d = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
  const display = d.display && typeof d.display === "object" ? (d.display as Record<string, unknown>) : {};
  const issuer = d.issuer && typeof d.issuer === "object" ? text((d.issuer as Record<string, unknown>).handle) : null;
  const players =
    typeof display.players === "number" && Number.isFinite(display.players)
      ? String(display.players)
      : text(display.players);
  const badges = Array.isArray(display.badges)
    ? display.badges
        .map(text)
        .filter((b): b is string => b !== null)
        .slice(0, 6)
    : [];
  return {
    title: text(display.title),
    subtitle: text(display.subtitle),
    players,
    map: text(display.map),
    badges,
    icon: imageSource(display.icon),
    issuer,
  };
}

export function hasDetails(d: CardDisplay): boolean {
  return !!(d.title || d.subtitle || d.map || d.badges.length > 0 || d.icon);
}
