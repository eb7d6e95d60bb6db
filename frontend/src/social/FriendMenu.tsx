// The menu of one friend's row: join, invite, profile, message, removal.
import s from "./social.module.css";
import { useAuthStore } from "../auth/authStore";
import { serviceUrls } from "../config";
import { openExternal } from "../platform/links";
import { useConfirm } from "../ui/Confirm";
import { Icon, type IconName } from "../ui/icons";
import { MenuContent, MenuItem, MenuSeparator } from "../ui/Menu";
import { cn } from "../ui/cn";
import { getSocialClient } from "./client";
import { joinFriendOnce, useFriendActions } from "./friendActions";
import { removeFriend } from "./friends";
import type { FriendView } from "./friendsView";
import { isJoinable, usePresenceCache } from "./presence";

/** The list of a friend's menu, inside the menu (`Menu` or `PointerMenu`) that opens it. */
export function FriendMenu({
  friend: f,
  onOpenDm,
}: {
  friend: FriendView;
  onOpenDm: ((f: FriendView) => void) | null;
}) {
  const confirm = useConfirm();
  const actions = useFriendActions();
  const me = useAuthStore((st) => st.session?.user_id ?? null);
  const own = usePresenceCache((st) => (me ? st.byId[me] : undefined));
  const handle = f.handle ?? "";
  const ownSession = own?.presence?.kind === "in_game" ? own.presence.game_session : null;
  const canInvite =
    !!actions.invite &&
    !!ownSession &&
    ownSession.joinable === true &&
    !!own?.presence?.tenant &&
    !!ownSession.server_name;
  const item = (label: string, run: () => void, icon: IconName, danger = false) => (
    <MenuItem className={cn(s.menuItem, danger && s.menuDanger)} onSelect={run}>
      <Icon name={icon} size={14} />
      {label}
    </MenuItem>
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
    <MenuContent className={s.menu} label={`Options pour ${handle}`} align="end">
      {isJoinable(f.status, f.presence) &&
        actions.join &&
        item("Rejoindre la partie", () => void joinFriendOnce(f), "play")}
      {canInvite && item("Inviter à me rejoindre", () => void actions.invite?.(f), "send")}
      {handle && item("Voir le profil", () => void openExternal(serviceUrls.userPage(handle)), "user")}
      {onOpenDm && item("Envoyer un message", () => onOpenDm(f), "message")}
      <MenuSeparator className={s.menuSep} />
      {item("Retirer des amis", () => void remove(), "trash", true)}
    </MenuContent>
  );
}
