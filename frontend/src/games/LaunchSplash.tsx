import { useEffect, useRef, useState } from "react";
import s from "./games.module.css";
import { cn } from "../ui/cn";
import { gameStyle, shortMark, type Game } from "../model/game";
import type { InstallRecord } from "./installStore";
import { progressValueText, splashStatus } from "./progressText";
import { ProgressBar } from "../ui/controls";
import { Button } from "../ui/basic";
import { frenchTypography } from "../ui/markdown";
import { useFocusReturn } from "../ui/focusTrap";
import { imageSource } from "../ui/imageAddress";

export const SLOW_CANCEL_MS = 90_000;
const RUNNING_STAGES = (stage: string | null) => stage !== null && stage !== "error" && stage !== "done";

export function LaunchSplash({
  game,
  record,
  meta,
  onDismissError,
  onCancel,
}: {
  game: Game;
  record: InstallRecord;
  meta: { channel: string; version: string } | null;
  onDismissError: () => void;
  onCancel: () => void;
}) {
  const [slow, setSlow] = useState(false);
  const shownFor = useRef(game.slug);
  useEffect(() => {
    shownFor.current = game.slug;
    setSlow(false);
    const t = setTimeout(() => setSlow(true), SLOW_CANCEL_MS);
    return () => clearTimeout(t);
  }, [game.slug]);

  // What lies behind is made inert by the shell; focus moves here, and back
  // to the button that launched once the screen goes.
  const box = useRef<HTMLDivElement>(null);
  useFocusReturn(true);
  useEffect(() => {
    if (!box.current?.contains(document.activeElement)) box.current?.focus({ preventScroll: true });
  }, []);

  const channel = meta?.channel ? meta.channel.charAt(0).toUpperCase() + meta.channel.slice(1) : "";
  const showCancel = slow && record.progress === null && !RUNNING_STAGES(record.stage) && !record.error;
  return (
    <div
      className={s.splash}
      style={gameStyle(game)}
      role="dialog"
      aria-label={`Lancement de ${game.name}`}
      ref={box}
      tabIndex={-1}
    >
      <div className={s.splashBox}>
        <div className={s.splashLogo}>
          {imageSource(game.logo_url) ? <img src={imageSource(game.logo_url)!} alt="" /> : shortMark(game)}
        </div>
        <div className={s.splashTitle}>Lancement de {game.name}</div>
        {channel && meta?.version && (
          <div className={s.splashSub}>
            {channel} · {meta.version}
          </div>
        )}
        <div className={s.splashStatus} data-testid="splash-status">
          {splashStatus(record)}
        </div>
        <div className={s.splashBar}>
          <ProgressBar
            value={record.progress ?? 0}
            color="var(--game-accent)"
            label={`Lancement de ${game.name}`}
            valueText={progressValueText(record)}
          />
        </div>
        {record.error && (
          <div role="alert" className={cn(s.errorCard, s.splashError)}>
            <div className={s.errorBody}>
              <div className={s.errorTitle}>{frenchTypography(record.error.title)}</div>
              <div>{frenchTypography(record.error.detail)}</div>
            </div>
            <Button size="sm" variant="neutral" onClick={onDismissError}>
              Fermer
            </Button>
          </div>
        )}
        {showCancel && (
          <Button variant="ghost" size="sm" onClick={onCancel}>
            Annuler (connexion lente ?)
          </Button>
        )}
      </div>
    </div>
  );
}
