import { useCallback, useEffect, useRef, useState } from "react";
import { ipc } from "../bridge/ipc";
import { Button } from "../ui/basic";
import {
  COUNTDOWN_S,
  FAILED_RESTART_DEFER_MS,
  IDLE_CHECK_MS,
  IDLE_THRESHOLD_S,
  MANDATORY_RETRY_MS,
  useSelfUpdateStore,
} from "./selfUpdate";
import { workInProgress } from "./restartHold";
import { useFocusTrap, useModalMark } from "../ui/focusTrap";
import { modalLayerOpen, watchModalLayers } from "../ui/modalLayers";
import s from "./update.module.css";

/** The countdown toast before an automatic restart, or the blocking notice of a mandatory update. */
export function SelfUpdatePrompt() {
  const staged = useSelfUpdateStore((st) => st.staged);
  const mandatory = useSelfUpdateStore((st) => st.mandatory);
  const version = useSelfUpdateStore((st) => st.version);
  const [count, setCount] = useState<number | null>(null);
  const [restarting, setRestarting] = useState(false);
  const countRef = useRef<number | null>(null);
  countRef.current = count;
  const restartingRef = useRef(false);

  useEffect(() => {
    void useSelfUpdateStore.getState().hydrate();
  }, []);

  // Idle check: at once, on blur and every 20 s while an optional update is staged.
  useEffect(() => {
    if (!staged || mandatory) return;
    const check = async () => {
      const st = useSelfUpdateStore.getState();
      if (st.mandatory || Date.now() < st.deferredUntil || countRef.current !== null) return;
      if (workInProgress()) return;
      // Under a modal layer (the terms, a dialog) the toast's buttons are out
      // of reach: a countdown there could not be stopped. The next check,
      // once the layer is gone, starts it.
      if (modalLayerOpen()) return;
      const games = await ipc.gameListActive();
      if (games.length > 0) return;
      const idle = await ipc.userIdleSeconds();
      if (idle >= IDLE_THRESHOLD_S && countRef.current === null && !modalLayerOpen()) setCount(COUNTDOWN_S);
    };
    void check();
    const timer = setInterval(() => void check(), IDLE_CHECK_MS);
    const onBlur = () => void check();
    window.addEventListener("blur", onBlur);
    return () => {
      clearInterval(timer);
      window.removeEventListener("blur", onBlur);
    };
  }, [staged, mandatory]);

  useEffect(() => {
    if (!staged || mandatory) setCount(null);
  }, [staged, mandatory]);

  // A layer that opens during the countdown drops it, unless the restart is under way.
  useEffect(
    () =>
      watchModalLayers(() => {
        if (modalLayerOpen() && !restartingRef.current) setCount(null);
      }),
    [],
  );

  const restartNow = useCallback(async () => {
    if (restartingRef.current) return;
    restartingRef.current = true;
    setRestarting(true);
    const ok = await useSelfUpdateStore.getState().apply();
    if (!ok) {
      setCount(null);
      useSelfUpdateStore.getState().defer(FAILED_RESTART_DEFER_MS);
      restartingRef.current = false;
      setRestarting(false);
    }
  }, []);

  // The seconds left are read from the countdown's deadline: a tick that comes
  // late (a busy or hidden window) shows the right second, and the restart
  // comes at its time instead of one second after each late tick.
  const counting = count !== null;
  useEffect(() => {
    if (!counting) return;
    const deadline = Date.now() + (countRef.current ?? COUNTDOWN_S) * 1000;
    const t = setInterval(() => {
      const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      setCount((c) => (c === null ? null : Math.min(c, left)));
    }, 1000);
    return () => clearInterval(t);
  }, [counting]);

  useEffect(() => {
    if (count === null || count > 0 || restartingRef.current) return;
    // Work begun during the countdown holds the restart until the next idle check.
    if (workInProgress()) {
      setCount(null);
      return;
    }
    void restartNow();
  }, [count, restartNow]);

  // A mandatory update is applied at once, then again every 15 s until it goes through.
  useEffect(() => {
    if (!staged || !mandatory) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async () => {
      const ok = await useSelfUpdateStore.getState().apply();
      if (!ok && !cancelled) timer = setTimeout(() => void attempt(), MANDATORY_RETRY_MS);
    };
    void attempt();
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
  }, [staged, mandatory]);

  if (staged && mandatory) return <MandatoryNotice version={version} />;
  if (count === null) return null;
  return (
    <div className={s.countdown} role="status">
      <strong>Mise à jour prête{version ? ` (v${version})` : ""}</strong>
      <span>
        {restarting ? "Redémarrage…" : `Redémarrage automatique dans ${count}s pour appliquer la mise à jour.`}
      </span>
      <div className={s.actions}>
        <Button
          size="sm"
          variant="neutral"
          disabled={restarting}
          onClick={() => {
            setCount(null);
            useSelfUpdateStore.getState().defer();
          }}
        >
          Plus tard
        </Button>
        <Button size="sm" disabled={restarting} onClick={() => void restartNow()}>
          Redémarrer maintenant
        </Button>
      </div>
    </div>
  );
}

/** Covers the window and keeps the keyboard in it: nothing behind can be reached. */
function MandatoryNotice({ version }: { version: string | null }) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, true);
  useModalMark(true, card);
  return (
    <div className={s.blocker}>
      <div
        ref={card}
        className={s.blockerCard}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="self-update-required"
        tabIndex={-1}
      >
        <h2 id="self-update-required">Mise à jour requise</h2>
        <p>
          {version ? `La version ${version} est ` : "Une mise à jour est "}
          obligatoire pour continuer. Le launcher va l'appliquer et redémarrer automatiquement dès que possible (jamais
          pendant une partie en cours).
        </p>
        <p className={s.muted}>Installation…</p>
      </div>
    </div>
  );
}
