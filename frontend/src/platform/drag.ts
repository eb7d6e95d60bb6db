// Frameless window: pressing on an element marked `data-drag-region` asks the
// shell to move the window, and a double press toggles maximise. Interactive
// elements and `data-no-drag` areas inside a region keep their clicks.
import { invokePlugin } from "../bridge/bridge";

const INTERACTIVE = "button, a, input, select, textarea, label, [role='button'], [role='switch'], [data-no-drag]";

export function installDragRegions(doc: Document = document): void {
  doc.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target || !target.closest("[data-drag-region]") || target.closest(INTERACTIVE)) return;
    const cmd = e.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    invokePlugin("window", cmd, { label: "main" }).catch(() => {});
  });
}
