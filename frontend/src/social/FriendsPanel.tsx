import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from "react";
import { useMenu } from "../ui/useMenu";
import { useVirtualizer } from "@tanstack/react-virtual";
import s from "./social.module.css";
import { useAuthStore } from "../auth/authStore";
import { useMe } from "../auth/me";
import { serviceUrls } from "../config";
import { openExternal } from "../platform/links";
import { Avatar } from "../ui/Avatar";
import { Button } from "../ui/basic";
import { badgeText } from "../ui/IconButton";
import { useConfirm } from "../ui/Confirm";
import { Icon, type IconName } from "../ui/icons";
import { Tooltip } from "../ui/Tooltip";
import { socialToast as toast } from "../social/toaster";
import { cn } from "../ui/cn";
import { getSocialClient } from "./client";
import { joinFriendOnce, useFriendActions, useJoiningFriends } from "./friendActions";
import {
  friendsNow,
  loadFriends,
  removeFriend,
  removeRequest,
  useFriendRequests,
  useFriends,
  useFriendsLoad,
} from "./friends";
import {
  addFriendTooltip,
  clampMenu,
  closedPanelLabel,
  friendGroups,
  mergedFriend,
  onlineCount,
  splitRequests,
  type FriendGroups,
  type FriendView,
} from "./friendsView";
import {
  dotStatus,
  isJoinable,
  presenceLine,
  SELECTABLE,
  STATUS_COLOR,
  STATUS_TEXT,
  STATUS_TEXT_COLOR,
  useMyStatusStore,
  usePresenceCache,
  type SelectableStatus,
} from "./presence";
import type { FriendRequest } from "./records";
import { AddFriendDialog } from "./AddFriendDialog";
import { Certified, webImage } from "./bits";

/** Closes on a press outside `ref` or on Escape. */
function useDismiss(open: boolean, ref: React.RefObject<HTMLElement>, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, ref, close]);
}

function SmallIconButton({
  icon,
  label,
  title,
  onClick,
  disabled,
  children,
}: {
  icon: IconName;
  label: string;
  title?: string;
  onClick: (e: ReactMouseEvent<HTMLButtonElement>) => void;
  disabled?: boolean;
  children?: ReactNode;
}) {
  return (
    <button
      type="button"
      className={s.iconBtn}
      aria-label={label}
      title={title ?? label}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        onClick(e);
      }}
    >
      <Icon name={icon} size={15} />
      {children}
    </button>
  );
}

function useOwnAvatar(): string | null {
  return webImage(useMe().data?.avatar_url);
}

function OwnStatus() {
  const session = useAuthStore((st) => st.session);
  const { myStatus, setMyStatus } = useMyStatusStore();
  const own = usePresenceCache((st) => (session ? st.byId[session.user_id] : undefined));
  const avatar = useOwnAvatar();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const close = useMemo(() => () => setOpen(false), []);
  useDismiss(open, ref, close);
  const menuBox = useRef<HTMLDivElement>(null);
  useMenu(menuBox, open, close);
  const line = presenceLine(myStatus, own?.presence ?? null);
  return (
    <div ref={ref} style={{ position: "relative" }}>
      <button
        type="button"
        className={s.own}
        aria-label={`Statut: ${line}`}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Avatar size={34} letter={session?.handle} src={avatar} status={dotStatus(myStatus)} />
        <span className={s.ownText}>
          <span className={s.handle}>
            <span className={s.name} dir="auto">
              {session?.handle ?? ""}
            </span>
          </span>
          <span className={s.line} style={{ color: STATUS_TEXT_COLOR[myStatus] }}>
            {line}
          </span>
        </span>
        <Icon name="chevronDown" size={14} style={{ marginLeft: "auto", color: "var(--ink-dimmer)" }} />
      </button>
      {open && (
        <div className={s.statusMenu} role="menu" aria-label="Choisir un statut" ref={menuBox}>
          {SELECTABLE.map((st: SelectableStatus) => (
            <button
              key={st}
              type="button"
              role="menuitemradio"
              aria-checked={st === myStatus}
              className={s.menuItem}
              onClick={() => {
                setOpen(false);
                void setMyStatus(st);
              }}
            >
              <span className={s.dot} style={{ background: STATUS_COLOR[st] }} />
              <span style={{ flex: 1 }}>{STATUS_TEXT[st]}</span>
              {st === myStatus && <Icon name="check" size={14} />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function ReceivedRow({ request }: { request: FriendRequest }) {
  const [busy, setBusy] = useState(false);
  const who = request.requester;
  const act = async (accept: boolean) => {
    setBusy(true);
    try {
      const client = getSocialClient();
      await (accept ? client.acceptRequest(request.id) : client.declineRequest(request.id));
      removeRequest(request.id);
      void loadFriends();
    } catch (err) {
      console.warn("[friends] request answer failed", err);
      toast.error(accept ? "Échec de l'acceptation." : "Échec du refus de la demande.");
      setBusy(false);
    }
  };
  return (
    <div className={s.row} data-testid="received-request">
      <Avatar size={30} letter={who?.handle} src={webImage(who?.avatar_url)} />
      <div className={s.rowText}>
        <span className={s.handle}>
          <span className={s.name} dir="auto">
            {who?.handle ?? "Inconnu"}
          </span>
          <Certified certified={who?.certified} />
        </span>
        <span className={s.line}>veut être votre ami</span>
        <div className={s.reqActions}>
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void act(false)}>
            Refuser
          </Button>
          <Button size="sm" variant="primary" disabled={busy} onClick={() => void act(true)}>
            Accepter
          </Button>
        </div>
      </div>
    </div>
  );
}

function SentRow({ request }: { request: FriendRequest }) {
  const [busy, setBusy] = useState(false);
  const who = request.recipient;
  const cancel = async () => {
    setBusy(true);
    try {
      await getSocialClient().cancelRequest(request.id);
      removeRequest(request.id);
    } catch (err) {
      console.warn("[friends] cancel failed", err);
      toast.error("Échec de l'annulation.");
      setBusy(false);
    }
  };
  return (
    <div className={s.row} data-testid="sent-request">
      <Avatar size={30} letter={who?.handle} src={webImage(who?.avatar_url)} />
      <div className={s.rowText}>
        <span className={s.handle}>
          <span className={s.name} dir="auto">
            {who?.handle ?? "Inconnu"}
          </span>
          <Certified certified={who?.certified} />
        </span>
        <span className={s.line}>en attente</span>
      </div>
      <Button size="sm" variant="ghost" disabled={busy} onClick={() => void cancel()}>
        Annuler
      </Button>
    </div>
  );
}

interface MenuState {
  friend: FriendView;
  left: number;
  top: number;
}

/**
 * The friend as the stores hold it now. The panel lists friends again only
 * when one changes place; a row follows its own friend's record and presence,
 * so a presence change draws that row alone.
 */
function useLiveFriend(listed: FriendView): FriendView {
  const record = useFriends((l) => l.byId[listed.user_id]);
  const cached = usePresenceCache((st) => st.byId[listed.user_id]);
  return record ? mergedFriend(record, cached) : listed;
}

const FriendRow = memo(function FriendRow({
  friend: listed,
  onMenu,
  onOpenDm,
}: {
  friend: FriendView;
  onMenu: (f: FriendView, x: number, y: number) => void;
  onOpenDm: ((f: FriendView) => void) | null;
}) {
  const friend = useLiveFriend(listed);
  const join = useFriendActions((st) => st.join);
  const joinable = isJoinable(friend.status, friend.presence) && !!join;
  const joining = useJoiningFriends((st) => st.ids.has(friend.user_id));
  const handle = friend.handle ?? "";
  const open = onOpenDm ? () => onOpenDm(friend) : undefined;
  const who = (
    <>
      <Avatar size={30} letter={handle} src={webImage(friend.avatar_url)} status={dotStatus(friend.status)} />
      <div className={s.rowText}>
        <span className={s.handle}>
          <span className={s.name} dir="auto">
            {handle}
          </span>
          <Certified certified={friend.certified} />
        </span>
        <span className={s.line}>{presenceLine(friend.status, friend.presence)}</span>
      </div>
    </>
  );
  // The row's own buttons sit beside the button that opens the chat, never
  // inside it, so each key and each name belongs to one control.
  return (
    <div
      className={s.row}
      data-testid="friend-row"
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(friend, e.clientX, e.clientY);
      }}
    >
      {open ? (
        <button type="button" className={cn(s.rowMain, s.rowClick)} onClick={open}>
          {who}
        </button>
      ) : (
        <div className={s.rowMain}>{who}</div>
      )}
      <div className={s.rowActions}>
        {joinable && (
          <Tooltip label={handle ? `Rejoindre ${handle}` : "Rejoindre mon ami"} side="left">
            <SmallIconButton
              icon="play"
              label={handle ? `Rejoindre ${handle}` : "Rejoindre mon ami"}
              title=""
              disabled={joining}
              onClick={() => void joinFriendOnce(friend)}
            />
          </Tooltip>
        )}
        {open && (
          <SmallIconButton icon="message" label={`Envoyer un message à ${handle}`} title="Message" onClick={open} />
        )}
        <SmallIconButton
          icon="dots"
          label={`Options pour ${handle}`}
          title="Options"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            onMenu(friend, r.right - 8, r.bottom + 4);
          }}
        />
      </div>
    </div>
  );
});

function FriendMenu({
  menu,
  onClose,
  onOpenDm,
}: {
  menu: MenuState;
  onClose: () => void;
  onOpenDm: ((f: FriendView) => void) | null;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(true, ref, onClose);
  useMenu(ref, true, onClose);
  // Placed again once drawn, by its real height.
  const [top, setTop] = useState(menu.top);
  useLayoutEffect(() => {
    const h = ref.current?.offsetHeight ?? 0;
    setTop(clampMenu(menu.left, menu.top, window.innerWidth, window.innerHeight, h).top);
  }, [menu.left, menu.top]);
  const confirm = useConfirm();
  const actions = useFriendActions();
  const me = useAuthStore((st) => st.session?.user_id ?? null);
  const own = usePresenceCache((st) => (me ? st.byId[me] : undefined));
  const f = menu.friend;
  const handle = f.handle ?? "";
  const ownSession = own?.presence?.kind === "in_game" ? own.presence.game_session : null;
  const canInvite =
    !!actions.invite &&
    !!ownSession &&
    ownSession.joinable === true &&
    !!own?.presence?.tenant &&
    !!ownSession.server_name;
  const item = (label: string, run: () => void, icon: IconName, danger = false) => (
    <button
      type="button"
      role="menuitem"
      className={cn(s.menuItem, danger && s.menuDanger)}
      onClick={() => {
        onClose();
        run();
      }}
    >
      <Icon name={icon} size={14} />
      {label}
    </button>
  );
  const remove = async () => {
    const ok = await confirm({
      title: handle ? `Retirer ${handle} de tes amis ?` : "Retirer cet ami de tes amis ?",
      body: (
        <>
          <p>
            Tu ne verras plus son statut, et vous ne pourrez plus vous envoyer de messages directs tant que la demande
            d'ami n'aura pas été ré-acceptée des deux côtés.
          </p>
          <p>Cette action est définitive.</p>
        </>
      ),
      confirmLabel: "Retirer",
      variant: "danger",
    });
    if (!ok) return;
    removeFriend(f.user_id);
    getSocialClient()
      .removeFriend(f.user_id)
      .catch((err) => console.warn("[friends] remove failed", err));
  };
  return (
    <div
      ref={ref}
      className={s.menu}
      role="menu"
      aria-label={`Options pour ${handle}`}
      style={{ left: menu.left, top }}
    >
      {isJoinable(f.status, f.presence) &&
        actions.join &&
        item("Rejoindre la partie", () => void joinFriendOnce(f), "play")}
      {canInvite && item("Inviter à me rejoindre", () => void actions.invite?.(f), "send")}
      {handle && item("Voir le profil", () => void openExternal(serviceUrls.userPage(handle)), "user")}
      {onOpenDm && item("Envoyer un message", () => onOpenDm(f), "message")}
      <div className={s.menuSep} />
      {item("Retirer des amis", () => void remove(), "trash", true)}
    </div>
  );
}

type ListRow =
  | { kind: "label"; key: string; group: number }
  | { kind: "received"; key: string; request: FriendRequest }
  | { kind: "sent"; key: string; request: FriendRequest }
  | { kind: "friend"; key: string; friend: FriendView };

interface ListGroup {
  label: string;
  count: number;
  dim?: boolean;
  highlight?: boolean;
  collapsible?: boolean;
  collapsed?: boolean;
}

const ROW_PX: Record<ListRow["kind"], number> = { label: 32, received: 86, sent: 44, friend: 49 };
// Group labels and friend rows, nearly all of the list, are drawn at their
// estimated height: a row that measured otherwise would make the list work
// out every row's place again each time one scrolls into view.
const FIXED: Partial<Record<ListRow["kind"], boolean>> = { label: true, friend: true };

function listRows(
  received: FriendRequest[],
  sent: FriendRequest[],
  groups: FriendGroups,
  receivedOpen: boolean,
): ListRow[] {
  const rows: ListRow[] = [];
  const label = (group: number) => rows.push({ kind: "label", key: `label-${group}`, group });
  if (received.length > 0) {
    label(0);
    if (receivedOpen) for (const r of received) rows.push({ kind: "received", key: `received-${r.id}`, request: r });
  }
  if (sent.length > 0) {
    label(1);
    for (const r of sent) rows.push({ kind: "sent", key: `sent-${r.id}`, request: r });
  }
  [groups.inGame, groups.online, groups.offline].forEach((list, i) => {
    if (list.length === 0) return;
    label(2 + i);
    for (const f of list) rows.push({ kind: "friend", key: f.user_id, friend: f });
  });
  return rows;
}

/** Where each group's rows start and end in the list. */
function groupSpans(rows: ListRow[]): Array<{ group: number; first: number; last: number }> {
  const spans: Array<{ group: number; first: number; last: number }> = [];
  rows.forEach((r, i) => {
    if (r.kind === "label") spans.push({ group: r.group, first: i, last: i });
    else if (spans.length > 0) spans[spans.length - 1].last = i;
  });
  return spans;
}

/**
 * The groups and their rows as one scrolled list of which only the rows in
 * view are drawn; each group stays a labelled region holding its drawn rows.
 */
function FriendList({
  groups,
  rows,
  onToggleGroup,
  friendRow,
  children,
}: {
  groups: ListGroup[];
  rows: ListRow[];
  onToggleGroup: (group: number) => void;
  friendRow: (f: FriendView) => ReactNode;
  children?: ReactNode;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const list = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => ROW_PX[rowsRef.current[i]?.kind ?? "friend"],
    getItemKey: useCallback((i: number) => rowsRef.current[i]?.key ?? i, []),
    overscan: 10,
  });
  const items = list.getVirtualItems();
  const at = list.measurementsCache;
  const spans = useMemo(() => groupSpans(rows), [rows]);
  return (
    <div className={s.list} ref={scroller}>
      <div className={s.rows} style={{ height: list.getTotalSize() }}>
        {spans.map(({ group, first, last }) => {
          const g = groups[group];
          const top = at[first]?.start ?? 0;
          const bottom = at[last]?.end ?? top;
          const text = `${g.label} · ${g.count}`;
          return (
            <section
              key={g.label}
              className={cn(s.group, g.dim && s.dim)}
              aria-label={g.label}
              style={{ top, height: bottom - top }}
            >
              {items
                .filter((v) => v.index >= first && v.index <= last)
                .map((v) => {
                  const r = rows[v.index];
                  return (
                    <div
                      key={v.key}
                      ref={list.measureElement}
                      data-index={v.index}
                      className={cn(s.vrow, r.kind === "label" && s.vrowLabel)}
                      style={{
                        transform: `translateY(${v.start - top}px)`,
                        height: FIXED[r.kind] ? ROW_PX[r.kind] : undefined,
                      }}
                    >
                      {r.kind === "label" ? (
                        g.collapsible ? (
                          <button
                            type="button"
                            className={cn(s.groupLabel, g.highlight && s.groupHi)}
                            aria-expanded={!g.collapsed}
                            onClick={() => onToggleGroup(group)}
                          >
                            <Icon name={g.collapsed ? "chevronRight" : "chevronDown"} size={12} />
                            {text}
                          </button>
                        ) : (
                          <div className={cn(s.groupLabel, g.highlight && s.groupHi)}>{text}</div>
                        )
                      ) : r.kind === "received" ? (
                        <ReceivedRow request={r.request} />
                      ) : r.kind === "sent" ? (
                        <SentRow request={r.request} />
                      ) : (
                        friendRow(r.friend)
                      )}
                    </div>
                  );
                })}
            </section>
          );
        })}
      </div>
      {children}
    </div>
  );
}

export function FriendsPanel({
  open,
  overlay = false,
  onToggle,
  onOpenChat,
}: {
  open: boolean;
  overlay?: boolean;
  onToggle: () => void;
  onOpenChat: () => void;
}) {
  const ids = useFriends((l) => l.ids);
  // The requests group sits above the friends: the rows wait for it rather than jump down when it arrives.
  const { requests, known: requestsKnown } = useFriendRequests();
  // Nor is "no friend yet" said (with its button) before the list is known: the rows would take its place.
  const { known: listKnown, error: loadError, loading: reloading } = useFriendsLoad();
  // Grouped and sorted again only when a friend may change place; the rows follow the rest.
  const friendsOrder = useFriends((l) => l.orderVersion);
  const presenceOrder = usePresenceCache((st) => st.orderVersion);
  const me = useAuthStore((st) => st.session?.user_id ?? null);
  const openDmAction = useFriendActions((st) => st.openDm);
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [adding, setAdding] = useState(false);
  const [receivedOpen, setReceivedOpen] = useState(false);
  const dmBusy = useRef(false);

  // The maps are read as they are now; the order counters say when that
  // changes the list, so a presence tick that moves nothing renders nothing.
  const friends = useMemo(() => {
    const byId = friendsNow().byId;
    return ids.map((id) => byId[id]).filter(Boolean);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, friendsOrder]);
  const { received, sent } = useMemo(() => splitRequests(requests, me), [requests, me]);
  const groups = useMemo(
    () => friendGroups(friends, usePresenceCache.getState().byId, search),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [friends, presenceOrder, search],
  );
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const online = useMemo(() => onlineCount(friends, usePresenceCache.getState().byId), [friends, presenceOrder]);
  const rows = useMemo(
    () => (requestsKnown ? listRows(received, sent, groups, receivedOpen) : []),
    [requestsKnown, received, sent, groups, receivedOpen],
  );

  // Kept the same from one drawing to the next, so that the rows stay memoised.
  const openChat = useRef(onOpenChat);
  openChat.current = onOpenChat;
  const openDm = useMemo(
    () =>
      openDmAction
        ? (f: FriendView) => {
            if (dmBusy.current) return;
            dmBusy.current = true;
            openChat.current();
            openDmAction(f.user_id)
              .catch((err) => {
                console.warn("[friends] createDm failed:", err);
                const who = f.name || f.handle;
                toast.error(
                  who ? `Impossible d'ouvrir la conversation avec ${who}.` : "Impossible d'ouvrir la conversation.",
                );
              })
              .finally(() => {
                dmBusy.current = false;
              });
          }
        : null,
    [openDmAction],
  );

  const showMenu = useCallback(
    (friend: FriendView, x: number, y: number) =>
      setMenu({ friend, ...clampMenu(x, y, window.innerWidth, window.innerHeight) }),
    [],
  );

  if (!open) {
    return (
      <aside className={s.folded} aria-label="Amis">
        <button
          type="button"
          className={s.foldedBtn}
          aria-label={closedPanelLabel(received.length, online)}
          onClick={onToggle}
        >
          <Icon name="users" size={20} />
          {received.length > 0 && (
            <span className={cn(s.count, s.countReq)} aria-hidden>
              {badgeText(received.length)}
            </span>
          )}
          {online > 0 && (
            <span className={cn(s.count, s.countOnline)} aria-hidden>
              {badgeText(online)}
            </span>
          )}
        </button>
        <AddFriendDialog open={adding} onClose={() => setAdding(false)} />
      </aside>
    );
  }

  const listed = groups.inGame.length + groups.online.length + groups.offline.length;
  const friendRow = (f: FriendView) => <FriendRow friend={f} onMenu={showMenu} onOpenDm={openDm} />;
  const listGroups: ListGroup[] = [
    { label: "Demandes reçues", count: received.length, highlight: true, collapsible: true, collapsed: !receivedOpen },
    { label: "EN ATTENTE", count: sent.length, dim: true },
    { label: "EN JEU", count: groups.inGame.length },
    { label: "EN LIGNE", count: groups.online.length },
    { label: "HORS LIGNE", count: groups.offline.length, dim: true },
  ];
  let empty: ReactNode = null;
  if (!listKnown || !requestsKnown) {
    empty = null;
  } else if (listed === 0 && requests.length === 0 && loadError) {
    // A list that failed to load is not an empty list.
    empty = (
      <div className={s.empty}>
        <span>{`Liste d'amis indisponible : ${loadError}`}</span>
        <Button size="sm" variant="primary" disabled={reloading} onClick={() => void loadFriends()}>
          Recharger la liste
        </Button>
      </div>
    );
  } else if (listed === 0 && requests.length === 0) {
    empty = search.trim() ? (
      <div className={s.empty}>Aucun résultat</div>
    ) : (
      <div className={s.empty}>
        <span>Aucun ami pour l'instant.</span>
        <Button size="sm" variant="primary" onClick={() => setAdding(true)}>
          Ajouter un ami
        </Button>
      </div>
    );
  } else if (listed === 0 && search.trim()) {
    empty = <div className={s.empty}>{`Aucun ami ne correspond à « ${search} ».`}</div>;
  }

  return (
    <aside className={cn(s.panel, overlay && s.overlay)} aria-label="Amis">
      <div className={s.head}>
        {/* Before the first answer the count is not known: "Amis · 0" would say the list is empty. */}
        <span>{listKnown ? `Amis · ${friends.length}` : "Amis"}</span>
        <span className={s.headActions}>
          <Tooltip label={addFriendTooltip(received.length)} side="bottom">
            <button
              type="button"
              className={s.iconBtn}
              aria-label={addFriendTooltip(received.length)}
              onClick={() => setAdding(true)}
            >
              <Icon name="userPlus" size={16} />
              {received.length > 0 && (
                <span className={cn(s.count, s.countReq)} aria-hidden>
                  {badgeText(received.length)}
                </span>
              )}
            </button>
          </Tooltip>
          <button type="button" className={s.iconBtn} aria-label="Replier les amis" title="Replier" onClick={onToggle}>
            <Icon name="chevronRight" size={16} />
          </button>
        </span>
      </div>
      <OwnStatus />
      <input
        className={s.search}
        placeholder="Rechercher un ami…"
        aria-label="Rechercher un ami"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      <FriendList
        groups={listGroups}
        rows={rows}
        onToggleGroup={(g) => g === 0 && setReceivedOpen((o) => !o)}
        friendRow={friendRow}
      >
        {empty}
      </FriendList>
      {menu && <FriendMenu menu={menu} onClose={() => setMenu(null)} onOpenDm={openDm} />}
      <AddFriendDialog open={adding} onClose={() => setAdding(false)} />
    </aside>
  );
}
