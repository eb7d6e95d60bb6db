import { useEffect, useState } from "react";
import s from "./auth.module.css";
import { isDesktop, listen } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";

export const TEXT_KEYRING_LOCKED =
  "Le trousseau de clés de ta session est verrouillé. Ta connexion est gardée : déverrouille le trousseau et tu la retrouveras sans te reconnecter.";

/** Says so while the saved session waits for the desktop's locked keyring. */
export function KeyringNotice() {
  const [locked, setLocked] = useState(false);
  useEffect(() => {
    if (!isDesktop()) return;
    let gone = false;
    ipc
      .authKeyringState()
      .then((state) => {
        if (!gone) setLocked(!!state?.locked);
      })
      .catch((err) => console.warn("[auth] auth_keyring_state failed", err));
    const unlisten = listen<{ locked?: boolean } | null>("auth-keyring-locked", (e) => setLocked(!!e.payload?.locked));
    unlisten.catch((err) => console.warn("[auth] auth-keyring-locked listen failed", err));
    return () => {
      gone = true;
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, []);
  if (!locked) return null;
  return (
    <div role="status" className={s.keyring} data-testid="keyring-locked">
      {TEXT_KEYRING_LOCKED}
    </div>
  );
}
