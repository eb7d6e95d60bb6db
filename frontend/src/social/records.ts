// Social records as the backend sends them. Identifiers are strings unless
// noted; instants are ISO 8601 text.

export type PresenceStatus = "online" | "away" | "dnd" | "invisible" | "offline";

export interface PresenceDetails {
  kind: "in_launcher" | "in_game" | string;
  tenant?: string | null;
  game_session?: { server_name?: string | null; joinable?: boolean } | null;
}

export interface UserPresence {
  status: PresenceStatus | string;
  presence: PresenceDetails | null;
  last_seen_at?: string | null;
}

export interface UserRef {
  id: string;
  handle?: string | null;
  name?: string | null;
  avatar_url?: string | null;
  certified?: boolean;
}

export interface Friend {
  user_id: string;
  handle?: string | null;
  name?: string | null;
  avatar_url?: string | null;
  certified?: boolean;
  status?: PresenceStatus | string;
  presence?: PresenceDetails | null;
  last_seen_at?: string | null;
}

export interface FriendRequest {
  id: number;
  status: "pending" | string;
  message?: string | null;
  requester: UserRef | null;
  recipient: UserRef | null;
  created_at?: string | null;
}

export interface UserHit {
  user_id: string;
  handle?: string | null;
  name?: string | null;
  avatar_url?: string | null;
  certified?: boolean;
}

export interface ConversationMember {
  user_id: string;
  handle?: string | null;
  avatar_url?: string | null;
  role?: "creator" | "op" | "member" | string;
  title?: string | null;
  title_color?: string | null;
  certified?: boolean;
  presence?: UserPresence;
}

export interface ChatAttachment {
  type: "image" | "gif" | string;
  url: string;
  width?: number;
  height?: number;
  giphy_id?: string;
}

export interface ReplyPreview {
  id: string;
  author: { id: string; handle: string | null } | null;
  excerpt: string | null;
  deleted: boolean;
}

export interface MessageModeration {
  status: "ok" | "blocked" | string;
  reason?: string | null;
  overturned_at?: string | null;
}

export interface MessageReaction {
  emoji: string;
  count: number;
  me: boolean;
}

export interface ChatMessage {
  id: string;
  conversation_id: string;
  sender_id: string | null;
  body: string | null;
  attachments: ChatAttachment[];
  mentions: string[];
  moderation: MessageModeration | null;
  sent_at: string;
  edited_at?: string | null;
  deleted_at?: string | null;
  pinned_at?: string | null;
  pinned_by?: string | null;
  client_message_id?: string | null;
  reply_to: ReplyPreview | null;
  reactions: MessageReaction[];
  sender_banned?: boolean;
  appeal_submitted?: boolean;
}

export interface Conversation {
  id: string;
  kind: "dm" | "group" | string;
  name?: string | null;
  description?: string | null;
  icon_url?: string | null;
  members: ConversationMember[];
  my_role?: string | null;
  my_title?: string | null;
  my_title_color?: string | null;
  unread_count: number;
  my_last_read_at?: string | null;
  last_message: ChatMessage | null;
  updated_at?: string | null;
  created_at?: string | null;
  is_favorite?: boolean;
  favorited_at?: string | null;
}

export interface SocialBan {
  type: "permanent" | "temp" | string;
  expires_at: string | null;
  reason?: string | null;
  source?: string | null;
  applied_at?: string | null;
}

export interface Emote {
  code: string;
  tenant: string;
  url: string;
}

export interface MessagePage {
  data: ChatMessage[];
  meta?: { has_more?: boolean };
}

export interface PrivacySettings {
  friend_request_policy: "everyone" | "friends_of_friends" | "nobody" | string;
  joinable_by: "everyone" | "friends" | "nobody" | string;
  discord_rich_presence: boolean;
}

const ULID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

function randomBytes(n: number): Uint8Array {
  const bytes = new Uint8Array(n);
  const c = globalThis.crypto;
  if (c && typeof c.getRandomValues === "function") c.getRandomValues(bytes);
  else for (let i = 0; i < n; i++) bytes[i] = Math.floor(Math.random() * 256);
  return bytes;
}

/** 26 characters: 10 of the time in milliseconds, 16 random. */
export function ulid(nowMs: number = Date.now()): string {
  let time = "";
  let t = Math.max(0, Math.floor(nowMs));
  for (let i = 0; i < 10; i++) {
    time = ULID_ALPHABET[t % 32] + time;
    t = Math.floor(t / 32);
  }
  let rest = "";
  for (const b of randomBytes(16)) rest += ULID_ALPHABET[b % 32];
  return time + rest;
}

export function localId(nowMs?: number): string {
  return `local-${ulid(nowMs)}`;
}
