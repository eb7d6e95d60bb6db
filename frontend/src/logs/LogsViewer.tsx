import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ipc } from "../bridge/ipc";
import { errorText } from "../bridge/errors";
import { Button } from "../ui/basic";
import { cn } from "../ui/cn";
import { toast } from "../ui/toast";
import { useFocusTrap, useModalMark } from "../ui/focusTrap";
import s from "./logs.module.css";
import {
  formatLogTime,
  gameLineText,
  launcherRecordText,
  levelClass,
  nearEnd,
  readGameLines,
  readLauncherRecords,
  type GameLine,
  type LauncherRecord,
} from "./logFormat";

export const LOG_POLL_MS = 2000;

export type LogsTab = "launcher" | "game";

export interface LogsViewerProps {
  open: boolean;
  onClose: () => void;
  game?: { slug: string; name: string } | null;
  initialTab?: LogsTab;
}

type Lines = { tab: "launcher"; rows: LauncherRecord[] } | { tab: "game"; rows: GameLine[] };

export function LogsViewer({ open, onClose, game = null, initialTab }: LogsViewerProps) {
  const [tab, setTab] = useState<LogsTab>(initialTab ?? (game ? "game" : "launcher"));
  const [lines, setLines] = useState<Lines | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  useFocusTrap(boxRef, open);
  useModalMark(open, boxRef);
  // Set when the list must jump to its end at the next non-empty answer.
  const firstFill = useRef(true);
  const follow = useRef(true);
  const shown: LogsTab = tab === "game" && !game ? "launcher" : tab;

  // Why the last read failed: with no list yet, said instead of a loading line that never ends.
  const [failure, setFailure] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      if (shown === "game" && game) {
        const rows = readGameLines(await ipc.logsGame(game.slug));
        setLines({ tab: "game", rows });
      } else {
        const rows = readLauncherRecords(await ipc.logsLauncher());
        setLines({ tab: "launcher", rows });
      }
      setFailure(null);
    } catch (err) {
      // The last list stays; the next poll tries again.
      console.warn("[logs] lecture impossible", err);
      setFailure(errorText(err));
    }
  }, [shown, game]);

  useEffect(() => {
    if (!open) {
      setLines(null);
      return;
    }
    firstFill.current = true;
    follow.current = true;
    setLines(null);
    void load();
    const timer = setInterval(() => void load(), LOG_POLL_MS);
    return () => clearInterval(timer);
  }, [open, load]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, onClose]);

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el || !lines || lines.rows.length === 0) return;
    if (firstFill.current || follow.current) el.scrollTop = el.scrollHeight;
    firstFill.current = false;
  }, [lines]);

  if (!open) return null;

  const copyAll = async () => {
    const text =
      lines?.tab === "game"
        ? lines.rows.map(gameLineText).join("\n")
        : (lines?.rows ?? []).map((r) => launcherRecordText(r as LauncherRecord)).join("\n");
    try {
      await navigator.clipboard.writeText(text);
      toast.success("Journaux copiés. Colle-les dans ton message au support.");
    } catch (err) {
      console.warn("[logs] copie impossible", err);
      toast.error("Copie impossible, sélectionne le texte à la main.");
    }
  };

  const clear = async () => {
    try {
      if (shown === "game" && game) await ipc.logsClearGame(game.slug);
      else await ipc.logsClearLauncher();
    } catch (err) {
      console.warn("[logs] vidage impossible", err);
    }
    await load();
  };

  const pick = (next: LogsTab) => {
    if (next === shown) return;
    setTab(next);
  };

  let body: React.ReactNode;
  if ((!lines || lines.tab !== shown) && failure)
    body = (
      <div
        className={s.empty}
        role="alert"
      >{`Lecture des journaux impossible : ${failure}. Nouvel essai dans quelques secondes.`}</div>
    );
  else if (!lines || lines.tab !== shown) body = <div className={s.empty}>Chargement…</div>;
  else if (lines.rows.length === 0)
    body = (
      <div className={s.empty}>
        {lines.tab === "launcher"
          ? "Aucune entrée."
          : "Aucun log pour ce jeu. Lance le jeu au moins une fois pour voir sa sortie ici."}
      </div>
    );
  else if (lines.tab === "launcher")
    body = lines.rows.map((r, i) => (
      <div key={i} className={cn(s.line, s[`l_${levelClass(r.level)}`])} data-level={levelClass(r.level)}>
        <span className={s.time}>{formatLogTime(r.timestamp)}</span>
        <span className={s.level}>{r.level}</span>
        {r.target && <span className={s.target}>{r.target}: </span>}
        <span>{r.message}</span>
      </div>
    ));
  else
    body = lines.rows.map((l, i) => (
      <div key={i} className={cn(s.line, l.stream === "stderr" && s.stderr)}>
        <span className={s.time}>{formatLogTime(l.timestamp)}</span>
        <span className={s.level}>{l.stream}</span>
        <span>{l.line}</span>
      </div>
    ));

  // The arrows move between the two tabs, as tabs do.
  const onTabKey = (e: React.KeyboardEvent) => {
    if (!game || (e.key !== "ArrowLeft" && e.key !== "ArrowRight" && e.key !== "Home" && e.key !== "End")) return;
    e.preventDefault();
    const next: LogsTab =
      e.key === "Home" ? "launcher" : e.key === "End" ? "game" : shown === "launcher" ? "game" : "launcher";
    pick(next);
    document.getElementById(`logs-tab-${next}`)?.focus();
  };

  return (
    <div className={s.viewer} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={boxRef} className={s.box} role="dialog" aria-modal="true" aria-label="Logs" tabIndex={-1}>
        <div className={s.head}>
          <span className={s.title}>Logs</span>
          <div className={s.tabs} role="tablist" aria-label="Journaux" onKeyDown={onTabKey}>
            <button
              type="button"
              role="tab"
              id="logs-tab-launcher"
              aria-controls="logs-panel"
              tabIndex={shown === "launcher" ? 0 : -1}
              aria-selected={shown === "launcher"}
              className={cn(s.tab, shown === "launcher" && s.tabActive)}
              onClick={() => pick("launcher")}
            >
              Launcher
            </button>
            {game && (
              <button
                type="button"
                role="tab"
                id="logs-tab-game"
                aria-controls="logs-panel"
                tabIndex={shown === "game" ? 0 : -1}
                aria-selected={shown === "game"}
                className={cn(s.tab, shown === "game" && s.tabActive)}
                onClick={() => pick("game")}
              >
                {game.name}
              </button>
            )}
          </div>
          <div className={s.actions}>
            <Button size="sm" variant="ghost" onClick={() => void load()}>
              Rafraîchir
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void copyAll()}>
              Copier tout
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void clear()}>
              Vider
            </Button>
            <Button size="sm" variant="neutral" onClick={onClose}>
              Fermer
            </Button>
          </div>
        </div>
        <div
          ref={listRef}
          className={s.list}
          data-testid="logs-list"
          // A tab stop of its own, so the keyboard can scroll the lines.
          tabIndex={0}
          role="tabpanel"
          id="logs-panel"
          aria-labelledby={`logs-tab-${shown}`}
          onScroll={(e) => {
            follow.current = nearEnd(e.currentTarget);
          }}
        >
          {body}
        </div>
      </div>
    </div>
  );
}
