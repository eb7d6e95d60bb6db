import { useEffect } from "react";
import s from "./app.module.css";
import {
  CLOCK_SKEW_HELP,
  clockSkewTitle,
  followClockSkewEvents,
  useClockSkewStore,
  type SkewPlatform,
} from "./clockSkew";
import { isMacos, isWindows } from "../platform/platform";
import { ipc } from "../bridge/ipc";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { frenchTypography } from "../ui/markdown";

function skewPlatform(): SkewPlatform {
  if (isWindows()) return "windows";
  if (isMacos()) return "macos";
  return "linux";
}

/** Shows the parts of a help text written between backticks as commands. */
function withCommands(text: string): React.ReactNode[] {
  return text.split("`").map((part, i) =>
    i % 2 === 1 ? (
      <code key={i} className={s.skewCode}>
        {part}
      </code>
    ) : (
      <span key={i}>{frenchTypography(part)}</span>
    ),
  );
}

export function ClockSkewBanner() {
  const { payload, rechecking, hydrate, recheck } = useClockSkewStore();
  useEffect(() => {
    followClockSkewEvents();
    void hydrate();
  }, [hydrate]);
  useEffect(() => {
    const onFocus = () => {
      if (useClockSkewStore.getState().payload) void recheck();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [recheck]);

  if (!payload) return null;
  const platform = skewPlatform();
  const openSettings = () =>
    ipc.openTimeSettings().catch((err) => console.warn("[clock-skew] open_time_settings failed", err));
  return (
    // At the window's top edge: it moves the window like the title bar does.
    <div
      role={payload.suspended ? "alert" : "status"}
      className={`${s.skew} ${payload.suspended ? s.skewStrong : ""}`}
      data-drag-region
    >
      <Icon name="alert" size={16} />
      <div className={s.skewText}>
        <div className={s.skewTitle}>{frenchTypography(clockSkewTitle(payload))}</div>
        <div>{withCommands(CLOCK_SKEW_HELP[platform])}</div>
      </div>
      <div className={s.skewActions}>
        {platform === "windows" && (
          <Button size="sm" variant="neutral" onClick={openSettings}>
            Ouvrir Date et heure
          </Button>
        )}
        {platform === "macos" && (
          <Button size="sm" variant="neutral" onClick={openSettings}>
            Ouvrir les Réglages
          </Button>
        )}
        <Button size="sm" variant="ghost" disabled={rechecking} onClick={() => void recheck()}>
          {rechecking ? "Vérification…" : "Réessayer"}
        </Button>
      </div>
    </div>
  );
}
