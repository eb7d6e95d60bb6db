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
export const TEXT_KEYRING_NEW =
  "Le trousseau de clés de ton bureau n'a pas encore répondu (il te demande peut-être de choisir son mot de passe) : ta connexion y sera enregistrée dès qu'il répondra.";
export const TEXT_KEY_FILE =
  "Aucun trousseau de clés de ton bureau n'a pris la clé de ta connexion : elle est gardée dans un fichier que seuls les droits de ton compte protègent. Elle passera dans le trousseau dès qu'il répondra.";

type KeyringState = {
  locked?: boolean;
  unanswered?: boolean;
  unsaved?: boolean;
  new_key?: boolean;
  key_file?: boolean;
} | null;

const CLOSED = { locked: false, unanswered: false, unsaved: false, newKey: false, keyFile: false };

function noticeText(state: typeof CLOSED, signedIn: boolean): string | null {
  if (state.locked && signedIn && state.unsaved)
    return state.unanswered ? TEXT_KEYRING_UNSAVED_UNANSWERED : TEXT_KEYRING_UNSAVED;
  if (state.locked && !signedIn)
    return state.newKey ? TEXT_KEYRING_NEW : state.unanswered ? TEXT_KEYRING_UNANSWERED : TEXT_KEYRING_LOCKED;
  return state.keyFile ? TEXT_KEY_FILE : null;
}

/**
 * Says so while the saved session waits for the desktop's keyring: locked, not answering, or not
 * answered yet at a first start (its first keyring being created). Signed in, it speaks only of a
 * new session that waits for the keyring to be saved. Otherwise it says when the connection's key
 * is kept in a file, no keyring having taken it.
 */
export function KeyringNotice({ signedIn = false }: { signedIn?: boolean }) {
  const [state, setState] = useState(CLOSED);
  useEffect(() => {
    let gone = false;
    const take = (next: KeyringState) =>
      setState({
        locked: !!next?.locked,
        unanswered: !!next?.unanswered,
        unsaved: !!next?.unsaved,
        newKey: !!next?.new_key,
        keyFile: !!next?.key_file,
      });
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
  const text = noticeText(state, signedIn);
  if (!text) return null;
  return (
    <div role="status" className={signedIn ? `${s.keyring} ${s.keyringBar}` : s.keyring} data-testid="keyring-locked">
      {text}
    </div>
  );
}
