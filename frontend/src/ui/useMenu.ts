import { useLayoutEffect, useRef, type RefObject } from "react";
import { giveFocusBack, noteMenuOpener } from "./focusTrap";

const ITEMS =
  "[role=menuitem]:not([disabled]), [role=menuitemradio]:not([disabled]), [role=menuitemcheckbox]:not([disabled])";

/** The next item from `at` for a menu key, or null when the key is not one of them. */
export function menuStep(count: number, at: number, key: string): number | null {
  if (count === 0) return null;
  // A row of items (reactions) answers the side arrows as a column answers these.
  if (key === "ArrowDown" || key === "ArrowRight") return at < 0 ? 0 : (at + 1) % count;
  if (key === "ArrowUp" || key === "ArrowLeft") return at < 0 ? count - 1 : (at - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

/**
 * The keyboard of a menu the page draws itself, while `open`: focus moves to
 * its first item (or its checked one), the arrows, Home and End move between
 * items, Escape and Tab close it and give focus back to what opened it, and
 * choosing an item gives focus back too unless the item opened a layer that
 * took it.
 */
export function useMenu(menu: RefObject<HTMLElement>, open: boolean, close: () => void): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  useLayoutEffect(() => {
    const box = menu.current;
    if (!open || !box) return;
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body && !box.contains(active) ? active : null;
    const items = () => Array.from(box.querySelectorAll<HTMLElement>(ITEMS));
    (box.querySelector<HTMLElement>("[aria-checked=true]") ?? items()[0])?.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === "Tab") {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
        opener?.focus({ preventScroll: true });
        return;
      }
      const list = items();
      const next = menuStep(list.length, list.indexOf(document.activeElement as HTMLElement), e.key);
      if (next === null) return;
      e.preventDefault();
      list[next].focus({ preventScroll: true });
    };
    box.addEventListener("keydown", onKey);
    return () => {
      box.removeEventListener("keydown", onKey);
      // A dialog the chosen item opens, in this same update, gives focus back here.
      noteMenuOpener(opener);
      setTimeout(() => giveFocusBack(opener), 0);
    };
  }, [menu, open]);
}
