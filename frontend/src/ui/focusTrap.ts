import { useCallback, useEffect, useLayoutEffect, useRef, type MutableRefObject, type RefObject } from "react";
import { hideOutside } from "./modalLayers";

const FOCUSABLE =
  "a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), summary, [tabindex]";

/** The focusable elements of `box` in tab order: visible ones, or the focused one. */
export function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if (el.getAttribute("tabindex") === "-1") return false;
    if (el === document.activeElement) return true;
    return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  });
}

/**
 * Keeps keyboard focus inside `ref` while `active`: focus starts on the first
 * focusable element (else the box), Tab and Shift+Tab wrap around, focus that
 * lands outside is brought back, and the element focused before gets it back
 * when the trap ends. The box needs tabIndex -1 to hold focus itself.
 */
export function useFocusTrap(ref: RefObject<HTMLElement>, active: boolean): void {
  useEffect(() => {
    const box = ref.current;
    if (!active || !box) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = () => focusables(box)[0] ?? box;
    if (!box.contains(document.activeElement)) first().focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const list = focusables(box);
      if (list.length === 0) {
        e.preventDefault();
        box.focus();
        return;
      }
      const at = list.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        list[list.length - 1].focus();
      } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
        e.preventDefault();
        list[0].focus();
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !box.contains(e.target)) first().focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      if (before && before.isConnected) before.focus();
    };
  }, [ref, active]);
}

let modalsOpen = 0;

/**
 * Marks the document while a modal layer is open, so the page's own
 * scrollbars, which some web views paint above fixed layers, are hidden
 * under it (see global.css). While the layer's box is attached and `active`,
 * everything outside it is inert and hidden from assistive technology,
 * content that mounts later included. The box is `box`, or the element the
 * returned ref is put on (a box that mounts later than its owner, in a portal).
 */
export function useModalMark(active: boolean, box?: RefObject<HTMLElement>): (box: HTMLElement | null) => void {
  const release = useRef<(() => void) | null>(null);
  // A callback ref runs in the commit that attaches the box, before the
  // layer's own effects move focus into it.
  const layer = useCallback(
    (el: HTMLElement | null) => {
      release.current?.();
      release.current = el && active ? hideOutside(el) : null;
    },
    [active],
  );
  useLayoutEffect(() => {
    if (!box) return;
    layer(box.current);
    return () => layer(null);
  }, [box, layer]);
  useEffect(
    () => () => {
      release.current?.();
      release.current = null;
    },
    [],
  );
  useEffect(() => {
    if (!active) return;
    modalsOpen += 1;
    document.documentElement.dataset.modal = "open";
    return () => {
      modalsOpen -= 1;
      if (modalsOpen === 0) delete document.documentElement.dataset.modal;
    };
  }, [active]);
  return layer;
}

// What opened each open menu, so a layer one of its items opens gives focus
// back there rather than to the item, which goes with the menu.
const menuOpeners = new WeakMap<Element, HTMLElement | null>();
export function setMenuOpener(menu: Element, opener: HTMLElement | null): void {
  menuOpeners.set(menu, opener);
}

/**
 * The element to give focus back to when a layer opened now closes: the
 * focused one, or, when that is an item of a menu (which closes as the layer
 * opens), what opened the menu.
 */
export function openerOf(active: Element | null): HTMLElement | null {
  if (!(active instanceof HTMLElement) || active === document.body) return null;
  const menu = active.closest("[role=menu]");
  if (menu && menuOpeners.has(menu)) return menuOpeners.get(menu) ?? null;
  return active;
}

// The control the focus keeper gave focus to, for want of one the player
// chose, while focus stays there.
let keeperChoice: HTMLElement | null = null;
export function noteStandIn(el: HTMLElement | null): void {
  keeperChoice = el;
}
export function standIn(): HTMLElement | null {
  return keeperChoice;
}

// The button of a menu of the page that has just closed: a layer opened by
// one of its items, in the same update, finds focus already on the body.
let closedMenuOpener: HTMLElement | null = null;
export function noteMenuOpener(opener: HTMLElement | null): void {
  closedMenuOpener = opener;
  setTimeout(() => {
    if (closedMenuOpener === opener) closedMenuOpener = null;
  }, 0);
}

/** A control the player can be sent to: in the page, drawn, live and enabled. */
export function reachable(el: HTMLElement): boolean {
  return (
    el.isConnected &&
    !el.closest("[inert]") &&
    !(el as HTMLButtonElement).disabled &&
    el.getClientRects().length > 0 &&
    getComputedStyle(el).visibility !== "hidden"
  );
}

/**
 * Where focus goes back to for `opener`: the opener itself while the player
 * can reach it, else the control that took its place (the same
 * `data-focus-key`: the launch button drawn anew after the launch screen).
 */
function returnTarget(opener: HTMLElement | null): HTMLElement | null {
  if (!opener) return null;
  if (reachable(opener)) return opener;
  const key = opener.isConnected ? null : opener.dataset.focusKey;
  if (!key) return null;
  for (const twin of document.querySelectorAll<HTMLElement>("[data-focus-key]"))
    if (twin.dataset.focusKey === key && reachable(twin)) return twin;
  return null;
}

/**
 * Gives focus back to `opener` unless focus already went somewhere of its own.
 * A layer that opened by itself (no opener, or one gone, hidden or disabled
 * since) gives it to the first element `fallback` selects, if any.
 */
export function giveFocusBack(opener: HTMLElement | null, fallback?: string): void {
  const at = document.activeElement;
  if (at && at !== document.body && at.isConnected && !at.closest("[inert]")) return;
  returnTarget(opener)?.focus({ preventScroll: true });
  if (fallback && (document.activeElement === document.body || !document.activeElement)) {
    document.querySelector<HTMLElement>(fallback)?.focus({ preventScroll: true });
  }
}

/**
 * Remembers what had focus when `open` turned on (read before the layer's own
 * effects move focus inside it) and gives it focus back when the layer closes
 * or unmounts. A layer with a `fallback` opened over the keeper's stand-in
 * counts as opened by itself: the stand-in is no choice of the player's, and
 * once a moment has passed since the focused control went it always has the
 * focus. The ref lets a layer with its own close hook do it earlier.
 */
export function useFocusReturn(open: boolean, fallback?: string): MutableRefObject<HTMLElement | null> {
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const at = document.activeElement;
    opener.current = fallback && at && at === keeperChoice ? null : (openerOf(at) ?? closedMenuOpener);
    return () => {
      const back = opener.current;
      // After the layer's nodes are gone and what was inert behind it is live again.
      setTimeout(() => giveFocusBack(back, fallback), 0);
    };
  }, [open, fallback]);
  return opener;
}
