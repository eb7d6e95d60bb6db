// While a modal layer is open, everything else in the document is inert and
// hidden from assistive technology: the siblings of the layer and of each of
// its ancestors up to the body. Content that mounts later (the signed-in
// pages loading behind the terms, a thread's rows, a toast) is hidden as it
// arrives. The last layer opened is the one left live; closing it gives the
// one below back. Only the attributes set here are removed again.

interface Hidden {
  inert: boolean;
  aria: boolean;
}

const MARK = "data-modal-hidden";
// Popups a layer opens from inside (menus, tooltips, pickers) are portalled
// to the body beside it: they belong to the layer, not to what lies behind.
const POPUP = "[data-radix-popper-content-wrapper], [role=menu], [role=listbox], [role=tooltip]";

const layers: HTMLElement[] = [];
const hidden = new Map<Element, Hidden>();
// Body children that opened from inside the live layer.
const popups = new WeakMap<Element, HTMLElement>();
let observer: MutationObserver | null = null;

function isPopup(el: Element): boolean {
  return el.matches(POPUP) || el.querySelector(POPUP) !== null;
}

/** What must be hidden for `layer` to be the only live part of the document. */
function outside(layer: HTMLElement): Set<Element> {
  const out = new Set<Element>();
  for (let node: Element = layer; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) {
      if (sibling === node || sibling.localName === "script" || sibling.localName === "style") continue;
      if (node.parentElement === document.body && popups.get(sibling) === layer) continue;
      out.add(sibling);
    }
  }
  return out;
}

function hide(el: Element) {
  if (hidden.has(el)) return;
  const entry: Hidden = { inert: !el.hasAttribute("inert"), aria: el.getAttribute("aria-hidden") !== "true" };
  if (entry.inert) el.setAttribute("inert", "");
  if (entry.aria) el.setAttribute("aria-hidden", "true");
  el.setAttribute(MARK, "");
  hidden.set(el, entry);
}

function reveal(el: Element, entry: Hidden) {
  if (entry.inert) el.removeAttribute("inert");
  if (entry.aria) el.removeAttribute("aria-hidden");
  el.removeAttribute(MARK);
  hidden.delete(el);
}

const watchers = new Set<() => void>();
let wasOpen = false;

function apply() {
  const live = layers.filter((l) => l.isConnected);
  const top = live[live.length - 1];
  const wanted = top ? outside(top) : new Set<Element>();
  for (const [el, entry] of Array.from(hidden)) if (!wanted.has(el)) reveal(el, entry);
  for (const el of wanted) hide(el);
  if (wasOpen !== !!top) {
    wasOpen = !!top;
    for (const watcher of Array.from(watchers)) watcher();
  }
}

/** Whether a modal layer is open: everything outside it is out of the player's reach. */
export function modalLayerOpen(): boolean {
  return layers.some((l) => l.isConnected);
}

/** Calls `watcher` each time a first modal layer opens or the last one closes; returns the unsubscribe. */
export function watchModalLayers(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

function onMutations(records: MutationRecord[]) {
  // Behind the live layer nothing can open a popup: one that appears
  // beside it, at the body, is the layer's own.
  const top = layers[layers.length - 1];
  if (top)
    for (const record of records)
      for (const node of Array.from(record.addedNodes))
        if (node instanceof Element && node.parentElement === document.body && isPopup(node)) popups.set(node, top);
  if (records.some((r) => r.type === "childList")) apply();
}

/**
 * Makes `layer` the live part of the document until the returned function is
 * called. Layers stack: the last one opened stays live.
 */
export function hideOutside(layer: HTMLElement): () => void {
  layers.push(layer);
  if (!observer && typeof MutationObserver !== "undefined") {
    observer = new MutationObserver(onMutations);
    observer.observe(document.body, { childList: true, subtree: true });
  }
  apply();
  return () => {
    const at = layers.lastIndexOf(layer);
    if (at >= 0) layers.splice(at, 1);
    apply();
    if (layers.length === 0) {
      observer?.disconnect();
      observer = null;
    }
  };
}
