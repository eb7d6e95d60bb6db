// The chat page: the conversation list on the left, the open conversation on
// the right with its header, members panel, thread and composer.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { observeElementOffset, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { useShallow } from "zustand/react/shallow";
import s from "./chat.module.css";
import { Avatar } from "../ui/Avatar";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { Menu, MenuButton, MenuContent, MenuSeparator } from "../ui/Menu";
import { useRovingThread } from "./rovingThread";
import { Tooltip } from "../ui/Tooltip";
import { useNarrow } from "../ui/useNarrow";
import { useConfirm } from "../ui/Confirm";
import { socialToast as toast } from "../social/toaster";
import { getSocialClient } from "../social/client";
import { useEmoteCatalogue } from "../social/emoteCatalogue";
import { blockUser, friendsNow, unblockUser, useBlocks, useFriends } from "../social/friends";
import { usePresenceCache } from "../social/presence";
import type { ChatMessage, Conversation } from "../social/records";
import { useTypingStore } from "../social/typingStore";
import { useAuthStore } from "../auth/authStore";
import { useChatStore, type PendingMessage } from "./chatStore";
import { avatarLetter, displayName, previewText, unreadBadge } from "./messages";
import { dayLabel, typingText } from "./notices";
import { imageSource } from "../ui/imageAddress";
import { DATA_COLOUR_DEFAULTS } from "../ui/color";
import { Composer } from "./Composer";
import { MenuItem } from "./MenuItem";
import { messageRows, withPending, type Row } from "./threadRows";
import { MessageView, PendingView } from "./Message";
import { TitlePill } from "./MessageParts";
import { AddFriendsDialog } from "./AddFriendsDialog";
import { GroupDialog } from "./GroupDialog";
import { NewConversationDialog } from "./NewConversationDialog";
import { PinsDialog } from "./PinsDialog";
import { ReportDialog } from "./ReportDialog";

const FOLLOW_PX = 80;
const HIGHLIGHT_MS = 1500;

function ConvAvatar({ conv, me, size = 36 }: { conv: Conversation; me: string | null; size?: number }) {
  const name = displayName(conv, me);
  const src = conv.kind === "group" ? conv.icon_url : conv.members.find((m) => m.user_id !== me)?.avatar_url;
  return <Avatar size={size} square={conv.kind === "group"} letter={avatarLetter(name)} src={imageSource(src)} />;
}

function presenceWord(status: string | undefined, inGame: boolean): string {
  if (status === "online") return inGame ? "En jeu" : "En ligne";
  if (status === "away") return "Absent";
  if (status === "dnd") return "Ne pas déranger";
  return "Hors ligne";
}

const Header = memo(function Header({
  conv,
  me,
  membersShown,
  onToggleMembers,
  onClosed,
}: {
  conv: Conversation;
  me: string | null;
  membersShown: boolean;
  onToggleMembers: () => void;
  onClosed: () => void;
}) {
  const confirm = useConfirm();
  const store = useChatStore.getState();
  const other = conv.kind === "dm" ? conv.members.find((m) => m.user_id !== me) : undefined;
  const friend = useFriends((l) => (other ? l.byId[other.user_id] : undefined));
  const blocks = useBlocks();
  const [menu, setMenu] = useState(false);
  const [pins, setPins] = useState(false);
  const [manage, setManage] = useState(false);
  const [addFriends, setAddFriends] = useState(false);
  const blocked = other ? blocks.has(other.user_id) : false;
  let sub: string | null = null;
  if (conv.kind === "group") {
    sub = `${conv.members.length} membres`;
    const d = (conv.description ?? "").trim();
    if (d) sub += " · " + ([...d].length > 60 ? [...d].slice(0, 59).join("") + "…" : d);
  }
  // A direct conversation's presence follows the name and badge on their line.
  const presence =
    conv.kind === "dm" && friend ? presenceWord(friend.status ?? undefined, friend.presence?.kind === "in_game") : null;
  const leave = async () => {
    const ok = await confirm({
      title: "Quitter ce groupe ?",
      body: "Tu ne recevras plus les messages tant que personne ne te re-invite.",
      confirmLabel: "Quitter",
      variant: "danger",
    });
    if (!ok || !me) return;
    try {
      await getSocialClient().removeMember(conv.id, me);
      store.removeMemberOptimistic(conv.id, me);
      onClosed();
    } catch (err) {
      console.warn("[chat] leave group failed", err);
    }
  };
  const report = async () => {
    if (!other) return;
    try {
      await getSocialClient().report({ target_type: "user", target_id: other.user_id, reason: "inappropriate" });
      toast.success("Signalement envoyé");
    } catch (err) {
      console.warn("[chat] report failed", err);
    }
  };
  const toggleBlock = async () => {
    if (!other) return;
    try {
      await (blocked ? unblockUser(other.user_id) : blockUser(other.user_id));
    } catch (err) {
      console.warn("[chat] block failed", err);
    }
  };
  return (
    <div className={s.head}>
      <ConvAvatar conv={conv} me={me} />
      <div className={s.headText}>
        <div className={s.headName}>
          <span className={s.headTitle} dir="auto">
            {displayName(conv, me)}
          </span>
          {other?.certified && (
            <span role="img" aria-label="Compte certifié" title="Compte certifié" className={s.headBadge}>
              <Icon name="verified" size={13} />
            </span>
          )}
          {presence && <span className={s.headPresence}>{`· ${presence}`}</span>}
        </div>
        {sub && <div className={s.headSub}>{sub}</div>}
      </div>
      {conv.kind === "group" && (
        <Tooltip label={membersShown ? "Masquer les membres" : "Afficher les membres"} side="bottom">
          <button
            type="button"
            className={s.actBtn}
            aria-label={membersShown ? "Masquer les membres" : "Afficher les membres"}
            onClick={onToggleMembers}
          >
            <Icon name="users" size={16} />
          </button>
        </Tooltip>
      )}
      <Menu open={menu} onOpenChange={setMenu}>
        <Tooltip label="Options" side="bottom">
          <MenuButton>
            <button type="button" className={s.actBtn} aria-label="Options">
              <Icon name="dots" size={16} />
            </button>
          </MenuButton>
        </Tooltip>
        <MenuContent className={s.menu} label="Options de la conversation" align="end">
          <MenuItem onSelect={() => void store.toggleFavorite(conv.id)}>
            ★ {conv.is_favorite ? "Retirer des favoris" : "Ajouter aux favoris"}
          </MenuItem>
          <MenuSeparator className={s.menuSep} />
          {conv.kind === "group" ? (
            <>
              <MenuItem onSelect={() => setManage(true)}>
                <Icon name="settings" size={13} /> Gérer le groupe
              </MenuItem>
              <MenuItem onSelect={() => setPins(true)}>📌 Messages épinglés</MenuItem>
              <MenuItem danger onSelect={() => void leave()}>
                <Icon name="logout" size={13} /> Quitter le groupe
              </MenuItem>
            </>
          ) : (
            <>
              <MenuItem onSelect={() => setAddFriends(true)}>
                <Icon name="userPlus" size={13} /> Ajouter des amis (→ groupe)
              </MenuItem>
              <MenuItem onSelect={() => void toggleBlock()}>{blocked ? "Débloquer" : "Bloquer"}</MenuItem>
              <MenuItem onSelect={() => void report()}>Signaler</MenuItem>
            </>
          )}
        </MenuContent>
      </Menu>
      {pins && <PinsDialog conv={conv} onClose={() => setPins(false)} onJump={(id) => jumpTo(id)} />}
      {manage && <GroupDialog conv={conv} me={me} onClose={() => setManage(false)} onLeft={onClosed} />}
      {addFriends && (
        <AddFriendsDialog
          conv={conv}
          onClose={() => setAddFriends(false)}
          onOpen={(id) => void store.openConversation(id)}
        />
      )}
    </div>
  );
});

// Jumps go through the thread that is mounted.
let jumpTo: (id: string) => void = () => undefined;

const MembersPanel = memo(function MembersPanel({
  conv,
  me,
  onManage,
  bottom,
  onClose,
}: {
  conv: Conversation;
  me: string | null;
  onManage: () => void;
  /** Over the thread (a narrow window): how much of the column's foot, the composer's, it leaves free. */
  bottom?: number;
  /** Over the thread: Escape closes it. */
  onClose?: () => void;
}) {
  // The map changes in place: its counter says when to draw again.
  useFriends((l) => l.version);
  const friends = friendsNow().byId;
  const order: Record<string, number> = { creator: 0, op: 1, member: 2 };
  const list = [...conv.members].sort(
    (a, b) =>
      (order[a.role ?? "member"] ?? 2) - (order[b.role ?? "member"] ?? 2) ||
      (a.handle ?? "").localeCompare(b.handle ?? ""),
  );
  return (
    <aside
      className={s.members}
      aria-label="Membres"
      style={bottom !== undefined ? { bottom } : undefined}
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !onClose) return;
        e.stopPropagation();
        onClose();
      }}
    >
      <div className={s.membersHead}>Membres · {conv.members.length}</div>
      {list.map((m) => {
        const p = friends[m.user_id]
          ? { status: friends[m.user_id].status, presence: friends[m.user_id].presence }
          : m.presence;
        const status = p?.status === "online" || p?.status === "away" || p?.status === "dnd" ? p.status : "offline";
        const playing =
          p?.presence?.kind === "in_game"
            ? `Joue sur ${p.presence.tenant || "un jeu"}`
            : p?.presence?.kind === "in_launcher"
              ? "Sur le launcher"
              : null;
        return (
          <div key={m.user_id} className={s.memberRow}>
            <Avatar size={28} letter={m.handle} status={status} src={imageSource(m.avatar_url)} />
            <div className={s.grow}>
              {/* One line beside the avatar: a long handle ends in an ellipsis, the title and role stay whole. */}
              <div className={s.memberName} data-member-name>
                {m.title && (
                  <TitlePill title={m.title} color={m.title_color} fallback={DATA_COLOUR_DEFAULTS.memberTitle} />
                )}
                <span
                  className={s.memberHandle}
                  dir="auto"
                  title={m.user_id === me ? undefined : (m.handle ?? undefined)}
                >
                  {m.user_id === me ? "Moi" : m.handle}
                </span>
                {m.role === "op" && <span className={s.role}>OP</span>}
                {m.role === "creator" && <span className={s.role}>👑 Créateur</span>}
              </div>
              {playing && <div className={s.memberLine}>{playing}</div>}
            </div>
          </div>
        );
      })}
      <Button size="sm" variant="ghost" onClick={onManage}>
        <Icon name="settings" size={13} /> Gérer le groupe
      </Button>
    </aside>
  );
});

const DaySeparator = memo(function DaySeparator({ when }: { when: string | number }) {
  return <div className={s.day}>{dayLabel(new Date(when), new Date())}</div>;
});

const ESTIMATED_ROW_PX = 64;
// The paging button's band above the rows.
const HEAD_PX = 44;
const ANCHOR_HOLD_MS = 1500;

// What changes on a conversation with each message: its preview, its time and
// its unread count. Nothing the open thread draws reads them.
const ACTIVITY = new Set<string>(["last_message", "updated_at", "unread_count"]);

function sameBesidesActivity(a: Conversation, b: Conversation): boolean {
  const ka = Object.keys(a).filter((k) => !ACTIVITY.has(k));
  const kb = Object.keys(b).filter((k) => !ACTIVITY.has(k));
  return (
    ka.length === kb.length &&
    ka.every((k) => (a as unknown as Record<string, unknown>)[k] === (b as unknown as Record<string, unknown>)[k])
  );
}

/**
 * The conversation as the open thread reads it: the same object while only
 * its activity changes, so an incoming message does not draw the header, the
 * members panel, the composer and every row again.
 */
function useSteadyConversation(conv: Conversation): Conversation {
  const kept = useRef(conv);
  if (kept.current !== conv && !sameBesidesActivity(kept.current, conv)) kept.current = conv;
  return kept.current;
}

/**
 * Reads out once a message from someone else that arrives at the end; the
 * drawn rows themselves come and go as the list scrolls. Its own component,
 * so that saying it draws this line alone, not the thread.
 */
const Announcer = memo(function Announcer({ conv, me }: { conv: Conversation; me: string | null }) {
  const newest = useChatStore((st) => {
    const list = st.messagesByConv[conv.id];
    return list && list.length ? list[list.length - 1] : null;
  });
  const [announce, setAnnounce] = useState("");
  const lastSeen = useRef<string | null>(null);
  useEffect(() => {
    if (!newest || newest.id === lastSeen.current) return;
    const first = lastSeen.current === null;
    lastSeen.current = newest.id;
    if (first || newest.sender_id === me) return;
    const who = conv.members.find((x) => x.user_id === newest.sender_id)?.handle ?? "un membre";
    setAnnounce(`Nouveau message de ${who}${newest.body ? ` : ${[...newest.body].slice(0, 140).join("")}` : ""}`);
  }, [newest, me, conv.members]);
  return (
    <div className={s.srOnly} role="status">
      {announce}
    </div>
  );
});

function Thread({ conv: liveConv, me }: { conv: Conversation; me: string | null }) {
  const conv = useSteadyConversation(liveConv);
  const messages = useChatStore((st) => st.messagesByConv[conv.id]) ?? NO_MESSAGES;
  const pending = useChatStore((st) => st.pendingByConv[conv.id]) ?? NO_PENDING;
  const loading = useChatStore((st) => !!st.loadingMessages[conv.id]);
  const hasMore = useChatStore((st) => st.hasMoreByConv[conv.id] !== false);
  const typing = useTypingStore((st) => st.byConv[conv.id]);
  // One reader of the blocks for the whole thread, rather than one per row.
  const blocks = useBlocks();
  const [replyTo, setReplyTo] = useState<ChatMessage | null>(null);
  const [reporting, setReporting] = useState<ChatMessage | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  // Over a narrow window the members panel covers the thread: shown on demand only.
  const narrow = useNarrow();
  const [membersShown, setMembersShown] = useState(() => !narrow);
  const [manage, setManage] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  // The message the reader was on when older messages were asked for, how far
  // below the top of the view it was, and until when it is held there.
  const anchor = useRef<{ id: string; offset: number; until: number | null } | null>(null);

  const built = useRef<{ messages: ChatMessage[]; rows: Row[] } | null>(null);
  const rows = useMemo(() => {
    const base = messageRows(messages, built.current);
    built.current = { messages, rows: base };
    return withPending(base, messages, pending);
  }, [messages, pending]);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  useRovingThread(scroller);
  // Where the view was at the end when the thread last looked, and the list.
  const endTop = useRef<number | null>(null);
  const listRef = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  const placed = useRef<Row[]>(rows);
  if (placed.current !== rows) {
    // A view at the end that gets rows at the end goes to the new end in
    // this very render: the list works out the rows to draw from there, so
    // the scroll to the end that follows has nothing left to draw.
    const before = placed.current;
    placed.current = rows;
    const prev = listRef.current;
    const at = before.length;
    if (
      prev &&
      follow.current &&
      endTop.current !== null &&
      prev.scrollOffset === endTop.current &&
      at > 0 &&
      rows.length > at &&
      rows[0].key === before[0].key &&
      rows[at - 1].key === before[at - 1].key
    ) {
      let added = 0;
      for (let i = at; i < rows.length; i++) added += prev.itemSizeCache.get(rows[i].key) ?? ESTIMATED_ROW_PX;
      prev.scrollOffset += added;
      endTop.current = null;
    }
  }
  // The view's own moves to the end are no reader scrolling: read as such, the
  // list would draw the thread again for the scroll alone.
  const observeOffset = useCallback(
    (instance: Virtualizer<HTMLDivElement, Element>, cb: (offset: number, isScrolling: boolean) => void) =>
      observeElementOffset(instance, (offset, isScrolling) => {
        const el = instance.scrollElement;
        cb(offset, isScrolling && !(el && Math.abs(el.scrollHeight - el.clientHeight - offset) < 1.5));
      }),
    [],
  );
  const list = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    getItemKey: useCallback((i: number) => rowsRef.current[i]?.key ?? i, []),
    paddingStart: HEAD_PX,
    // When rows come in above (an older page), the row at the top of the view
    // keeps its place: the list moves the scroll position by what was added
    // before it works out which rows to draw, so the rows in view stay drawn.
    anchorTo: "end",
    overscan: 8,
    // Scrolling and measuring move the drawn rows in place; the thread draws
    // again only when the range of rows changes.
    directDomUpdates: true,
    directDomUpdatesMode: "position",
    observeElementOffset: observeOffset,
  });
  listRef.current = list;

  useEffect(() => {
    follow.current = true;
    anchor.current = null;
    setReplyTo(null);
  }, [conv.id]);
  // The list keeps the row at the top of the view in place; the reader's
  // message is put back exactly, also while the rows around it are measured.
  // Whether a message is held there.
  const holdAnchor = useCallback((): boolean => {
    const el = scroller.current;
    const held = anchor.current;
    if (!el || !held) return false;
    const drawn = el.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(held.id)}"]`);
    if (!drawn || (held.until !== null && performance.now() > held.until)) {
      anchor.current = null;
      return false;
    }
    const delta = drawn.getBoundingClientRect().top - el.getBoundingClientRect().top - held.offset;
    if (Math.abs(delta) >= 1) el.scrollTop += delta;
    return true;
  }, []);
  // After the rows or their height changed. Reading the height lays the page
  // out, and each write of the position is a scroll the list answers: both
  // only when there is something to move.
  const totalSize = list.getTotalSize();
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const held = anchor.current;
    if (held && !loading && held.until === null) held.until = performance.now() + ANCHOR_HOLD_MS;
    if (holdAnchor()) return;
    if (follow.current) endTop.current = toEnd(el);
  }, [rows, totalSize, loading, holdAnchor]);
  // A view that changes size (the composer grows, the window) keeps the
  // newest message in view. Rows that grow later (images, cards, measured
  // heights) are the list's own business: it keeps a view that was at the end
  // there. Watching the rows' box here as well would resize it inside the
  // list's own resize callback, a resize loop the page reports as an error.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => {
      if (!holdAnchor() && follow.current) endTop.current = toEnd(el);
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [holdAnchor]);
  // The reader's own wheel, touch or key lets the held message go.
  const release = () => {
    anchor.current = null;
  };
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
    follow.current = fromEnd <= FOLLOW_PX;
    endTop.current = fromEnd < 1 ? el.scrollTop : null;
  };
  const loadOlder = (e: React.MouseEvent<HTMLButtonElement>) => {
    follow.current = false;
    // The button stays at the top of the rows, far above the view once the
    // older ones are in: focus that was on it goes to the newest of them.
    const keepFocus = e.currentTarget === document.activeElement;
    const el = scroller.current;
    let held: string | undefined;
    if (el) {
      const top = el.getBoundingClientRect().top;
      const first = [...el.querySelectorAll<HTMLElement>("[data-message-id]")].find(
        (m) => m.getBoundingClientRect().bottom > top,
      );
      held = first?.dataset.messageId;
      if (held) anchor.current = { id: held, offset: first!.getBoundingClientRect().top - top, until: null };
    }
    void useChatStore
      .getState()
      .loadOlder(conv.id)
      .then(() => {
        if (!keepFocus || !held) return;
        requestAnimationFrame(() => {
          const drawn = [...(scroller.current?.querySelectorAll<HTMLElement>("[data-message-id]") ?? [])];
          const at = drawn.findIndex((m) => m.dataset.messageId === held);
          const target = at > 0 ? drawn[at - 1] : drawn[at];
          if (!target) return;
          if (!target.hasAttribute("tabindex")) target.tabIndex = -1;
          target.focus({ preventScroll: true });
        });
      });
  };
  const jump = useCallback(
    (id: string) => {
      const at = rowsRef.current.findIndex((r) => r.kind === "message" && r.key === id);
      if (at < 0) {
        toast.info("Le message cité est plus haut que la partie chargée. Remonte le fil pour l'atteindre.");
        return;
      }
      follow.current = false;
      anchor.current = null;
      list.scrollToIndex(at, { align: "center" });
      setHighlight(id);
      setTimeout(() => setHighlight((h) => (h === id ? null : h)), HIGHLIGHT_MS);
    },
    [list],
  );
  jumpTo = jump;
  const retry = useCallback(
    (clientId: string) => void useChatStore.getState().retryPending(conv.id, clientId),
    [conv.id],
  );
  const myHandle = conv.members.find((m) => m.user_id === me)?.handle ?? null;
  const toggleMembers = useCallback(() => setMembersShown((v) => !v), []);
  // Over a narrow window the panel lies over the thread but not over the
  // composer; Escape in it closes it and gives focus to the header's button.
  const [drawerBottom, setDrawerBottom] = useState(0);
  useEffect(() => {
    const el = scroller.current;
    const row = el?.parentElement?.parentElement;
    if (!narrow || !membersShown || !el || !row || typeof ResizeObserver === "undefined") return;
    const measure = () =>
      setDrawerBottom(Math.max(0, Math.round(row.getBoundingClientRect().bottom - el.getBoundingClientRect().bottom)));
    const watch = new ResizeObserver(measure);
    watch.observe(row);
    watch.observe(el);
    measure();
    return () => watch.disconnect();
  }, [narrow, membersShown]);
  const closeDrawer = useCallback(() => {
    setMembersShown(false);
    requestAnimationFrame(() =>
      document.querySelector<HTMLElement>('button[aria-label="Afficher les membres"]')?.focus(),
    );
  }, []);
  const closeConversation = useCallback(() => useChatStore.getState().closeConversation(), []);
  const cancelReply = useCallback(() => setReplyTo(null), []);
  const openManage = useCallback(() => setManage(true), []);

  const names = Object.entries(typing ?? {})
    .filter(([user]) => user !== me)
    .map(([user, t]) => t.handle || user);

  return (
    <div className={s.thread}>
      <Header
        conv={conv}
        me={me}
        membersShown={membersShown}
        onToggleMembers={toggleMembers}
        onClosed={closeConversation}
      />
      <div className={s.threadRow}>
        <div className={s.threadMain}>
          <div
            className={s.scroll}
            ref={scroller}
            onScroll={onScroll}
            onWheel={release}
            onPointerDown={release}
            onKeyDown={release}
            role="log"
            aria-live="off"
            aria-label="Messages"
            data-thread-scroll=""
            data-own-focus=""
          >
            <div className={s.rows} ref={list.containerRef}>
              <div className={s.pager} style={{ height: HEAD_PX }}>
                <button type="button" className={s.older} disabled={loading || !hasMore} onClick={loadOlder}>
                  {loading ? "Chargement…" : hasMore ? "Charger plus ancien" : "Début de la conversation"}
                </button>
              </div>
              {list.getVirtualItems().map((v) => {
                const row = rows[v.index];
                if (!row) return null;
                return (
                  <div
                    key={row.key}
                    ref={list.measureElement}
                    data-index={v.index}
                    data-row-key={row.key}
                    className={s.vrow}
                  >
                    {row.kind === "message" ? (
                      <>
                        {row.day && <DaySeparator when={row.message.sent_at} />}
                        <MessageView
                          conv={conv}
                          message={row.message}
                          me={me}
                          blocks={blocks}
                          highlighted={highlight === row.key}
                          onReply={setReplyTo}
                          onJump={jump}
                          onReport={setReporting}
                        />
                      </>
                    ) : (
                      <>
                        {row.day && <DaySeparator when={row.pending.created_at} />}
                        <PendingView p={row.pending} handle={myHandle} onRetry={retry} />
                      </>
                    )}
                  </div>
                );
              })}
            </div>
          </div>
          <Announcer conv={conv} me={me} />
          <div className={s.typing}>{typingText(names)}</div>
          <Composer conv={conv} me={me} replyTo={replyTo} onCancelReply={cancelReply} />
        </div>
        {conv.kind === "group" && membersShown && (
          <MembersPanel
            conv={conv}
            me={me}
            onManage={openManage}
            bottom={narrow ? drawerBottom : undefined}
            onClose={narrow ? closeDrawer : undefined}
          />
        )}
      </div>
      <ReportDialog message={reporting} onClose={() => setReporting(null)} />
      {manage && (
        <GroupDialog
          conv={conv}
          me={me}
          onClose={() => setManage(false)}
          onLeft={() => useChatStore.getState().closeConversation()}
        />
      )}
    </div>
  );
}

/** Scrolls to the end, unless the view is there already; gives the end. */
function toEnd(el: HTMLElement): number {
  const end = el.scrollHeight - el.clientHeight;
  if (Math.abs(el.scrollTop - end) >= 1) el.scrollTop = end;
  return el.scrollTop;
}

const NO_MESSAGES: ChatMessage[] = [];
const NO_PENDING: PendingMessage[] = [];

export function ChatPage() {
  const me = useAuthStore((st) => st.session?.user_id ?? null);
  const { convs, convOrder, activeConvId, convError, loadingConvs } = useChatStore(
    useShallow((st) => ({
      convs: st.convs,
      convOrder: st.convOrder,
      activeConvId: st.activeConvId,
      convError: st.convError,
      loadingConvs: st.loadingConvs,
    })),
  );
  const [creating, setCreating] = useState(false);
  useEffect(() => {
    void useChatStore.getState().refreshSocialBan();
    void useEmoteCatalogue.getState().ensureLoaded();
  }, []);
  // Keeps the members' presence from the conversation list fresh in the cache.
  usePresenceCache((st) => st.version);
  const open = (id: string) => void useChatStore.getState().openConversation(id);
  const active = activeConvId ? convs[activeConvId] : undefined;
  return (
    <div className={s.page}>
      <section className={s.list} aria-label="Conversations">
        <div className={s.listHead}>
          <span>Conversations</span>
          <Tooltip label="Nouveau message" side="bottom">
            <button type="button" className={s.actBtn} aria-label="Nouveau message" onClick={() => setCreating(true)}>
              <Icon name="plus" size={16} />
            </button>
          </Tooltip>
        </div>
        <div className={s.listBody}>
          {convError && (
            <div className={s.err} role="alert">
              {convError}
            </div>
          )}
          {convOrder.length === 0 && !loadingConvs ? (
            <div className={s.empty}>Aucune conversation. Cliquez sur + pour démarrer un DM avec un ami.</div>
          ) : (
            convOrder.map((id) => {
              const c = convs[id];
              if (!c) return null;
              return (
                <button
                  key={id}
                  type="button"
                  className={`${s.item} ${id === activeConvId ? s.itemActive : ""}`}
                  onClick={() => open(id)}
                >
                  <ConvAvatar conv={c} me={me} />
                  <span className={s.itemText}>
                    <span className={s.itemName} dir="auto">
                      {c.is_favorite && <span className={s.star}>★</span>}
                      {displayName(c, me)}
                    </span>
                    <span className={s.itemPreview}>{previewText(c.last_message, me)}</span>
                  </span>
                  {c.unread_count > 0 && <span className={s.unread}>{unreadBadge(c.unread_count)}</span>}
                </button>
              );
            })
          )}
        </div>
      </section>
      {active ? (
        <Thread conv={active} me={me} />
      ) : (
        <div className={s.emptyMain}>
          <h2>Aucune conversation ouverte</h2>
          <span>Sélectionne une conversation à gauche, ou démarre-en une nouvelle.</span>
          <Button variant="primary" size="sm" onClick={() => setCreating(true)}>
            <Icon name="plus" size={13} /> Nouvelle conversation
          </Button>
        </div>
      )}
      <NewConversationDialog open={creating} onClose={() => setCreating(false)} onOpen={open} me={me} />
    </div>
  );
}

/** The navigation rail's badge: unread messages over the listed conversations. */
export function useUnreadTotal(): number {
  return useChatStore((st) => st.convOrder.reduce((sum, id) => sum + (st.convs[id]?.unread_count ?? 0), 0));
}
