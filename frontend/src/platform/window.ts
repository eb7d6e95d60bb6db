// The only window is "main"; the shell ignores the label but it keeps the
// calls self-describing.
import { invokePlugin } from "../bridge/bridge";

const label = "main";

const logical = (width: number, height: number) => ({ Logical: { width, height } });

export const appWindow = {
  show: () => invokePlugin<void>("window", "show", { label }),
  setFocus: () => invokePlugin<void>("window", "set_focus", { label }),
  minimize: () => invokePlugin<void>("window", "minimize", { label }),
  toggleMaximize: () => invokePlugin<void>("window", "toggle_maximize", { label }),
  close: () => invokePlugin<void>("window", "close", { label }),
  center: () => invokePlugin<void>("window", "center", { label }),
  setResizable: (value: boolean) => invokePlugin<void>("window", "set_resizable", { label, value }),
  setSize: (width: number, height: number) =>
    invokePlugin<void>("window", "set_size", { label, value: logical(width, height) }),
  setMinSize: (width: number, height: number) =>
    invokePlugin<void>("window", "set_min_size", { label, value: logical(width, height) }),
};

export type AppWindow = typeof appWindow;

export interface BoundedSize {
  width: number;
  height: number;
}

export function boundWindowSize(width: number, height: number, minHeight?: number): BoundedSize {
  const minH = Math.max(300, minHeight ?? 500);
  const w = Number.isFinite(width) ? Math.min(6000, Math.max(720, Math.round(width))) : 720;
  const h = Number.isFinite(height) ? Math.min(4000, Math.max(minH, Math.round(height))) : minH;
  return { width: w, height: h };
}

export async function setWindowSizeBounded(
  win: Pick<AppWindow, "setSize">,
  width: number,
  height: number,
  opts: { minHeight?: number } = {},
): Promise<void> {
  const applied = boundWindowSize(width, height, opts.minHeight);
  if (applied.width !== Math.round(width) || applied.height !== Math.round(height)) {
    console.warn("[window] taille hors bornes, ramenee dans les clous", { requested: { width, height }, applied });
  }
  await win.setSize(applied.width, applied.height);
}
