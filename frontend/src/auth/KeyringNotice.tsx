import { useEffect, useState } from "react";
import s from "./auth.module.css";
import { listen } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";

export const TEXT_KEYRING_LOCKED =
  "Le trousseau de clés de ta session est verrouillé. Ta connexion est gardée : déverrouille le trousseau et tu la retrouveras sans te reconnecter.";
export const TEXT_KEYRING_UNANSWERED =
  "Le trousseau de clés de ta session ne répond pas. Ta connexion est gardée : dès qu'il répondra, tu la retrouveras sans te reconnecter.";

type KeyringState = { locked?: boolean; unanswered?: boolean } | null;

/** Says so while the saved session waits for the desktop's keyring: locked, or not answering. */
export function KeyringNotice() {
  const [state, setState] = useState<{ locked: boolean; unanswered: boolean }>({ locked: false, unanswered: false });
  useEffect(() => {
    let gone = false;
    const take = (next: KeyringState) => setState({ locked: !!next?.locked, unanswered: !!next?.unanswered });
    ipc
      .authKeyringState()
      .then((next) => {
        if (!gone) take(next);
      })
      .catch((err) => console.warn("[auth] auth_keyring_state failed", err));
    const unlisten = listen<KeyringState>("auth-keyring-locked", (e) => take(e.payload));
    unlisten.catch((err) => console.warn("[auth] auth-keyring-locked listen failed", err));
    return () => {
      gone = true;
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, []);
  if (!state.locked) return null;
  return (
    <div role="status" className={s.keyring} data-testid="keyring-locked">
      {state.unanswered ? TEXT_KEYRING_UNANSWERED : TEXT_KEYRING_LOCKED}
    </div>
  );
}
