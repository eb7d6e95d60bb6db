// One item of the chat's own menus (a conversation's options, a message's
// actions): it closes its menu, then does what it says. The menu's keyboard
// and the focus given back are the menu's (`useMenu`).
import type { ReactNode } from "react";
import s from "./chat.module.css";

export function MenuItem({
  close,
  onSelect,
  danger = false,
  children,
}: {
  /** Closes the menu the item is in. */
  close: () => void;
  onSelect: () => void;
  /** Drawn as an action that removes or leaves. */
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className={danger ? `${s.menuItem} ${s.menuDanger}` : s.menuItem}
      onClick={() => {
        close();
        onSelect();
      }}
    >
      {children}
    </button>
  );
}
