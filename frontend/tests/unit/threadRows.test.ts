import { describe, expect, it } from "vitest";
import { messageRows, withPending, type Row } from "../../src/chat/threadRows";
import type { PendingMessage } from "../../src/chat/chatStore";
import type { ChatMessage } from "../../src/social/records";

// Local times, so that the calendar days do not depend on the machine's zone.
const at = (day: number, hour: number) => new Date(2026, 2, day, hour).toISOString();
const message = (id: string, sent_at: string): ChatMessage =>
  ({
    id,
    conversation_id: "g1",
    sender_id: "u-2",
    body: id,
    attachments: [],
    mentions: [],
    moderation: null,
    sent_at,
    reply_to: null,
    reactions: [],
  }) as unknown as ChatMessage;
const shape = (rows: Row[]) => rows.map((r) => `${r.key}${r.day ? "*" : ""}`);

describe("thread rows", () => {
  const OLD = [message("a", at(1, 9)), message("b", at(1, 20)), message("c", at(2, 8))];
  const built = { messages: OLD, rows: messageRows(OLD, null) };

  it("marks the first message of each day", () => {
    expect(shape(built.rows)).toEqual(["a*", "b", "c*"]);
  });

  it.each([
    {
      name: "a message appended on the same day",
      next: [...OLD, message("d", at(2, 9))],
      want: ["a*", "b", "c*", "d"],
    },
    { name: "a message appended on a new day", next: [...OLD, message("d", at(3, 9))], want: ["a*", "b", "c*", "d*"] },
    {
      name: "an older page of the same day: the old first message loses its separator",
      next: [message("y", at(1, 7)), message("z", at(1, 8)), ...OLD],
      want: ["y*", "z", "a", "b", "c*"],
    },
    { name: "an older page of another day", next: [message("z", at(0, 8)), ...OLD], want: ["z*", "a*", "b", "c*"] },
    {
      name: "a message changed in the middle",
      next: [OLD[0], message("b", at(1, 20)), OLD[2]],
      want: ["a*", "b", "c*"],
    },
  ])("$name: the same rows as built from nothing", ({ next, want }) => {
    const rows = messageRows(next, built);
    expect(shape(rows)).toEqual(want);
    expect(rows).toEqual(messageRows(next, null));
    // Each row holds the message now in the list, never an older copy.
    expect(rows.map((r) => (r.kind === "message" ? r.message : null))).toEqual(next);
    expect(rows.every((r, i) => r.kind === "message" && r.message === next[i])).toBe(true);
  });

  it("puts the pending messages after the loaded ones with their own separators", () => {
    const pending = [
      { client_message_id: "p1", created_at: Date.parse(at(2, 10)) },
      { client_message_id: "p2", created_at: Date.parse(at(4, 10)) },
    ] as PendingMessage[];
    expect(shape(withPending(built.rows, OLD, pending))).toEqual(["a*", "b", "c*", "pending-p1", "pending-p2*"]);
    expect(withPending(built.rows, OLD, [])).toBe(built.rows);
  });
});
