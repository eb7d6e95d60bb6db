import type { CSSProperties } from "react";
import { DATA_COLOUR_DEFAULTS, hex6, safeColor } from "../ui/color";

export interface LiveBannerData {
  message: string;
  severity?: "info" | "warn" | "critical";
  url?: string | null;
  expires_at?: string | null;
}

export interface Game {
  slug: string;
  name: string;
  short?: string | null;
  color?: string | null;
  accent_color_alt?: string | null;
  logo_url?: string | null;
  hero_image_url?: string | null;
  tagline?: string | null;
  description?: string | null;
  preview?: boolean;
  stats?: { players_online?: number } | null;
  live_banner?: LiveBannerData | null;
  max_profiles_per_user?: number;
  recommended_ram_gb?: number;
  minimum_ram_gb?: number;
  asset_types?: string[];
}

export const DEFAULT_ACCENT = DATA_COLOUR_DEFAULTS.gameAccent;

/** The mark shown for a game without a logo. */
export function shortMark(game: Pick<Game, "short" | "name">): string {
  if (game.short) return game.short;
  const caps = (game.name.match(/[A-Z0-9]/g) ?? []).join("");
  if (caps.length >= 2 && caps.length <= 4) return caps;
  return game.name.slice(0, 3).toUpperCase();
}

/** The game's own colours, as the custom properties its pages are drawn with. */
export function gameStyle(game: Game): CSSProperties {
  const accent = hex6(safeColor(game.color, DEFAULT_ACCENT));
  const accent2 = hex6(safeColor(game.accent_color_alt, accent));
  return {
    "--game-accent": accent,
    "--game-accent-2": accent2,
    "--game-accent-soft": `${accent}22`,
  } as CSSProperties;
}
