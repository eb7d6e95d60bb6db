// The colours the backend sends (a game's accent, a branch's tag, a badge, a
// member's title) are data, not style: they arrive as hex and go through hex
// arithmetic (an alpha suffix, the readable ink). Their defaults, for when
// the backend sends none, are the same kind of value, so they live here as hex
// too; this is the one module of the front end that writes colours outside
// the tokens (styles/tokens.css mirrors the game accent's default as
// --game-accent-default).
export const DATA_COLOUR_DEFAULTS = {
  gameAccent: "#ff7a1a",
  badge: "#8b8b8b",
  /** A title in the group's member list, and beside a message's author. */
  memberTitle: "#6a4ca8",
  authorTitle: "#a050ff",
  /** A branch's tag when the backend names no colour. */
  tags: { stable: "#67ff6d", beta: "#5f77ff", alpha: "#ff7a1a", dev: "#9747ff" } as Record<string, string>,
};

const HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;

/** Colours from the backend are used only when they are hex colours. */
export function isHexColor(value: unknown): value is string {
  return typeof value === "string" && HEX.test(value);
}

export function safeColor(value: unknown, fallback: string): string {
  return isHexColor(value) ? value : fallback;
}

/** Expands #rgb to #rrggbb so an alpha suffix can be appended. */
export function hex6(value: string): string {
  if (value.length === 4) return `#${value[1]}${value[1]}${value[2]}${value[2]}${value[3]}${value[3]}`;
  return value.slice(0, 7);
}

function luminance(hex: string): number {
  const h = hex6(hex);
  const channel = (i: number) => {
    const c = parseInt(h.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

/** Black or white, whichever reads better on the hex colour `background`. */
export function readableInk(background: string): "#000000" | "#ffffff" {
  const l = luminance(background);
  return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? "#000000" : "#ffffff";
}
