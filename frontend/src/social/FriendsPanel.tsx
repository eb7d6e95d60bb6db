import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import s from "./social.module.css";
import { useAuthStore } from "../auth/authStore";
import { Button } from "../ui/basic";
import { badgeText } from "../ui/IconButton";
import { Icon } from "../ui/icons";
import { closeTooltips, Tooltip } from "../ui/Tooltip";
import { socialToast as toast } from "./toaster";
import { cn } from "../ui/cn";
import { useFriendActions } from "./friendActions";
import { friendsNow, loadFriends, useFriendRequests, useFriends, useFriendsLoad } from "./friends";
import {
  addFriendTooltip,
  closedPanelLabel,
  friendGroups,
  onlineCount,
  splitRequests,
  type FriendView,
} from "./friendsView";
import { usePresenceCache } from "./presence";
import { AddFriendDialog } from "./AddFriendDialog";
import { OwnStatus } from "./OwnStatus";
import { FriendRow } from "./FriendRow";
import { FriendList, listRows, type ListGroup } from "./FriendList";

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
  const [adding, setAdding] = useState(false);
  const [receivedOpen, setReceivedOpen] = useState(false);
  const dmBusy = useRef(false);
  // Opened over the page, the panel covers the controls whose tooltips may
  // show; they close before it is drawn.
  useLayoutEffect(() => {
    if (open && overlay) closeTooltips();
  }, [open, overlay]);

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
  const friendRow = (f: FriendView) => <FriendRow friend={f} onOpenDm={openDm} />;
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
      <AddFriendDialog open={adding} onClose={() => setAdding(false)} />
    </aside>
  );
}
