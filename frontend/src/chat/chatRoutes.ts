// The realtime chat events, applied to the chat store, and the chat's
// registration as a social area: it loads with the other social stores and
// resets at sign-out.
import { getSocialClient } from "../social/client";
import { signedInUserId } from "../social/friends";
import { registerSocialArea } from "../social/realtime";
import { record, text as str, type RealtimeRoutes } from "../social/realtimeEvents";
import type { ChatMessage, Conversation } from "../social/records";
import { useTypingStore } from "../social/typingStore";
import { appendUnique, restoreInto } from "./messages";
import { mergeRealtimeReactions, normaliseReactions } from "./reactions";
import { dropConversation, markLastDeleted, toFront, useChatStore, type ChatListeners } from "./chatStore";

let listeners: ChatListeners = {};
export function setChatListeners(next: ChatListeners): void {
  listeners = next;
}

async function fetchAndStore(id: string): Promise<Conversation | undefined> {
  try {
    const conv = await getSocialClient().getConversation(id);
    if (conv && typeof conv.id === "string") {
      useChatStore.getState().upsertConversation(conv, true);
      return conv;
    }
  } catch (err) {
    console.warn("[chat] conversation fetch failed", err);
  }
  return undefined;
}

function isMessage(v: unknown): v is ChatMessage {
  return !!v && typeof v === "object" && typeof (v as ChatMessage).id === "string";
}

/** The realtime chat events, by name. */
export const chatRoutes = {
  "chat.message.received": async (d) => {
    const id = str(d.conversation_id);
    const m = d.message;
    if (!id || !isMessage(m)) return;
    const message: ChatMessage = {
      ...m,
      conversation_id: id,
      attachments: m.attachments ?? [],
      reactions: normaliseReactions(m.reactions),
    };
    const st = useChatStore.getState();
    if (!st.convs[id]) {
      const conv = await fetchAndStore(id);
      listeners.received?.(conv, message);
      return;
    }
    const active = st.activeConvId === id;
    useChatStore.setState((s) => {
      const conv = s.convs[id];
      const list = s.loadedConvs[id] ? appendUnique(s.messagesByConv[id] ?? [], message) : s.messagesByConv[id];
      return {
        messagesByConv: list ? { ...s.messagesByConv, [id]: list } : s.messagesByConv,
        convs: {
          ...s.convs,
          [id]: {
            ...conv,
            updated_at: message.sent_at,
            last_message: message,
            unread_count: active ? 0 : (conv.unread_count ?? 0) + 1,
          },
        },
        convOrder: toFront(s.convOrder, id),
      };
    });
    if (message.sender_id) useTypingStore.getState().clearTyping(id, message.sender_id);
    if (active)
      void getSocialClient()
        .markRead(id)
        .catch(() => undefined);
    listeners.received?.(useChatStore.getState().convs[id], message);
  },
  "chat.typing": (d) => {
    const id = str(d.conversation_id);
    const user = str(d.user_id);
    if (id && user) useTypingStore.getState().setTyping(id, user, str(d.handle));
  },
  "chat.message.deleted": (d) => {
    const id = str(d.conversation_id);
    const messageId = str(d.message_id);
    if (!id || !messageId) return;
    const deletedAt = new Date().toISOString();
    useChatStore.setState((st) => {
      const convs = markLastDeleted(st.convs, id, messageId, deletedAt);
      const list = st.messagesByConv[id];
      if (!list) return convs === st.convs ? st : { convs };
      return {
        convs,
        messagesByConv: {
          ...st.messagesByConv,
          [id]: list.map((m) => (m.id === messageId ? { ...m, body: null, deleted_at: deletedAt } : m)),
        },
      };
    });
  },
  "chat.read.updated": () => undefined,
  "chat.conversation.updated": async (d) => {
    const id = str(d.conversation_id);
    if (!id) return;
    const action = str(d.action);
    if (action === "created" || action === "member_added" || action === "member_removed") {
      await fetchAndStore(id);
    } else if (action === "renamed") {
      const p = record(d.payload) ?? {};
      useChatStore.getState().patchConversation(id, { name: str(p.name), icon_url: str(p.icon_url) });
    }
  },
  "chat.message.edited": (d) => {
    const id = str(d.conversation_id);
    const m = d.message;
    if (!id || !isMessage(m)) return;
    useChatStore.setState((st) => {
      const list = st.messagesByConv[id];
      const conv = st.convs[id];
      return {
        messagesByConv: list
          ? { ...st.messagesByConv, [id]: list.map((x) => (x.id === m.id ? m : x)) }
          : st.messagesByConv,
        convs: conv && conv.last_message?.id === m.id ? { ...st.convs, [id]: { ...conv, last_message: m } } : st.convs,
      };
    });
  },
  "chat.message.restored": async (d) => {
    const id = str(d.conversation_id);
    const m = d.message;
    if (!id || !isMessage(m)) return;
    const st = useChatStore.getState();
    if (!st.convs[id]) {
      const conv = await fetchAndStore(id);
      listeners.restored?.(conv, m, false);
      return;
    }
    let placed = false;
    useChatStore.setState((s) => {
      const conv = s.convs[id];
      const list = s.messagesByConv[id];
      let messagesByConv = s.messagesByConv;
      if (s.loadedConvs[id] && list) {
        const out = restoreInto(list, m, s.hasMoreByConv[id]);
        placed = out.placed;
        messagesByConv = { ...s.messagesByConv, [id]: out.list };
      }
      const newer = !conv.last_message || (Date.parse(m.sent_at) || 0) >= (Date.parse(conv.last_message.sent_at) || 0);
      return {
        messagesByConv,
        convs: newer ? { ...s.convs, [id]: { ...conv, last_message: m, updated_at: m.sent_at } } : s.convs,
      };
    });
    listeners.restored?.(useChatStore.getState().convs[id], m, placed);
  },
  "chat.message.reactions.updated": (d) => {
    const id = str(d.conversation_id);
    const messageId = str(d.message_id);
    if (!id || !messageId) return;
    const me = signedInUserId();
    useChatStore.setState((st) => {
      const list = st.messagesByConv[id];
      if (!list?.some((m) => m.id === messageId)) return st;
      return {
        messagesByConv: {
          ...st.messagesByConv,
          [id]: list.map((m) =>
            m.id === messageId ? { ...m, reactions: mergeRealtimeReactions(m.reactions, d, me) } : m,
          ),
        },
      };
    });
  },
  "chat.message.mentioned": (d) => {
    const id = str(d.conversation_id);
    if (!id) return;
    useChatStore.setState((st) =>
      st.convs[id] && st.activeConvId !== id
        ? { convs: { ...st.convs, [id]: { ...st.convs[id], unread_count: (st.convs[id].unread_count ?? 0) + 1 } } }
        : st,
    );
  },
  "chat.conversation.deleted": (d) => {
    const id = str(d.conversation_id);
    if (!id) return;
    const st = useChatStore.getState();
    const conv = st.convs[id];
    const wasOpen = st.activeConvId === id;
    dropConversation(id);
    if (conv) listeners.deleted?.(conv, wasOpen);
  },
  "chat.member.updated": (d) => {
    const id = str(d.conversation_id);
    const user = str(d.user_id);
    if (!id || !user) return;
    const me = signedInUserId();
    useChatStore.setState((st) => {
      const conv = st.convs[id];
      if (!conv) return st;
      const change: Record<string, unknown> = {};
      if (typeof d.role === "string") change.role = d.role;
      if ("title" in d) change.title = str(d.title);
      if ("title_color" in d) change.title_color = str(d.title_color);
      const members = conv.members.map((m) => (m.user_id === user ? { ...m, ...change } : m));
      const next: Conversation = { ...conv, members };
      if (user === me && conv.my_role !== undefined && conv.my_role !== null) {
        if (typeof d.role === "string") next.my_role = d.role;
        if ("title" in d) next.my_title = str(d.title);
        if ("title_color" in d) next.my_title_color = str(d.title_color);
      }
      return { convs: { ...st.convs, [id]: next } };
    });
  },
} satisfies RealtimeRoutes;

registerSocialArea({
  load: () => useChatStore.getState().fetchConversations(),
  reset: () => useChatStore.getState().reset(),
  routes: chatRoutes,
});
