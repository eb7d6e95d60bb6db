// One item of the chat's own menus (a conversation's options, a message's
// actions), drawn as the chat draws them: choosing it closes its menu, then
// does what it says.
import type { ReactNode } from "react";
import s from "./chat.module.css";
import { MenuItem as Item } from "../ui/Menu";

export function MenuItem({
  onSelect,
  danger = false,
  children,
}: {
  onSelect: () => void;
  /** Drawn as an action that removes or leaves. */
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <Item className={danger ? `${s.menuItem} ${s.menuDanger}` : s.menuItem} onSelect={onSelect}>
      {children}
    </Item>
  );
}
