// The rows of a conversation's thread: the loaded messages, then the pending
// ones, with a day separator where the day changes. The paging button sits
// above the rows, outside the list.
import type { ChatMessage } from "../social/records";
import type { PendingMessage } from "./chatStore";

export type Row =
  | { kind: "message"; key: string; message: ChatMessage; day: boolean }
  | { kind: "pending"; key: string; pending: PendingMessage; day: boolean };

// The calendar day of each message, kept per message object: a new message
// or page costs one date per new message, not one per loaded message.
const days = new WeakMap<object, string>();
function dayOf(item: object, when: string | number): string {
  let key = days.get(item);
  if (key === undefined) {
    const d = new Date(when);
    key = `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    days.set(item, key);
  }
  return key;
}

const messageRow = (m: ChatMessage, previousDay: string): Row => ({
  kind: "message",
  key: m.id,
  message: m,
  day: dayOf(m, m.sent_at) !== previousDay,
});

/** Whether `list` holds `part` unchanged, message for message, from `at` on. */
function holds(list: ChatMessage[], part: ChatMessage[], at: number): boolean {
  for (let i = 0; i < part.length; i++) if (list[at + i] !== part[i]) return false;
  return true;
}

/**
 * The rows of the loaded messages, a day separator where the day changes. A
 * new message at the end or a page at the start reuses the rows already
 * built; any other change builds them again.
 */
export function messageRows(messages: ChatMessage[], before: { messages: ChatMessage[]; rows: Row[] } | null): Row[] {
  const old = before?.messages;
  if (before && old === messages) return before.rows;
  if (before && old && old.length > 0 && messages.length > old.length) {
    if (holds(messages, old, 0)) {
      const rows = before.rows.slice();
      for (let i = old.length; i < messages.length; i++)
        rows.push(messageRow(messages[i], dayOf(messages[i - 1], messages[i - 1].sent_at)));
      return rows;
    }
    const added = messages.length - old.length;
    if (holds(messages, old, added)) {
      // The page, then the old first message, whose separator depends on the page's last day.
      const rows: Row[] = [];
      for (let i = 0; i <= added; i++)
        rows.push(messageRow(messages[i], i === 0 ? "" : dayOf(messages[i - 1], messages[i - 1].sent_at)));
      for (let i = 1; i < before.rows.length; i++) rows.push(before.rows[i]);
      return rows;
    }
  }
  const rows: Row[] = [];
  let last = "";
  for (const m of messages) {
    rows.push(messageRow(m, last));
    last = dayOf(m, m.sent_at);
  }
  return rows;
}

/** The thread's rows: the loaded messages, then the pending ones. */
export function withPending(rows: Row[], messages: ChatMessage[], pending: PendingMessage[]): Row[] {
  if (pending.length === 0) return rows;
  const out = rows.slice();
  let last = messages.length > 0 ? dayOf(messages[messages.length - 1], messages[messages.length - 1].sent_at) : "";
  for (const p of pending) {
    const day = dayOf(p, p.created_at);
    out.push({ kind: "pending", key: `pending-${p.client_message_id}`, pending: p, day: day !== last });
    last = day;
  }
  return out;
}
