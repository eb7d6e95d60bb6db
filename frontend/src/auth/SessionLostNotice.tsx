import { useEffect, useState } from "react";
import s from "./auth.module.css";
import { listen } from "../bridge/bridge";
import { ipc, type LostSession } from "../bridge/ipc";

export const TEXT_SESSION_LOST =
  "Ta session n'a pas pu être enregistrée : le dossier des données était en lecture seule. Reconnecte-toi.";

/** Says why the player must sign in again when the saved session was lost to a read-only data folder. */
export function SessionLostNotice() {
  const [lost, setLost] = useState(false);
  useEffect(() => {
    let gone = false;
    ipc
      .authSessionLost()
      .then((notice) => {
        if (!gone && notice) setLost(true);
      })
      .catch((err) => console.warn("[auth] auth_session_lost failed", err));
    const unlisten = listen<LostSession | null>("auth-session-lost", (e) => setLost(!!e.payload));
    unlisten.catch((err) => console.warn("[auth] auth-session-lost listen failed", err));
    return () => {
      gone = true;
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, []);
  if (!lost) return null;
  return (
    <div role="status" className={s.keyring} data-testid="session-lost">
      {TEXT_SESSION_LOST}
    </div>
  );
}
