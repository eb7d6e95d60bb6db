// When the focused control goes away (a button replaced by another, a row
// removed, a page switched, a dialog closed that nothing had opened), the
// engine drops focus to the page body and a keyboard or screen-reader user
// starts again from the top. The keeper puts it back near where it was:
// on the control that took the same `data-focus-key`, else on the first
// control of the nearest part of the page still there, else on the first
// control of the main content. A control that is only disabled for a
// moment gets focus back when it is enabled again. Parts marked
// `data-own-focus` place focus themselves and are left alone.

import { focusables, noteStandIn, standIn } from "./focusTrap";

// Dialogs give focus back to their opener a task after they close: the
// keeper looks only once they have had their turn.
const SETTLE_MS = 80;

let last: HTMLElement | null = null;
let chain: HTMLElement[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;

function live(el: Element): boolean {
  return el.isConnected && !el.closest("[inert]");
}

function lost(): boolean {
  const at = document.activeElement;
  return !at || at === document.body || at === document.documentElement;
}

// The window's own buttons are never a stand-in: a Return meant for the
// page would minimise or close the launcher.
const WINDOW_CONTROLS = "[data-window-controls]";

function firstControl(box: Element): HTMLElement | null {
  if (!(box instanceof HTMLElement) || !live(box)) return null;
  return focusables(box).find((el) => live(el) && !disabled(el) && !el.closest(WINDOW_CONTROLS)) ?? null;
}

/**
 * Where focus may go when `gone` (focused last, under `ancestors`) has left
 * the page, best first.
 */
export function replacementsFor(gone: HTMLElement, ancestors: HTMLElement[]): HTMLElement[] {
  const out: HTMLElement[] = [];
  const key = gone.dataset.focusKey;
  if (key)
    for (const twin of document.querySelectorAll<HTMLElement>("[data-focus-key]"))
      if (twin.dataset.focusKey === key && live(twin) && !disabled(twin)) out.push(twin);
  const main = document.querySelector("main");
  for (const box of ancestors) {
    if (box === document.body || box.id === "root") break;
    // A box that holds the main content is the whole page, not a part near
    // the control: the main content comes first.
    if (main && box.contains(main)) break;
    const found = box.isConnected ? firstControl(box) : null;
    if (found) out.push(found);
  }
  // While a layer covers the page (part of it inert), that layer gives focus
  // back when it goes: the page's first control would only get in its way.
  if (document.querySelector("[inert]")) return out;
  for (const box of [main, document.body]) {
    const found = box ? firstControl(box) : null;
    if (found) out.push(found);
  }
  return out;
}

function check() {
  timer = null;
  if (!last || !lost()) return;
  const gone = last;
  if (gone.isConnected && live(gone)) {
    // Disabled while its work ran, and enabled again.
    if (!disabled(gone)) gone.focus({ preventScroll: true });
    return;
  }
  for (const next of replacementsFor(gone, chain)) {
    next.focus();
    if (!lost()) return noteStandIn(next);
  }
}

function schedule() {
  if (timer !== null || !last || !lost()) return;
  timer = setTimeout(check, SETTLE_MS);
}

let installed = false;
// The last control was disabled while focused: focus goes back once enabled.
let waiting = false;

const disabled = (el: HTMLElement) => (el as HTMLButtonElement).disabled === true;

/** Starts keeping focus for the whole document; a second call does nothing. */
export function installFocusKeeper(): void {
  if (installed || typeof MutationObserver === "undefined") return;
  installed = true;
  // Focus is read in the capture phase: WebKitGTK does not send focusin here.
  document.addEventListener(
    "focus",
    (e) => {
      const target = e.target;
      // The stand-in focused anew (the window given focus back) stays one.
      if (target !== standIn()) noteStandIn(null);
      if (!(target instanceof HTMLElement) || target === document.body) return;
      // A part of the page that places focus itself (the thread's rows) is left to it.
      if (target.closest("[data-own-focus]")) {
        last = null;
        return;
      }
      last = target;
      waiting = false;
      chain = [];
      for (let el = target.parentElement; el; el = el.parentElement) chain.push(el);
    },
    true,
  );
  // A press of the pointer puts focus where the player chose, the background included.
  document.addEventListener(
    "pointerdown",
    () => {
      noteStandIn(null);
      last = null;
      waiting = false;
    },
    true,
  );
  new MutationObserver(() => {
    if (!last) return;
    if (!last.isConnected) return schedule();
    if (disabled(last)) {
      waiting = true;
      return;
    }
    if (waiting) {
      waiting = false;
      schedule();
    }
  }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
}

// How long a landing waits for the main content to draw its first control.
const LANDING_MS = 5000;

/**
 * Puts focus on the main content's first control once it is drawn (a page
 * that has just replaced another, the sign-in screen), unless focus went
 * somewhere of its own meanwhile: it only replaces a focus lost to the body
 * or left on the window's buttons. Gives up after a few seconds.
 */
export function landOnMain(): void {
  if (typeof MutationObserver === "undefined") return;
  const stray = () => lost() || !!document.activeElement?.closest(WINDOW_CONTROLS);
  let observer: MutationObserver | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    observer?.disconnect();
    if (timer !== null) clearTimeout(timer);
  };
  const attempt = () => {
    if (!stray()) return stop();
    const main = document.querySelector("main");
    const control = main && !document.querySelector("[inert]") ? firstControl(main) : null;
    if (!control) return;
    stop();
    control.focus({ preventScroll: true });
    noteStandIn(control);
  };
  observer = new MutationObserver(attempt);
  observer.observe(document.body, { childList: true, subtree: true, attributes: true });
  timer = setTimeout(stop, LANDING_MS);
  attempt();
}
