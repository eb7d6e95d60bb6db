// What the chat derives from messages: their state and banners, previews,
// pending-message hints, reply previews and the list operations (append once,
// restore in order).
import type { ChatMessage, Conversation, ReplyPreview } from "../social/records";
import { firstLetter } from "../ui/letter";

export const MAX_TEXT = 4000;

export type MessageState = "deleted" | "blocked" | "sender_banned" | "blocked_sender" | "flagged" | "normal";

export function isOverturned(m: ChatMessage): boolean {
  return !!m.moderation?.overturned_at;
}

/** The state, in order of precedence. */
export function messageState(m: ChatMessage, me: string | null, blocks: ReadonlySet<string>): MessageState {
  if (m.deleted_at) return "deleted";
  const mod = m.moderation;
  if (mod && mod.status === "blocked" && !isOverturned(m)) return "blocked";
  if (m.sender_banned && m.sender_id !== me) return "sender_banned";
  if (m.sender_id && blocks.has(m.sender_id)) return "blocked_sender";
  if (mod && mod.status !== "ok" && !isOverturned(m)) return "flagged";
  return "normal";
}

export const MODERATION_REASONS: Record<string, string> = {
  criminal: "Contenu illégal",
  harassment: "Propos blessants",
  nsfw: "Contenu sensible",
  selfharm: "Mise en danger",
  sexual_minors: "Contenu pédocriminel",
  violence: "Violence ou menaces",
  other: "Autre",
};

export function reasonText(reason: string): string {
  return MODERATION_REASONS[reason.trim().toLowerCase()] ?? reason;
}

/** The banner's reason line, upper-cased, for blocked and flagged messages. */
export function moderationLine(m: ChatMessage, state: MessageState): string {
  let line = state === "blocked" ? "Message bloqué par modération" : "Message signalé";
  const reason = m.moderation?.reason;
  if (reason && reason.trim() !== "") {
    const text = reasonText(reason).toUpperCase();
    const chars = [...text];
    line += " · " + (chars.length > 32 ? chars.slice(0, 32).join("") + "…" : text);
  }
  return line.toUpperCase();
}

export function bannerText(state: MessageState): string | null {
  if (state === "sender_banned") return "Utilisateur banni par modération";
  if (state === "blocked_sender") return "Message d'un utilisateur bloqué";
  return null;
}

/** The short label of previews and notifications, or null. */
export function shortModerationLabel(m: ChatMessage, me: string | null): string | null {
  if (m.sender_banned && m.sender_id !== me) return "(message d'un utilisateur banni)";
  if (isOverturned(m) || !m.moderation) return null;
  if (m.moderation.status === "blocked") return "(message bloqué par modération)";
  if (m.moderation.status !== "ok") return "(message modéré par l'IA)";
  return null;
}

function cut(text: string, n: number): string {
  const chars = [...text];
  return chars.length > n ? chars.slice(0, n).join("") + "…" : text;
}

/** The conversation list's preview of the last message. */
export function previewText(m: ChatMessage | null, me: string | null): string {
  if (!m) return "Pas encore de message";
  if (m.deleted_at) return "(message supprimé)";
  const prefix = m.sender_id !== null && m.sender_id === me ? "Vous : " : "";
  const label = shortModerationLabel(m, me);
  if (label) return prefix + label;
  if (!m.body && m.attachments.length > 0) return prefix + (m.attachments[0].type === "gif" ? "(GIF)" : "(image)");
  return prefix + cut(m.body ?? "", 40);
}

/** The hint after "Échec" on a pending message. */
export function pendingHint(error: string | null | undefined): string {
  if (!error) return "erreur réseau";
  const status = /\b([45][0-9]{2})\b/.exec(error);
  if (status) return `serveur indisponible (${status[1]})`;
  const lower = error.toLowerCase();
  if (lower.includes("timeout")) return "timeout réseau";
  if (lower.includes("csrf")) return "erreur de session (419)";
  return "erreur réseau";
}

/** A reply preview built from a loaded quoted message. */
export function replyPreviewOf(quoted: ChatMessage): ReplyPreview {
  const gone = !!quoted.deleted_at || (quoted.moderation?.status === "blocked" && !isOverturned(quoted));
  const excerpt = gone || !quoted.body ? null : [...quoted.body].slice(0, 120).join("");
  return {
    id: quoted.id,
    author: quoted.sender_id ? { id: quoted.sender_id, handle: null } : null,
    excerpt,
    deleted: gone,
  };
}

/** Appends unless a message with that id is present. */
export function appendUnique(list: ChatMessage[], m: ChatMessage): ChatMessage[] {
  return list.some((x) => x.id === m.id) ? list : [...list, m];
}

function compareMessages(a: ChatMessage, b: ChatMessage): number {
  const ta = Date.parse(a.sent_at);
  const tb = Date.parse(b.sent_at);
  if (Number.isFinite(ta) && Number.isFinite(tb) && ta !== tb) return ta - tb;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/**
 * A restored message put back in an oldest-first list: replaced when present,
 * else inserted before the first message that sorts after it, except at the
 * very front while older pages may exist. `placed` says whether it is in.
 */
export function restoreInto(
  list: ChatMessage[],
  m: ChatMessage,
  hasMore: boolean | undefined,
): { list: ChatMessage[]; placed: boolean } {
  const at = list.findIndex((x) => x.id === m.id);
  if (at >= 0) return { list: list.map((x, i) => (i === at ? m : x)), placed: true };
  let pos = list.findIndex((x) => compareMessages(m, x) < 0);
  if (pos < 0) pos = list.length;
  if (pos === 0 && hasMore !== false) return { list, placed: false };
  return { list: [...list.slice(0, pos), m, ...list.slice(pos)], placed: true };
}

export function displayName(c: Conversation, me: string | null): string {
  if (c.kind === "group") {
    const name = (c.name ?? "").trim();
    return name || "Groupe sans nom";
  }
  const other = c.members.find((m) => m.user_id !== me);
  return other?.handle || "Inconnu";
}

export function avatarLetter(name: string): string {
  return firstLetter(name) ?? "?";
}

export function unreadBadge(count: number, cap = 99): string {
  return count > cap ? `${cap}+` : String(count);
}
