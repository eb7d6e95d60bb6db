// The one check of the image addresses the page draws, and the address it
// draws them from. Avatars, attachments, GIFs, invitation icons, emotes and
// the games' pictures come from other players and the backend: the window
// takes them only over http(s), never from this machine or its networks.
import { servedByProgram } from "../platform/platform";

/** The host of an http(s) address, lower-cased; null for anything else. */
export function httpHost(address: string): string | null {
  try {
    const url = new URL(address);
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    return url.hostname.toLowerCase();
  } catch {
    return null;
  }
}

function ipv4Blocked(parts: number[]): boolean {
  const [a, b] = parts;
  return (
    a === 0 || // unspecified, "this network"
    a === 10 ||
    a === 127 ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168)
  );
}

function ipv4Of(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((n) => n <= 255) ? parts : null;
}

/** The 8 groups of an IPv6 literal (without brackets), or null. */
function ipv6Groups(literal: string): number[] | null {
  let text = literal.toLowerCase();
  const tail: number[] = [];
  const v4 = /(\d{1,3}(?:\.\d{1,3}){3})$/.exec(text);
  if (v4) {
    const parts = ipv4Of(v4[1]);
    if (!parts) return null;
    tail.push((parts[0] << 8) | parts[1], (parts[2] << 8) | parts[3]);
    text = text.slice(0, -v4[1].length);
    if (!text.endsWith("::")) text = text.replace(/:$/, "");
  }
  const halves = text.split("::");
  if (halves.length > 2) return null;
  const read = (h: string) =>
    h === "" ? [] : h.split(":").map((g) => (/^[0-9a-f]{1,4}$/.test(g) ? parseInt(g, 16) : NaN));
  const head = read(halves[0]);
  const rest = halves.length === 2 ? read(halves[1]) : [];
  const known = head.length + rest.length + tail.length;
  if ([...head, ...rest].some(Number.isNaN) || known > 8) return null;
  if (halves.length === 1 && known !== 8) return null;
  return [...head, ...Array(8 - known).fill(0), ...rest, ...tail];
}

function ipv6Blocked(g: number[]): boolean {
  if (g.slice(0, 7).every((x) => x === 0) && (g[7] === 0 || g[7] === 1)) return true; // :: and ::1
  if ((g[0] & 0xfe00) === 0xfc00) return true; // unique local fc00::/7
  if ((g[0] & 0xffc0) === 0xfe80 || (g[0] & 0xffc0) === 0xfec0) return true; // link-local, old site-local
  // IPv4-mapped and IPv4-compatible addresses carry an IPv4 one.
  if (g.slice(0, 5).every((x) => x === 0) && (g[5] === 0xffff || g[5] === 0)) {
    return ipv4Blocked([g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff]);
  }
  return false;
}

/**
 * Whether an image host names this machine or its networks: localhost, or
 * an IP literal in the loopback, private, link-local or unspecified ranges.
 * A stranger's image address must not make the window reach those.
 */
export function isLocalImageHost(host: string): boolean {
  const h = host.toLowerCase().replace(/\.$/, "");
  if (h === "localhost" || h.endsWith(".localhost")) return true;
  if (h.startsWith("[") && h.endsWith("]")) {
    const groups = ipv6Groups(h.slice(1, -1));
    return groups === null || ipv6Blocked(groups);
  }
  const v4 = ipv4Of(h);
  return v4 !== null && ipv4Blocked(v4);
}

/**
 * The one check of every image address the page draws (avatars,
 * attachments, GIFs, invitation icons, emotes): http(s) only, and never a
 * local or private host.
 */
export function isDrawableImage(address: unknown): address is string {
  if (typeof address !== "string" || !/^https?:\/\//i.test(address)) return false;
  const host = httpHost(address);
  return host !== null && host !== "" && !isLocalImageHost(host);
}

/** Where the program serves images from outside. */
export const IMAGE_SCHEME = "tolvan-image://";

/**
 * What an <img> draws for an image address: an https image, in the program's
 * window through the program's address; null for anything else. The window
 * fetches no remote image itself: the program does, and refuses a host name
 * that leads to this machine or its networks, which only it can resolve. A
 * browser that shows the page in development loads the image itself.
 */
export function imageSource(address: unknown, viaProgram: boolean = servedByProgram()): string | null {
  if (!isDrawableImage(address) || !/^https:\/\//i.test(address)) return null;
  return viaProgram ? IMAGE_SCHEME + address.slice("https://".length) : address;
}
