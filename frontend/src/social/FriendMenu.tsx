// The menu of one friend's row: join, invite, profile, message, removal.
import { useLayoutEffect, useRef, useState } from "react";
import { useMenu } from "../ui/useMenu";
import s from "./social.module.css";
import { useAuthStore } from "../auth/authStore";
import { serviceUrls } from "../config";
import { openExternal } from "../platform/links";
import { useConfirm } from "../ui/Confirm";
import { Icon, type IconName } from "../ui/icons";
import { cn } from "../ui/cn";
import { getSocialClient } from "./client";
import { joinFriendOnce, useFriendActions } from "./friendActions";
import { removeFriend } from "./friends";
import { clampMenu, type FriendView } from "./friendsView";
import { isJoinable, usePresenceCache } from "./presence";
import { useDismiss } from "./panelControls";
import type { MenuState } from "./FriendRow";

export function FriendMenu({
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
