import { useState } from "react";
import s from "./auth.module.css";
import { useAuthStore } from "./authStore";
import { Avatar, type Presence } from "../ui/Avatar";
import { Tooltip } from "../ui/Tooltip";
import { Menu, MenuButton, MenuContent, MenuItem, MENU_GAP } from "../ui/Menu";
import { Icon } from "../ui/icons";
import { openExternal } from "../platform/links";
import { serviceUrls } from "../config";

/**
 * The signed-in player's menu. The picture (already checked as one the
 * window may draw) and the presence dot come from the caller, which knows
 * the social side.
 */
export function AccountMenu({ avatarUrl, status }: { avatarUrl: string | null; status: Presence | null }) {
  const { session, logout } = useAuthStore();
  const [open, setOpen] = useState(false);
  const handle = session?.handle ?? "";

  const trigger = (
    <MenuButton>
      <button type="button" className={s.accountBtn} aria-label={handle || "Mon compte"}>
        <Avatar size={36} letter={handle} src={avatarUrl} status={status} />
      </button>
    </MenuButton>
  );

  return (
    <Menu open={open} onOpenChange={setOpen}>
      <div className={s.accountWrap}>
        {open ? trigger : <Tooltip label={handle || "Mon compte"}>{trigger}</Tooltip>}
      </div>
      <MenuContent className={s.menu} side="right" align="end" sideOffset={MENU_GAP + 4}>
        <div className={s.menuHead}>
          <Avatar size={32} letter={handle} src={avatarUrl} />
          <span>{handle || "Mon compte"}</span>
        </div>
        <MenuItem
          className={s.menuItem}
          onSelect={() => void openExternal(handle ? serviceUrls.userPage(handle) : serviceUrls.home)}
        >
          <Icon name="user" size={15} /> Mon compte Tolvan
        </MenuItem>
        <MenuItem className={s.menuItem} onSelect={() => void logout()}>
          <Icon name="logout" size={15} /> Se déconnecter
        </MenuItem>
      </MenuContent>
    </Menu>
  );
}
