// The realtime events the program forwards from the social service, and the
// narrow readers their handlers read them with. An event's data is the
// service's JSON: it is trusted for nothing until a reader has checked it.

/** Every event name a social area may route. */
export type RealtimeEventName =
  | "realtime.connected"
  | "connection.restored"
  | "presence.update"
  | "friend.request.incoming"
  | "friend.request.accepted"
  | "friend.request.resolved"
  | "friend.removed"
  | "build.published"
  | "system.announcement"
  | "join.intent"
  | "chat.message.received"
  | "chat.message.edited"
  | "chat.message.deleted"
  | "chat.message.restored"
  | "chat.message.reactions.updated"
  | "chat.message.mentioned"
  | "chat.typing"
  | "chat.read.updated"
  | "chat.conversation.updated"
  | "chat.conversation.deleted"
  | "chat.member.updated";

/** An event's data: always an object, whose members are read with the readers below. */
export type RealtimeData = Readonly<Record<string, unknown>>;
export type RealtimeHandler = (data: RealtimeData) => void | Promise<void>;
export type RealtimeRoutes = Partial<Record<RealtimeEventName, RealtimeHandler>>;

/** One "realtime-event" payload as it is routed. */
export interface RealtimeEvent {
  name: string;
  data: RealtimeData;
}

/** A JSON object, or null for anything else (arrays included). */
export function record(value: unknown): RealtimeData | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as RealtimeData) : null;
}

/** A string, or null for anything else. */
export function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/**
 * Reads a "realtime-event" payload: its name, and its data as an object (an
 * empty one when absent or not an object). Null when there is no name.
 */
export function parseRealtimeEvent(payload: unknown): RealtimeEvent | null {
  const envelope = record(payload);
  const name = envelope ? text(envelope.name) : null;
  if (name === null) return null;
  return { name, data: record(envelope?.data) ?? {} };
}
