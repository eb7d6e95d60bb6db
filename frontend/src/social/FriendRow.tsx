// One friend's row in the friends panel.
import { memo, useState } from "react";
import s from "./social.module.css";
import { Avatar } from "../ui/Avatar";
import { Tooltip } from "../ui/Tooltip";
import { Icon } from "../ui/icons";
import { Menu, MenuArea, MenuButton, PointerMenu } from "../ui/Menu";
import { cn } from "../ui/cn";
import { joinFriendOnce, useFriendActions, useJoiningFriends } from "./friendActions";
import { useFriends } from "./friends";
import { mergedFriend, type FriendView } from "./friendsView";
import { dotStatus, isJoinable, presenceLine, usePresenceCache } from "./presence";
import { Certified, webImage } from "./bits";
import { SmallIconButton } from "./panelControls";
import { FriendMenu } from "./FriendMenu";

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

export const FriendRow = memo(function FriendRow({
  friend: listed,
  onOpenDm,
}: {
  friend: FriendView;
  onOpenDm: ((f: FriendView) => void) | null;
}) {
  const friend = useLiveFriend(listed);
  const join = useFriendActions((st) => st.join);
  const joinable = isJoinable(friend.status, friend.presence) && !!join;
  const joining = useJoiningFriends((st) => st.ids.has(friend.user_id));
  const handle = friend.handle ?? "";
  const open = onOpenDm ? () => onOpenDm(friend) : undefined;
  // One menu, opened below the options button or at the pointer.
  const [atPointer, setAtPointer] = useState(false);
  const [atButton, setAtButton] = useState(false);
  const menu = <FriendMenu friend={friend} onOpenDm={onOpenDm} />;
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
    <PointerMenu open={atPointer} onOpenChange={setAtPointer}>
      <MenuArea>
        <div className={s.row} data-testid="friend-row">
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
            <Menu open={atButton} onOpenChange={setAtButton}>
              <MenuButton>
                <button type="button" className={s.iconBtn} aria-label={`Options pour ${handle}`} title="Options">
                  <Icon name="dots" size={15} />
                </button>
              </MenuButton>
              {atButton && menu}
            </Menu>
          </div>
        </div>
      </MenuArea>
      {atPointer && menu}
    </PointerMenu>
  );
});
