import { useState } from "react";
import * as Menu from "@radix-ui/react-dropdown-menu";
import s from "./auth.module.css";
import { useAuthStore } from "./authStore";
import { Avatar, type Presence } from "../ui/Avatar";
import { Tooltip } from "../ui/Tooltip";
import { MENU_GAP, MENU_MARGIN } from "../ui/Dropdown";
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
    <Menu.Trigger asChild>
      <button type="button" className={s.accountBtn} aria-label={handle || "Mon compte"}>
        <Avatar size={36} letter={handle} src={avatarUrl} status={status} />
      </button>
    </Menu.Trigger>
  );

  return (
    <Menu.Root open={open} onOpenChange={setOpen} modal={false}>
      <div className={s.accountWrap}>
        {open ? trigger : <Tooltip label={handle || "Mon compte"}>{trigger}</Tooltip>}
      </div>
      <Menu.Portal>
        <Menu.Content
          className={s.menu}
          side="right"
          align="end"
          sideOffset={MENU_GAP + 4}
          collisionPadding={MENU_MARGIN}
        >
          <div className={s.menuHead}>
            <Avatar size={32} letter={handle} src={avatarUrl} />
            <span>{handle || "Mon compte"}</span>
          </div>
          <Menu.Item
            className={s.menuItem}
            onSelect={() => void openExternal(handle ? serviceUrls.userPage(handle) : serviceUrls.home)}
          >
            <Icon name="user" size={15} /> Mon compte Tolvan
          </Menu.Item>
          <Menu.Item className={s.menuItem} onSelect={() => void logout()}>
            <Icon name="logout" size={15} /> Se déconnecter
          </Menu.Item>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
