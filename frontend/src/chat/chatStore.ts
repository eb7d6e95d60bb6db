// Conversations and messages of the signed-in player: loading, optimistic
// sending with client ids, reactions, pins, favourites and group changes.
// The realtime chat events that change them are chatRoutes.ts's.
import { create } from "zustand";
import { errorText } from "../bridge/errors";
import { getSocialClient, reactionListOf, type SendMessageBody } from "../social/client";
import { isSocialBanRefusal, withAuthRetry } from "../social/errors";
import { signedInUserId } from "../social/friends";
import { usePresenceCache } from "../social/presence";
import {
  ulid,
  type ChatAttachment,
  type ChatMessage,
  type Conversation,
  type ReplyPreview,
  type SocialBan,
} from "../social/records";
import { appendUnique, MAX_TEXT, replyPreviewOf } from "./messages";
import { normaliseReactions, togglingRemoves } from "./reactions";

export interface PendingMessage {
  client_message_id: string;
  conversation_id: string;
  body: string | null;
  attachments: ChatAttachment[];
  mentions: string[];
  created_at: number;
  status: "sending" | "failed";
  error?: string;
  reply_to_id?: string;
  reply_to?: ReplyPreview | null;
}

export interface SendOptions {
  attachments?: ChatAttachment[];
  mentions?: string[];
  replyToId?: string | null;
}

/** What the chat screens hear about, beyond the store: toasts and notifications. */
export interface ChatListeners {
  received?: (conv: Conversation | undefined, message: ChatMessage) => void;
  restored?: (conv: Conversation | undefined, message: ChatMessage, placed: boolean) => void;
  deleted?: (conv: Conversation, wasOpen: boolean) => void;
}

interface ChatState {
  convs: Record<string, Conversation>;
  convOrder: string[];
  loadingConvs: boolean;
  convError: string | null;
  messagesByConv: Record<string, ChatMessage[]>;
  loadedConvs: Record<string, true>;
  hasMoreByConv: Record<string, boolean>;
  loadingMessages: Record<string, boolean>;
  pendingByConv: Record<string, PendingMessage[]>;
  activeConvId: string | null;
  socialBan: SocialBan | null;

  fetchConversations: () => Promise<void>;
  upsertConversation: (conv: Conversation, first?: boolean) => void;
  openConversation: (id: string) => Promise<void>;
  closeConversation: () => void;
  loadOlder: (id: string) => Promise<void>;
  sendMessage: (id: string, text: string, options?: SendOptions) => Promise<void>;
  retryPending: (id: string, clientMessageId: string) => Promise<void>;
  deleteMessage: (messageId: string) => Promise<void>;
  editMessage: (messageId: string, text: string) => Promise<void>;
  pinMessage: (messageId: string) => Promise<void>;
  unpinMessage: (messageId: string) => Promise<void>;
  toggleReaction: (id: string, messageId: string, emoji: string) => Promise<void>;
  revealMessage: (messageId: string) => Promise<string | null>;
  toggleFavorite: (id: string) => Promise<void>;
  createDm: (userId: string) => Promise<Conversation>;
  createGroup: (memberIds: string[], name: string) => Promise<Conversation>;
  transferOwnership: (id: string, userId: string) => Promise<void>;
  deleteConversation: (id: string) => Promise<void>;
  patchConversation: (id: string, fields: Partial<Conversation>) => void;
  removeMemberOptimistic: (id: string, userId: string) => void;
  refreshSocialBan: () => Promise<void>;
  reset: () => void;
}

const empty = () => ({
  convs: {},
  convOrder: [],
  loadingConvs: false,
  convError: null,
  messagesByConv: {},
  loadedConvs: {},
  hasMoreByConv: {},
  loadingMessages: {},
  pendingByConv: {},
  activeConvId: null,
  socialBan: null,
});

export function toFront(order: string[], id: string): string[] {
  return [id, ...order.filter((x) => x !== id)];
}

function sortKey(c: Conversation): string {
  return c.last_message?.sent_at ?? c.updated_at ?? "";
}

/** Favourites first (newest favourite first), then by last activity; ties keep their order. */
export function sortedOrder(order: string[], convs: Record<string, Conversation>): string[] {
  return order
    .map((id, index) => ({ id, index, c: convs[id] }))
    .filter((x) => x.c)
    .sort((a, b) => {
      const fa = a.c.is_favorite ? 1 : 0;
      const fb = b.c.is_favorite ? 1 : 0;
      if (fa !== fb) return fb - fa;
      const ka = fa ? (a.c.favorited_at ?? "") : sortKey(a.c);
      const kb = fb ? (b.c.favorited_at ?? "") : sortKey(b.c);
      if (ka !== kb) return ka < kb ? 1 : -1;
      return a.index - b.index;
    })
    .map((x) => x.id);
}

function mapMessage(
  byConv: Record<string, ChatMessage[]>,
  messageId: string,
  change: (m: ChatMessage) => ChatMessage,
): { byConv: Record<string, ChatMessage[]>; convId: string | null } {
  for (const [convId, list] of Object.entries(byConv)) {
    const at = list.findIndex((m) => m.id === messageId);
    if (at < 0) continue;
    const next = [...list];
    next[at] = change(list[at]);
    return { byConv: { ...byConv, [convId]: next }, convId };
  }
  return { byConv, convId: null };
}

/** The conversation list's preview follows a deletion of the last message. */
export function markLastDeleted(
  convs: Record<string, Conversation>,
  convId: string | null,
  messageId: string,
  deletedAt: string,
): Record<string, Conversation> {
  for (const [id, conv] of Object.entries(convs)) {
    if ((convId !== null && id !== convId) || conv.last_message?.id !== messageId) continue;
    return { ...convs, [id]: { ...conv, last_message: { ...conv.last_message, body: null, deleted_at: deletedAt } } };
  }
  return convs;
}

function findMessage(byConv: Record<string, ChatMessage[]>, messageId: string): ChatMessage | undefined {
  for (const list of Object.values(byConv)) {
    const m = list.find((x) => x.id === messageId);
    if (m) return m;
  }
  return undefined;
}

export const useChatStore = create<ChatState>((set, get) => {
  const replaceMessage = (m: ChatMessage) =>
    set((st) => {
      const { byConv, convId } = mapMessage(st.messagesByConv, m.id, () => m);
      const conv = convId ? st.convs[convId] : undefined;
      const convs =
        conv && conv.last_message?.id === m.id ? { ...st.convs, [conv.id]: { ...conv, last_message: m } } : st.convs;
      return { messagesByConv: byConv, convs };
    });

  const delivered = (id: string, m: ChatMessage, clientId?: string) =>
    set((st) => {
      const conv = st.convs[id];
      const pending = (st.pendingByConv[id] ?? []).filter((p) => p.client_message_id !== clientId);
      const list = st.loadedConvs[id] ? appendUnique(st.messagesByConv[id] ?? [], m) : st.messagesByConv[id];
      return {
        pendingByConv: { ...st.pendingByConv, [id]: pending },
        messagesByConv: list ? { ...st.messagesByConv, [id]: list } : st.messagesByConv,
        convs: conv ? { ...st.convs, [id]: { ...conv, updated_at: m.sent_at, last_message: m } } : st.convs,
        convOrder: conv ? toFront(st.convOrder, id) : st.convOrder,
      };
    });

  const post = async (id: string, p: PendingMessage) => {
    const body: SendMessageBody = { body: p.body, client_message_id: p.client_message_id };
    if (p.mentions.length > 0) body.mentions = p.mentions;
    if (p.attachments.length > 0) body.attachments = p.attachments;
    if (p.reply_to_id) body.reply_to_id = p.reply_to_id;
    try {
      const m = await getSocialClient().sendMessage(id, body);
      delivered(id, m, p.client_message_id);
    } catch (err) {
      if (isSocialBanRefusal(err)) {
        set((st) => ({
          pendingByConv: {
            ...st.pendingByConv,
            [id]: (st.pendingByConv[id] ?? []).filter((x) => x.client_message_id !== p.client_message_id),
          },
        }));
        await get().refreshSocialBan();
        return;
      }
      set((st) => ({
        pendingByConv: {
          ...st.pendingByConv,
          [id]: (st.pendingByConv[id] ?? []).map((x) =>
            x.client_message_id === p.client_message_id
              ? { ...x, status: "failed" as const, error: errorText(err) }
              : x,
          ),
        },
      }));
    }
  };

  const markRead = async (id: string) => {
    set((st) => (st.convs[id] ? { convs: { ...st.convs, [id]: { ...st.convs[id], unread_count: 0 } } } : st));
    try {
      await getSocialClient().markRead(id);
      set((st) =>
        st.convs[id]
          ? {
              convs: {
                ...st.convs,
                [id]: { ...st.convs[id], unread_count: 0, my_last_read_at: new Date().toISOString() },
              },
            }
          : st,
      );
    } catch {
      // The read marker is best effort; the next read sends it again.
    }
  };

  return {
    ...empty(),

    fetchConversations: async () => {
      set({ loadingConvs: true, convError: null });
      try {
        const list = (await withAuthRetry("fetchConversations", () => getSocialClient().listConversations())) ?? [];
        const convs: Record<string, Conversation> = {};
        const order: string[] = [];
        const me = signedInUserId();
        const cache = usePresenceCache.getState();
        for (const c of list) {
          if (!c || typeof c.id !== "string") continue;
          const members = Array.isArray(c.members) ? c.members : [];
          convs[c.id] = { ...c, members };
          if (!order.includes(c.id)) order.push(c.id);
          for (const m of members) if (m.presence && m.user_id !== me) cache.put(m.user_id, m.presence);
        }
        set({ convs, convOrder: order, loadingConvs: false });
      } catch (err) {
        set({ loadingConvs: false, convError: errorText(err) });
      }
    },

    upsertConversation: (conv, first = true) =>
      set((st) => ({
        convs: { ...st.convs, [conv.id]: { ...conv, members: Array.isArray(conv.members) ? conv.members : [] } },
        convOrder: st.convOrder.includes(conv.id)
          ? st.convOrder
          : first
            ? [conv.id, ...st.convOrder]
            : [...st.convOrder, conv.id],
      })),

    openConversation: async (id) => {
      set((st) => ({
        activeConvId: id,
        convs: st.convs[id] ? { ...st.convs, [id]: { ...st.convs[id], unread_count: 0 } } : st.convs,
      }));
      if (!get().loadedConvs[id]) {
        set((st) => ({ loadingMessages: { ...st.loadingMessages, [id]: true } }));
        try {
          const page = await getSocialClient().messages(id);
          const list = [...(page?.data ?? [])].reverse();
          set((st) => ({
            messagesByConv: { ...st.messagesByConv, [id]: list },
            loadedConvs: { ...st.loadedConvs, [id]: true },
            hasMoreByConv: { ...st.hasMoreByConv, [id]: page?.meta?.has_more === true },
            loadingMessages: { ...st.loadingMessages, [id]: false },
          }));
        } catch (err) {
          set((st) => ({ loadingMessages: { ...st.loadingMessages, [id]: false }, convError: errorText(err) }));
          return;
        }
      }
      await markRead(id);
    },

    closeConversation: () => set({ activeConvId: null }),

    loadOlder: async (id) => {
      const st = get();
      const list = st.messagesByConv[id] ?? [];
      if (st.loadingMessages[id] || st.hasMoreByConv[id] === false || list.length === 0) return;
      set((s) => ({ loadingMessages: { ...s.loadingMessages, [id]: true } }));
      try {
        const page = await getSocialClient().messages(id, list[0].id);
        const older = [...(page?.data ?? [])].reverse();
        set((s) => {
          const current = s.messagesByConv[id] ?? [];
          // A page that repeats loaded messages is rare: the loaded ids are gathered only then.
          const paged = new Set(older.map((m) => m.id));
          const known = current.some((m) => paged.has(m.id)) ? new Set(current.map((m) => m.id)) : null;
          const fresh = known ? older.filter((m) => !known.has(m.id)) : older;
          return {
            messagesByConv: { ...s.messagesByConv, [id]: [...fresh, ...current] },
            hasMoreByConv: { ...s.hasMoreByConv, [id]: page?.meta?.has_more === true },
            loadingMessages: { ...s.loadingMessages, [id]: false },
          };
        });
      } catch (err) {
        set((s) => ({ loadingMessages: { ...s.loadingMessages, [id]: false }, convError: errorText(err) }));
      }
    },

    sendMessage: async (id, text, options = {}) => {
      const trimmed = text.trim();
      const attachments = options.attachments ?? [];
      if ((trimmed === "" && attachments.length === 0) || trimmed.length > MAX_TEXT) return;
      const replyToId = options.replyToId ?? undefined;
      const quoted = replyToId ? (get().messagesByConv[id] ?? []).find((m) => m.id === replyToId) : undefined;
      const pending: PendingMessage = {
        client_message_id: ulid(),
        conversation_id: id,
        body: trimmed === "" ? null : trimmed,
        attachments,
        mentions: options.mentions ?? [],
        created_at: Date.now(),
        status: "sending",
        reply_to_id: replyToId,
        reply_to: quoted ? replyPreviewOf(quoted) : null,
      };
      set((st) => ({ pendingByConv: { ...st.pendingByConv, [id]: [...(st.pendingByConv[id] ?? []), pending] } }));
      await post(id, pending);
    },

    retryPending: async (id, clientMessageId) => {
      const p = (get().pendingByConv[id] ?? []).find((x) => x.client_message_id === clientMessageId);
      if (!p) return;
      set((st) => ({
        pendingByConv: {
          ...st.pendingByConv,
          [id]: (st.pendingByConv[id] ?? []).map((x) =>
            x.client_message_id === clientMessageId ? { ...x, status: "sending" as const, error: undefined } : x,
          ),
        },
      }));
      await post(id, p);
    },

    deleteMessage: async (messageId) => {
      try {
        await getSocialClient().deleteMessage(messageId);
      } catch (err) {
        set({ convError: errorText(err) });
        return;
      }
      const deletedAt = new Date().toISOString();
      set((st) => ({
        messagesByConv: mapMessage(st.messagesByConv, messageId, (m) => ({ ...m, body: null, deleted_at: deletedAt }))
          .byConv,
        convs: markLastDeleted(st.convs, null, messageId, deletedAt),
      }));
    },

    editMessage: async (messageId, text) => {
      const trimmed = text.trim();
      if (trimmed === "" || trimmed.length > MAX_TEXT) return;
      try {
        replaceMessage(await getSocialClient().editMessage(messageId, trimmed));
      } catch (err) {
        set({ convError: errorText(err) });
      }
    },

    pinMessage: async (messageId) => {
      try {
        replaceMessage(await getSocialClient().pinMessage(messageId));
      } catch (err) {
        set({ convError: errorText(err) });
      }
    },

    unpinMessage: async (messageId) => {
      try {
        replaceMessage(await getSocialClient().unpinMessage(messageId));
      } catch (err) {
        set({ convError: errorText(err) });
      }
    },

    toggleReaction: async (_id, messageId, emoji) => {
      const m = findMessage(get().messagesByConv, messageId);
      const client = getSocialClient();
      const reply =
        m && togglingRemoves(m.reactions, emoji)
          ? await client.unreact(messageId, emoji)
          : await client.react(messageId, emoji);
      const reactions = normaliseReactions(reactionListOf(reply));
      set((st) => ({ messagesByConv: mapMessage(st.messagesByConv, messageId, (x) => ({ ...x, reactions })).byConv }));
    },

    revealMessage: async (messageId) => {
      try {
        const d = await getSocialClient().reveal(messageId);
        const body = d?.body ?? null;
        set((st) => ({ messagesByConv: mapMessage(st.messagesByConv, messageId, (m) => ({ ...m, body })).byConv }));
        return body;
      } catch (err) {
        set({ convError: errorText(err) });
        return null;
      }
    },

    toggleFavorite: async (id) => {
      const before = get().convs[id];
      if (!before) return;
      const on = !before.is_favorite;
      set((st) => {
        const convs = {
          ...st.convs,
          [id]: { ...before, is_favorite: on, favorited_at: on ? new Date().toISOString() : null },
        };
        return { convs, convOrder: sortedOrder(st.convOrder, convs) };
      });
      try {
        await getSocialClient().setFavorite(id, on);
      } catch (err) {
        set((st) => {
          const current = st.convs[id];
          if (!current) return st;
          const convs = {
            ...st.convs,
            [id]: { ...current, is_favorite: before.is_favorite, favorited_at: before.favorited_at ?? null },
          };
          return { convs, convOrder: sortedOrder(st.convOrder, convs), convError: errorText(err) };
        });
      }
    },

    createDm: async (userId) => {
      const conv = await getSocialClient().createConversation({ kind: "dm", members: [userId] });
      get().upsertConversation(conv);
      return conv;
    },

    createGroup: async (memberIds, name) => {
      const conv = await getSocialClient().createConversation({ kind: "group", members: memberIds, name });
      get().upsertConversation(conv);
      return conv;
    },

    transferOwnership: async (id, userId) => {
      await getSocialClient().transferOwnership(id, userId);
      const me = signedInUserId();
      set((st) => {
        const conv = st.convs[id];
        if (!conv) return st;
        const members = conv.members.map((m) =>
          m.user_id === userId ? { ...m, role: "creator" } : m.role === "creator" ? { ...m, role: "op" } : m,
        );
        const mine = members.find((m) => m.user_id === me)?.role ?? conv.my_role;
        return { convs: { ...st.convs, [id]: { ...conv, members, my_role: mine } } };
      });
      try {
        get().upsertConversation(await getSocialClient().getConversation(id));
      } catch {
        // The local copy already holds the new roles.
      }
    },

    deleteConversation: async (id) => {
      await getSocialClient().deleteConversation(id);
      dropConversation(id);
    },

    patchConversation: (id, fields) =>
      set((st) => (st.convs[id] ? { convs: { ...st.convs, [id]: { ...st.convs[id], ...fields } } } : st)),

    removeMemberOptimistic: (id, userId) =>
      set((st) =>
        st.convs[id]
          ? {
              convs: {
                ...st.convs,
                [id]: { ...st.convs[id], members: st.convs[id].members.filter((m) => m.user_id !== userId) },
              },
            }
          : st,
      ),

    refreshSocialBan: async () => {
      try {
        set({ socialBan: (await getSocialClient().socialBan()) ?? null });
      } catch (err) {
        console.warn("[chat] social ban refresh failed", err);
      }
    },

    reset: () => set(empty()),
  };
});

/** Forgets a conversation, its messages, flags and pending entries. */
export function dropConversation(id: string): void {
  useChatStore.setState((st) => {
    const strip = <T>(map: Record<string, T>) => {
      const next = { ...map };
      delete next[id];
      return next;
    };
    return {
      convs: strip(st.convs),
      convOrder: st.convOrder.filter((x) => x !== id),
      messagesByConv: strip(st.messagesByConv),
      loadedConvs: strip(st.loadedConvs),
      hasMoreByConv: strip(st.hasMoreByConv),
      loadingMessages: strip(st.loadingMessages),
      pendingByConv: strip(st.pendingByConv),
      activeConvId: st.activeConvId === id ? null : st.activeConvId,
    };
  });
}
