import { useEffect, type RefObject } from "react";

const BOX = "[data-message-id]";
const INNER = "a[href], button, input, textarea, select, [tabindex]";

/**
 * Makes the thread one Tab stop: one message at a time is reachable by Tab
 * (the last one read, else the newest to arrive), the arrows move between messages,
 * Home and End go to the first and last drawn, and Enter opens the focused
 * message's actions. A message's own controls (links, reactions, actions)
 * are Tab stops only while focus is inside that message. Rows come and go as
 * the list scrolls: every change of the drawn rows sets the stops again.
 */
export function useRovingThread(scroller: RefObject<HTMLElement>): void {
  useEffect(() => {
    const root = scroller.current;
    if (!root) return;
    let active: string | null = null;
    let newest: string | null = null;
    const boxes = () => Array.from(root.querySelectorAll<HTMLElement>(BOX));
    const sync = () => {
      const list = boxes();
      const last = list.length ? list[list.length - 1].dataset.messageId! : null;
      // A message arriving while the player is elsewhere becomes the thread's stop.
      if (last !== newest) {
        newest = last;
        if (!root.contains(document.activeElement)) active = last;
      }
      if (!list.some((b) => b.dataset.messageId === active)) active = last;
      for (const box of list) {
        // Written only when it changes: every row is walked at each change of
        // the drawn rows, and a write, even of the same value, makes the page
        // work out the row's style again.
        const stop = box.dataset.messageId === active ? 0 : -1;
        if (box.tabIndex !== stop) box.tabIndex = stop;
        const inside = box.contains(document.activeElement);
        for (const el of Array.from(box.querySelectorAll<HTMLElement>(INNER))) {
          if (el === box) continue;
          if (inside) {
            // Give back what the control had before.
            if (el.dataset.rovingWas !== undefined) {
              if (el.dataset.rovingWas === "") el.removeAttribute("tabindex");
              else el.setAttribute("tabindex", el.dataset.rovingWas);
              delete el.dataset.rovingWas;
            }
          } else if (el.dataset.rovingWas === undefined && el.getAttribute("tabindex") !== "-1") {
            el.dataset.rovingWas = el.getAttribute("tabindex") ?? "";
            el.setAttribute("tabindex", "-1");
          }
        }
      }
    };
    let queued = false;
    const later = () => {
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        sync();
      });
    };
    const onFocusIn = (e: FocusEvent) => {
      const box = (e.target as Element | null)?.closest?.<HTMLElement>(BOX);
      if (box && root.contains(box)) active = box.dataset.messageId ?? active;
      sync();
    };
    const onKey = (e: KeyboardEvent) => {
      const box = e.target instanceof HTMLElement && e.target.matches(BOX) ? e.target : null;
      if (!box) return;
      const list = boxes();
      const at = list.indexOf(box);
      let next: HTMLElement | undefined;
      if (e.key === "ArrowDown") next = list[at + 1];
      else if (e.key === "ArrowUp") next = list[at - 1];
      else if (e.key === "Home") next = list[0];
      else if (e.key === "End") next = list[list.length - 1];
      else if (e.key === "Enter" || e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
        const actions = box.querySelector<HTMLElement>("[data-message-actions]");
        if (!actions) return;
        e.preventDefault();
        actions.click();
        return;
      } else return;
      e.preventDefault();
      if (!next) return;
      active = next.dataset.messageId ?? active;
      sync();
      next.focus();
    };
    const watch = new MutationObserver(later);
    watch.observe(root, { childList: true, subtree: true });
    root.addEventListener("focusin", onFocusIn);
    root.addEventListener("focusout", later);
    root.addEventListener("keydown", onKey);
    sync();
    return () => {
      watch.disconnect();
      root.removeEventListener("focusin", onFocusIn);
      root.removeEventListener("focusout", later);
      root.removeEventListener("keydown", onKey);
    };
  }, [scroller]);
}
