import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon } from "./icons";
import { titleBarPlatform, type TitleBarPlatform } from "../platform/platform";
import { appWindow } from "../platform/window";

// Chrome calls are not awaited: a failure changes nothing on the page.
function fire(action: () => Promise<unknown>) {
  action().catch((err) => console.warn("[window] action failed", err));
}

export function WindowControls({
  platform,
  onMinimize,
  onMaximize,
  onClose,
}: {
  platform: TitleBarPlatform;
  onMinimize: () => void;
  onMaximize: () => void;
  onClose: () => void;
}) {
  if (platform === "mac") {
    return (
      <div className={cn(s.controls, s.c_mac)} data-no-drag data-window-controls>
        <button type="button" aria-label="Fermer" className={s.macClose} onClick={onClose} />
        <button type="button" aria-label="Réduire" className={s.macMinimize} onClick={onMinimize} />
        <button type="button" aria-label="Agrandir" className={s.macMaximize} onClick={onMaximize} />
      </div>
    );
  }
  const iconSize = platform === "linux" ? 10 : 14;
  const stroke = platform === "linux" ? 2 : 1.8;
  return (
    <div className={cn(s.controls, platform === "linux" ? s.c_linux : s.c_win)} data-no-drag data-window-controls>
      <button type="button" aria-label="Réduire" onClick={onMinimize}>
        <Icon name="minus" size={iconSize} stroke={stroke} />
      </button>
      <button type="button" aria-label="Agrandir" onClick={onMaximize}>
        <Icon name="expand" size={iconSize} stroke={stroke} />
      </button>
      <button type="button" aria-label="Fermer" className={s.winClose} onClick={onClose}>
        <Icon name="close" size={iconSize} stroke={stroke} />
      </button>
    </div>
  );
}

export function TitleBar({ gameTitle, platform }: { gameTitle: string; platform?: TitleBarPlatform }) {
  const p = platform ?? titleBarPlatform();
  const controls = (
    <WindowControls
      platform={p}
      onMinimize={() => fire(appWindow.minimize)}
      onMaximize={() => fire(appWindow.toggleMaximize)}
      onClose={() => fire(appWindow.close)}
    />
  );
  return (
    <header className={s.titleBar} data-drag-region data-platform={p}>
      {p === "mac" && controls}
      <div className={s.title} data-drag-region>
        Tolvan Launcher · {gameTitle}
      </div>
      {p !== "mac" && controls}
    </header>
  );
}
