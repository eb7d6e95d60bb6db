// The player's own picture and status at the top of the friends panel.
import { useState } from "react";
import s from "./social.module.css";
import { useAuthStore } from "../auth/authStore";
import { useMe } from "../auth/me";
import { Avatar } from "../ui/Avatar";
import { Icon } from "../ui/icons";
import { Menu, MenuButton, MenuContent, MenuRadioGroup, MenuRadioItem } from "../ui/Menu";
import {
  dotStatus,
  presenceLine,
  SELECTABLE,
  STATUS_TEXT,
  useMyStatusStore,
  usePresenceCache,
  type SelectableStatus,
} from "./presence";
import { webImage } from "./bits";

function useOwnAvatar(): string | null {
  return webImage(useMe().data?.avatar_url);
}

export function OwnStatus() {
  const session = useAuthStore((st) => st.session);
  const { myStatus, setMyStatus } = useMyStatusStore();
  const own = usePresenceCache((st) => (session ? st.byId[session.user_id] : undefined));
  const avatar = useOwnAvatar();
  const [open, setOpen] = useState(false);
  const line = presenceLine(myStatus, own?.presence ?? null);
  return (
    <Menu open={open} onOpenChange={setOpen}>
      <MenuButton>
        <button type="button" className={s.own} aria-label={`Statut: ${line}`}>
          <Avatar size={34} letter={session?.handle} src={avatar} status={dotStatus(myStatus)} />
          <span className={s.ownText}>
            <span className={s.handle}>
              <span className={s.name} dir="auto">
                {session?.handle ?? ""}
              </span>
            </span>
            <span className={s.line} data-status={myStatus}>
              {line}
            </span>
          </span>
          <Icon name="chevronDown" size={14} className={s.ownChevron} />
        </button>
      </MenuButton>
      <MenuContent className={s.statusMenu} label="Choisir un statut">
        <MenuRadioGroup value={myStatus} onValueChange={(st) => void setMyStatus(st as SelectableStatus)}>
          {SELECTABLE.map((st: SelectableStatus) => (
            <MenuRadioItem key={st} value={st} className={s.menuItem}>
              <span className={s.dot} data-status={st} />
              <span className={s.menuText}>{STATUS_TEXT[st]}</span>
              {st === myStatus && <Icon name="check" size={14} />}
            </MenuRadioItem>
          ))}
        </MenuRadioGroup>
      </MenuContent>
    </Menu>
  );
}
