// Reaction lists: emoji compared without variation selectors, counts kept
// when at least 1, and the "me" flag of a realtime update settled in order.
import type { MessageReaction } from "../social/records";

export const QUICK_REACTIONS = ["👍", "👎", "❤️", "😂", "😮", "😢", "🔥", "🎉"] as const;

/** The emoji without U+FE0E / U+FE0F. */
export function bareEmoji(emoji: string): string {
  return emoji.replace(/[\uFE0E\uFE0F]/g, "");
}

export function sameEmoji(a: string, b: string): boolean {
  return bareEmoji(a) === bareEmoji(b);
}

/** Entries with a non-empty emoji and a count of at least 1 (truncated). */
export function normaliseReactions(list: unknown): MessageReaction[] {
  if (!Array.isArray(list)) return [];
  const out: MessageReaction[] = [];
  for (const r of list) {
    if (!r || typeof r !== "object") continue;
    const o = r as Record<string, unknown>;
    const emoji = typeof o.emoji === "string" ? o.emoji : "";
    const count = Math.trunc(Number(o.count));
    if (emoji === "" || !Number.isFinite(count) || count < 1) continue;
    out.push({ emoji, count, me: o.me === true });
  }
  return out;
}

export interface ReactionEvent {
  reactions?: unknown;
  actor_id?: unknown;
  emoji?: unknown;
  action?: unknown;
}

/**
 * A realtime reaction update merged with what the message had: each entry's
 * own boolean "me"; else, when the signed-in user acted on that emoji,
 * "added" / "removed"; else the previous flag of that emoji.
 */
export function mergeRealtimeReactions(
  previous: MessageReaction[],
  event: ReactionEvent,
  me: string | null,
): MessageReaction[] {
  if (!Array.isArray(event.reactions)) return previous;
  const raw = event.reactions as Array<Record<string, unknown>>;
  const list = normaliseReactions(raw);
  const mine = me !== null && event.actor_id === me && typeof event.emoji === "string";
  return list.map((entry) => {
    const source = raw.find((r) => r && typeof r === "object" && r.emoji === entry.emoji);
    if (source && typeof source.me === "boolean") return { ...entry, me: source.me };
    if (mine && sameEmoji(entry.emoji, event.emoji as string)) {
      if (event.action === "added") return { ...entry, me: true };
      if (event.action === "removed") return { ...entry, me: false };
    }
    const before = previous.find((p) => sameEmoji(p.emoji, entry.emoji));
    return { ...entry, me: before?.me ?? false };
  });
}

/** Whether toggling this emoji removes the signed-in user's reaction. */
export function togglingRemoves(list: MessageReaction[], emoji: string): boolean {
  return list.some((r) => sameEmoji(r.emoji, emoji) && r.me);
}
