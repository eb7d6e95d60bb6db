import { useEffect, useRef, useState } from "react";
import { ipc } from "../bridge/ipc";
import { Button } from "../ui/basic";
import { Tooltip } from "../ui/Tooltip";
import { BANNER_POLL_MS, useSelfUpdateStore } from "./selfUpdate";
import s from "./update.module.css";

/** The card in the toasts' corner while an optional update is being prepared or is ready. */
export function SelfUpdateBanner() {
  const staged = useSelfUpdateStore((st) => st.staged);
  const available = useSelfUpdateStore((st) => st.available);
  const mandatory = useSelfUpdateStore((st) => st.mandatory);
  const version = useSelfUpdateStore((st) => st.version);
  const shown = (staged || available) && !mandatory;
  const [gameRunning, setGameRunning] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const restartingRef = useRef(false);

  useEffect(() => {
    if (!shown) return;
    const poll = async () => setGameRunning((await ipc.gameListActive()).length > 0);
    void poll();
    const t = setInterval(() => void poll(), BANNER_POLL_MS);
    return () => clearInterval(t);
  }, [shown]);

  if (!shown) return null;
  const restart = async () => {
    if (gameRunning || restartingRef.current) return;
    restartingRef.current = true;
    setRestarting(true);
    const ok = await useSelfUpdateStore.getState().apply();
    if (!ok) {
      restartingRef.current = false;
      setRestarting(false);
    }
  };
  let button: React.ReactNode = null;
  if (staged) {
    if (restarting)
      button = (
        <Button size="sm" disabled>
          Redémarrage…
        </Button>
      );
    else if (gameRunning)
      button = (
        <Tooltip label="Ferme ton jeu en cours avant de redémarrer." side="bottom">
          <span tabIndex={0}>
            <Button size="sm" disabled>
              Ferme ton jeu d’abord
            </Button>
          </span>
        </Tooltip>
      );
    else
      button = (
        <Button size="sm" onClick={() => void restart()}>
          Redémarrer maintenant
        </Button>
      );
  }
  return (
    <div className={s.banner} role="status">
      <span>
        {staged
          ? `Mise à jour prête${version ? ` (v${version})` : ""}, redémarre pour l'appliquer.`
          : "Une mise à jour est en cours de préparation…"}
      </span>
      {button}
    </div>
  );
}
