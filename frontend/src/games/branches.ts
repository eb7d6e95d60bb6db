import type { DropdownOption } from "../ui/Dropdown";
import { DATA_COLOUR_DEFAULTS, isHexColor } from "../ui/color";

export interface BackendBranch {
  channel: string;
  latest_version?: string | null;
  tag?: string | null;
  tag_color?: string | null;
}

export interface Branch {
  id: string;
  name: string;
  version: string;
  tag: string;
  tag_color: string | null;
  visibility: "public";
}

const KNOWN_TAGS = ["stable", "beta", "alpha", "dev"];

export const PLACEHOLDER_BRANCHES: Branch[] = [
  { id: "stable", name: "Release · Stable", version: "", tag: "stable", tag_color: null, visibility: "public" },
];

export function toBranch(b: BackendBranch): Branch {
  const channel = b.channel ?? "";
  return {
    id: channel,
    name: channel.charAt(0).toUpperCase() + channel.slice(1),
    version: b.latest_version ?? "",
    tag: b.tag || (KNOWN_TAGS.includes(channel) ? channel : "dev"),
    // Only hex colours from the backend reach a style.
    tag_color: isHexColor(b.tag_color) ? b.tag_color : null,
    visibility: "public",
  };
}

export function badgeFor(b: Branch): { label: string; color: string } {
  return {
    label: b.tag ? b.tag.toUpperCase() : "STABLE",
    color: b.tag_color ?? DATA_COLOUR_DEFAULTS.tags[b.tag] ?? DATA_COLOUR_DEFAULTS.badge,
  };
}

export function branchOption(b: Branch): DropdownOption {
  const badge = badgeFor(b);
  let label = b.name;
  const parts = b.name.split(" · ");
  if (parts.length === 2 && parts[1].toLowerCase() === badge.label.toLowerCase()) label = parts[0];
  return { value: b.id, label, description: b.version ? `v${b.version}` : undefined, badge };
}

/** The play page's branch: a valid stored choice, else the current one, else stable, else the first. */
export function pickBranch(branches: Branch[], stored: string | undefined, current?: string): string {
  const has = (id: string | undefined) => !!id && branches.some((b) => b.id === id);
  if (has(stored)) return stored!;
  if (has(current)) return current!;
  if (has("stable")) return "stable";
  return branches[0]?.id ?? "stable";
}
