// The launcher often stays open all day behind other windows, beside the
// game, or on a laptop nobody is using. An endless animation costs the web
// view a full rendering pass every frame (about 75 ms of processor time a
// second here, for one pulsing dot), so the decorative ones stop while the
// window is at rest: in the background (from its blur to its focus), or in
// front with no pointer, wheel or key input for REST_AFTER_MS. The root
// element then carries REST_CLASS, under which the style sheet stops them;
// the next input or focus starts them again.

export const REST_CLASS = "window-at-rest";
export const REST_AFTER_MS = 120_000;

const INPUTS = ["pointermove", "pointerdown", "wheel", "keydown", "touchstart"] as const;

export function installWindowRest(win: Window = window, restAfterMs: number = REST_AFTER_MS): () => void {
  const root = win.document.documentElement;
  let focused = win.document.hasFocus();
  let lastInput = performance.now();
  let timer: ReturnType<typeof setTimeout> | null = null;

  const show = () => root.classList.toggle(REST_CLASS, !focused || performance.now() - lastInput >= restAfterMs);
  // One timer for the quiet period, not one per input: when it fires early
  // (input came meanwhile) it waits for the rest of the period.
  const arm = () => {
    if (timer !== null || !focused) return;
    timer = setTimeout(
      () => {
        timer = null;
        show();
        if (!root.classList.contains(REST_CLASS)) arm();
      },
      Math.max(0, lastInput + restAfterMs - performance.now()),
    );
  };
  const onInput = () => {
    lastInput = performance.now();
    if (root.classList.contains(REST_CLASS)) show();
    arm();
  };
  // Element blurs reach the window only in the capture phase: listened to in
  // the bubble phase, these are the window's own (checked all the same).
  const onBlur = (e: Event) => {
    if (e.target !== e.currentTarget) return;
    focused = false;
    show();
  };
  const onFocus = (e: Event) => {
    if (e.target !== e.currentTarget) return;
    focused = true;
    lastInput = performance.now();
    show();
    arm();
  };

  show();
  arm();
  win.addEventListener("blur", onBlur);
  win.addEventListener("focus", onFocus);
  for (const type of INPUTS) win.addEventListener(type, onInput, { capture: true, passive: true });
  return () => {
    if (timer !== null) clearTimeout(timer);
    win.removeEventListener("blur", onBlur);
    win.removeEventListener("focus", onFocus);
    for (const type of INPUTS) win.removeEventListener(type, onInput, { capture: true });
    root.classList.remove(REST_CLASS);
  };
}
