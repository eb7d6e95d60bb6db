// The social API client. Every request goes through one pipeline and one
// transport; inside the launcher the transport hands it to the program's raw
// proxy commands, so the page never talks to the backend itself. Ids, handles
// and tokens are URL-encoded as single path segments.
import type { SocialAnswer, SocialRequest } from "../api/client";
import { classifyFailure } from "./errors";
import type {
  ChatMessage,
  Conversation,
  Emote,
  Friend,
  FriendRequest,
  MessagePage,
  MessageReaction,
  SocialBan,
  UserHit,
} from "./records";

export type SocialTransport = (req: SocialRequest) => Promise<SocialAnswer>;
export type QueryValue = string | number | boolean | null | undefined;

export interface SocialCoreConfig {
  baseUrl: string;
  transport: SocialTransport;
}

export const NOT_CONFIGURED_TEXT =
  "[social-core] non configuré : appelle configureSocialCore(...) au boot de l'app avant getSocialClient()/getRealtime().";

let client: SocialClient | null = null;

/** Once per page; a second call does nothing. */
export function configureSocialCore(config: SocialCoreConfig): void {
  if (client) return;
  client = new SocialClient(config);
}

export function getSocialClient(): SocialClient {
  if (!client) throw new Error(NOT_CONFIGURED_TEXT);
  return client;
}

/** Tests only: forget the configuration. */
export function resetSocialCoreForTests(): void {
  client = null;
}

const seg = (value: string | number): string => encodeURIComponent(String(value));

export interface RequestSpec {
  method?: string;
  query?: Array<[string, QueryValue]>;
  body?: unknown;
  form?: FormData;
}

function dataOf<T>(body: unknown): T {
  return (body && typeof body === "object" ? (body as { data?: unknown }).data : undefined) as T;
}

export interface SendMessageBody {
  body: string | null;
  client_message_id: string;
  attachments?: unknown[];
  mentions?: string[];
  reply_to_id?: string;
}

export interface InviteSpec {
  tenant: string;
  target_server: string | null;
  policy: string;
  target_user_id: string | null;
  expires_in_seconds: number;
  max_uses: number;
}

export class SocialClient {
  private readonly base: string;
  private readonly transport: SocialTransport;

  constructor(config: SocialCoreConfig) {
    this.base = config.baseUrl.replace(/\/+$/, "");
    this.transport = config.transport;
  }

  url(path: string, query?: Array<[string, QueryValue]>): string {
    let url = this.base + (path.startsWith("/") ? path : `/${path}`);
    const pairs = (query ?? []).filter(([, v]) => v !== undefined && v !== null);
    if (pairs.length > 0)
      url += "?" + pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join("&");
    return url;
  }

  async request<T = unknown>(path: string, spec: RequestSpec = {}): Promise<T> {
    const headers: Record<string, string> = { Accept: "application/json" };
    let bodyText: string | null = null;
    if (spec.body !== undefined && !spec.form) {
      headers["Content-Type"] = "application/json";
      bodyText = JSON.stringify(spec.body);
    }
    const answer = await this.transport({
      url: this.url(path, spec.query),
      method: spec.method ?? "GET",
      headers,
      bodyText,
      form: spec.form ?? null,
    });
    let body: unknown = undefined;
    if (answer.bodyText) {
      try {
        body = JSON.parse(answer.bodyText);
      } catch {
        body = answer.bodyText;
      }
    }
    if (answer.status >= 200 && answer.status < 300) return body as T;
    throw classifyFailure(answer.status, body);
  }

  async data<T>(path: string, spec: RequestSpec = {}): Promise<T> {
    return dataOf<T>(await this.request(path, spec));
  }

  // Friends
  listFriends = () => this.data<Friend[]>("/v1/friends");
  searchUsers = (q: string) => this.data<UserHit[]>("/v1/friends/search", { query: [["q", q]] });
  listRequests = (direction: "incoming" | "outgoing") =>
    this.data<FriendRequest[]>("/v1/friends/requests", { query: [["direction", direction]] });
  sendRequest = (target: { handle: string } | { user_id: string }) =>
    this.data<unknown>("/v1/friends/requests", { method: "POST", body: target });
  acceptRequest = (id: number) => this.request(`/v1/friends/requests/${seg(id)}/accept`, { method: "POST" });
  declineRequest = (id: number) => this.request(`/v1/friends/requests/${seg(id)}/decline`, { method: "POST" });
  cancelRequest = (id: number) => this.request(`/v1/friends/requests/${seg(id)}`, { method: "DELETE" });
  removeFriend = (userId: string) => this.request(`/v1/friends/${seg(userId)}`, { method: "DELETE" });
  listBlocks = () => this.data<string[]>("/v1/friends/blocks");
  block = (userId: string) => this.request("/v1/friends/blocks", { method: "POST", body: { user_id: userId } });
  unblock = (userId: string) => this.request(`/v1/friends/blocks/${seg(userId)}`, { method: "DELETE" });

  // Conversations
  listConversations = () => this.data<Conversation[]>("/v1/me/conversations");
  getConversation = (id: string) => this.data<Conversation>(`/v1/me/conversations/${seg(id)}`);
  createConversation = (body: { kind: "dm" | "group"; members: string[]; name?: string }) =>
    this.data<Conversation>("/v1/me/conversations", { method: "POST", body });
  messages = (id: string, before?: string) =>
    this.request<MessagePage>(`/v1/me/conversations/${seg(id)}/messages`, {
      query:
        before === undefined
          ? [["limit", 50]]
          : [
              ["before", before],
              ["limit", 50],
            ],
    });
  sendMessage = (id: string, body: SendMessageBody) =>
    this.data<ChatMessage>(`/v1/me/conversations/${seg(id)}/messages`, { method: "POST", body });
  editMessage = (messageId: string, body: string) =>
    this.data<ChatMessage>(`/v1/me/messages/${seg(messageId)}`, { method: "PATCH", body: { body } });
  deleteMessage = (messageId: string) => this.request(`/v1/me/messages/${seg(messageId)}`, { method: "DELETE" });
  pinMessage = (messageId: string) =>
    this.data<ChatMessage>(`/v1/me/messages/${seg(messageId)}/pin`, { method: "POST" });
  unpinMessage = (messageId: string) =>
    this.data<ChatMessage>(`/v1/me/messages/${seg(messageId)}/pin`, { method: "DELETE" });
  react = (messageId: string, emoji: string) =>
    this.request<unknown>(`/v1/me/messages/${seg(messageId)}/reactions`, { method: "PUT", body: { emoji } });
  unreact = (messageId: string, emoji: string) =>
    this.request<unknown>(`/v1/me/messages/${seg(messageId)}/reactions`, {
      method: "DELETE",
      query: [["emoji", emoji]],
    });
  reveal = (messageId: string) =>
    this.data<{ body: string | null }>(`/v1/me/messages/${seg(messageId)}/reveal`, { method: "POST" });
  appeal = async (messageId: string) => {
    const d =
      (await this.data<Record<string, unknown> | null>(`/v1/me/messages/${seg(messageId)}/appeal`, {
        method: "POST",
      })) ?? {};
    return {
      id: typeof d.id === "string" || typeof d.id === "number" ? String(d.id) : messageId,
      status: typeof d.status === "string" ? d.status : "pending",
      created: d.created !== false,
      created_at: typeof d.created_at === "string" ? d.created_at : null,
    };
  };
  markRead = (id: string) => this.request(`/v1/me/conversations/${seg(id)}/read`, { method: "POST" });
  typing = (id: string) => this.request(`/v1/me/conversations/${seg(id)}/typing`, { method: "POST" });
  setFavorite = (id: string, on: boolean) =>
    this.request(`/v1/me/conversations/${seg(id)}/favorite`, { method: on ? "POST" : "DELETE" });
  updateConversation = (
    id: string,
    fields: { name?: string | null; description?: string | null; icon_url?: string | null },
  ) => this.data<Conversation>(`/v1/me/conversations/${seg(id)}`, { method: "PATCH", body: fields });
  pins = (id: string) => this.data<ChatMessage[]>(`/v1/me/conversations/${seg(id)}/pins`);
  searchMembers = (id: string, q: string) =>
    this.data<unknown>(`/v1/me/conversations/${seg(id)}/members/search`, {
      query: [
        ["q", q],
        ["limit", 5],
      ],
    });
  addMember = (id: string, userId: string) =>
    this.data<Conversation>(`/v1/me/conversations/${seg(id)}/members`, { method: "POST", body: { user_id: userId } });
  updateMember = (id: string, userId: string, change: { role: string } | { title: string | null }) =>
    this.request(`/v1/me/conversations/${seg(id)}/members/${seg(userId)}`, { method: "PATCH", body: change });
  removeMember = (id: string, userId: string) =>
    this.request(`/v1/me/conversations/${seg(id)}/members/${seg(userId)}`, { method: "DELETE" });
  promoteToGroup = (id: string, memberIds: string[]) =>
    this.data<Conversation>(`/v1/me/conversations/${seg(id)}/promote-to-group`, {
      method: "POST",
      body: { member_ids: memberIds },
    });
  transferOwnership = (id: string, userId: string) =>
    this.data<{ former_creator: string; new_creator: string }>(`/v1/me/conversations/${seg(id)}/transfer-ownership`, {
      method: "POST",
      body: { user_id: userId },
    });
  deleteConversation = (id: string) => this.request(`/v1/me/conversations/${seg(id)}`, { method: "DELETE" });

  // Uploads and GIFs
  uploadImage = async (file: File) => {
    const form = new FormData();
    form.append("file", file);
    const d = await this.data<{ url: string; width: number; height: number }>("/v1/me/chat/uploads", {
      method: "POST",
      form,
    });
    return { ...d, type: "image" as const };
  };
  gifSearch = (q: string, limit: number, offset: number) =>
    this.request<unknown>("/v1/giphy/search", {
      query: [
        ["q", q],
        ["limit", limit],
        ["offset", offset],
      ],
    });
  gifTrending = (limit: number) => this.request<unknown>("/v1/giphy/trending", { query: [["limit", limit]] });

  // Moderation
  socialBan = () => this.data<SocialBan | null>("/v1/me/social-ban");
  report = (r: { target_type: "message" | "user"; target_id: string; reason: string; details?: string }) => {
    const details = r.details?.trim();
    const body: Record<string, string> = { target_type: r.target_type, target_id: r.target_id, reason: r.reason };
    if (details) body.details = details;
    return this.data<unknown>("/v1/reports", { method: "POST", body });
  };

  // Emotes
  emotes = () => this.data<Emote[]>("/v1/emotes");

  // Joining
  acceptInvite = (token: string) =>
    this.data<{ tenant: string; target_server: string | null; channel: string }>(
      `/v1/social/invites/${seg(token)}/accept`,
      { method: "POST" },
    );
  previewInvite = (token: string) => this.data<unknown>(`/v1/social/invites/${seg(token)}/preview`);
  joinFriend = (userId: string) => this.request<unknown>(`/v1/social/join/${seg(userId)}`, { method: "POST" });
  createInvite = (spec: InviteSpec) =>
    this.data<{ token: string; [k: string]: unknown }>("/v1/social/invites", { method: "POST", body: spec });
}

/** A reaction list from a reply: data.reactions, else data, else reactions, else the reply. */
export function reactionListOf(reply: unknown): MessageReaction[] {
  const o = reply && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  const data = o.data && typeof o.data === "object" ? (o.data as Record<string, unknown>) : undefined;
  for (const candidate of [data?.reactions, o.data, o.reactions, reply]) {
    if (Array.isArray(candidate)) return candidate as MessageReaction[];
  }
  return [];
}
