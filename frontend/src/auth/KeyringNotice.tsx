import { useEffect, useState } from "react";
import s from "./auth.module.css";
import { listen } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";

export const TEXT_KEYRING_LOCKED =
  "Le trousseau de clés de ta session est verrouillé. Ta connexion est gardée : déverrouille le trousseau et tu la retrouveras sans te reconnecter.";
export const TEXT_KEYRING_UNANSWERED =
  "Le trousseau de clés de ta session ne répond pas. Ta connexion est gardée : dès qu'il répondra, tu la retrouveras sans te reconnecter.";
export const TEXT_KEYRING_UNSAVED =
  "Tu es connecté, mais le trousseau de clés de ta session est verrouillé : ta connexion sera enregistrée dès que tu le déverrouilleras. Si tu fermes le launcher avant, tu devras peut-être te reconnecter.";
export const TEXT_KEYRING_UNSAVED_UNANSWERED =
  "Tu es connecté, mais le trousseau de clés de ta session ne répond pas : ta connexion sera enregistrée dès qu'il répondra. Si tu fermes le launcher avant, tu devras peut-être te reconnecter.";

type KeyringState = { locked?: boolean; unanswered?: boolean; unsaved?: boolean } | null;

/**
 * Says so while the saved session waits for the desktop's keyring: locked, or not answering.
 * Signed in, it speaks only of a new session that waits for the keyring to be saved.
 */
export function KeyringNotice({ signedIn = false }: { signedIn?: boolean }) {
  const [state, setState] = useState({ locked: false, unanswered: false, unsaved: false });
  useEffect(() => {
    let gone = false;
    const take = (next: KeyringState) =>
      setState({ locked: !!next?.locked, unanswered: !!next?.unanswered, unsaved: !!next?.unsaved });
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
  if (!state.locked || (signedIn && !state.unsaved)) return null;
  const text = signedIn
    ? state.unanswered
      ? TEXT_KEYRING_UNSAVED_UNANSWERED
      : TEXT_KEYRING_UNSAVED
    : state.unanswered
      ? TEXT_KEYRING_UNANSWERED
      : TEXT_KEYRING_LOCKED;
  return (
    <div role="status" className={signedIn ? `${s.keyring} ${s.keyringBar}` : s.keyring} data-testid="keyring-locked">
      {text}
    </div>
  );
}
