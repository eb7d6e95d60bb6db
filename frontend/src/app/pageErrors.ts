// The page-wide handlers of errors nothing else caught: one log line that
// says what happened, and once per page a toast telling the player.
import { toast } from "../ui/toast";

export const TEXT_PAGE_ERROR = "Un souci est survenu dans le launcher. Si quelque chose ne répond plus, redémarre-le.";

// The engine's notice that a ResizeObserver callback changed sizes again
// within one frame: the remaining notifications come with the next frame.
// It carries no error object and is not a fault of the page.
const RESIZE_OBSERVER_NOTICE = /^ResizeObserver loop (completed with undelivered notifications|limit exceeded)/;

/** Whether an error event is the engine's benign ResizeObserver notice. */
export function isBenignNotice(e: Pick<ErrorEvent, "message" | "error">): boolean {
  return !e.error && RESIZE_OBSERVER_NOTICE.test(e.message ?? "");
}

/** Where an error event was raised: the script's file name and position, when known. */
function origin(e: ErrorEvent): string {
  if (!e.filename) return "";
  const file = e.filename.slice(e.filename.lastIndexOf("/") + 1);
  return ` (${file}:${e.lineno}:${e.colno})`;
}

let toastShown = false;
function tellThePlayer() {
  if (toastShown) return;
  toastShown = true;
  toast.error(TEXT_PAGE_ERROR);
}

/** Installs the window's `error` and `unhandledrejection` handlers. */
export function installPageErrorHandlers(): void {
  window.addEventListener("error", (e) => {
    if (isBenignNotice(e)) {
      console.debug(`[page] ${e.message}`);
      return;
    }
    // The launcher's log keeps the first text of a line: the message goes in it.
    const message = e.error instanceof Error ? e.error.message : e.message;
    console.error(`[GLOBAL ERROR] ${message || "(sans message)"}${origin(e)}`, e.error, e.error?.stack);
    tellThePlayer();
  });
  window.addEventListener("unhandledrejection", (e) => {
    console.error("[UNHANDLED REJECTION]", e.reason, e.reason?.stack);
    tellThePlayer();
  });
}

export function resetPageErrorsForTests(): void {
  toastShown = false;
}
