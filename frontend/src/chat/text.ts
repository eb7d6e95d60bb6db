// Message text split into what the thread draws: mentions, join links (drawn
// as invitation cards), web addresses and plain text, plus the rules that
// read the links (trusted domains, video ids) and the emote codes.
import { DEEP_JOIN_PREFIX, webJoinPrefix } from "./join";

export type Piece =
  | { kind: "text"; text: string }
  | { kind: "mention"; text: string }
  | { kind: "join"; text: string; token: string }
  | { kind: "url"; text: string };

const TOKEN_RUN = /^[A-Za-z0-9._-]+/;
const MENTION = /^@[\p{L}\p{N}_-]+/u;
const WEB = /^https?:\/\/[^\s<]+/i;

function startsWithAt(text: string, i: number, prefix: string): boolean {
  return text.slice(i, i + prefix.length).toLowerCase() === prefix.toLowerCase();
}

/** Splits a body; adjacent plain characters form one text piece. */
export function splitBody(body: string): Piece[] {
  const out: Piece[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
  };
  const web = webJoinPrefix();
  for (let i = 0; i < body.length;) {
    const prefix = startsWithAt(body, i, DEEP_JOIN_PREFIX) ? DEEP_JOIN_PREFIX : startsWithAt(body, i, web) ? web : null;
    if (prefix) {
      const run = TOKEN_RUN.exec(body.slice(i + prefix.length));
      if (run) {
        flush();
        out.push({ kind: "join", text: body.slice(i, i + prefix.length + run[0].length), token: run[0] });
        i += prefix.length + run[0].length;
        continue;
      }
    }
    const rest = body.slice(i);
    const atBoundary = i === 0 || /\s/.test(body[i - 1]);
    const mention = body[i] === "@" && atBoundary ? MENTION.exec(rest) : null;
    if (mention) {
      flush();
      out.push({ kind: "mention", text: mention[0] });
      i += mention[0].length;
      continue;
    }
    const url = body[i] === "h" || body[i] === "H" ? WEB.exec(rest) : null;
    if (url) {
      flush();
      out.push({ kind: "url", text: url[0] });
      i += url[0].length;
      continue;
    }
    plain += body[i];
    i++;
  }
  flush();
  return out;
}

/** Whether the body holds a join link (for the notification text). */
export function hasJoinLink(body: string): boolean {
  return splitBody(body).some((p) => p.kind === "join");
}

/** A host is trusted when it equals a suffix or ends with "." and a suffix. */
export function isTrustedHost(host: string, suffixes: readonly string[]): boolean {
  const h = host.toLowerCase();
  return suffixes.some((s) => s !== "" && (h === s || h.endsWith(`.${s}`)));
}

const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;

/** The video id of a link to the video site, or null. */
export function youtubeId(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  const host = url.hostname.toLowerCase().replace(/^www\./, "");
  const parts = url.pathname.split("/").filter((p) => p !== "");
  let id: string | null = null;
  if (host === "youtu.be") id = parts[0] ?? null;
  else if (host === "youtube.com" || host === "m.youtube.com") {
    if (parts[0] === "watch") id = url.searchParams.get("v");
    else if (parts[0] === "embed" || parts[0] === "shorts" || parts[0] === "v") id = parts[1] ?? null;
  }
  return id && VIDEO_ID.test(id) ? id : null;
}

export type EmotePiece = { kind: "text"; text: string } | { kind: "emote"; code: string };

const EMOTE = /:([a-z0-9_]{2,32}):/g;

/** Splits text around ":code:" for the known codes; unknown codes stay text. */
export function splitEmotes(text: string, known: (code: string) => boolean): EmotePiece[] {
  const out: EmotePiece[] = [];
  let from = 0;
  for (const m of text.matchAll(EMOTE)) {
    const at = m.index ?? 0;
    if (!known(m[1])) continue;
    if (at > from) out.push({ kind: "text", text: text.slice(from, at) });
    out.push({ kind: "emote", code: m[1] });
    from = at + m[0].length;
  }
  if (from < text.length) out.push({ kind: "text", text: text.slice(from) });
  return out;
}
