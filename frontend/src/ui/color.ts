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
