import { useEffect, useState } from "react";
import { ipc, type LicenceState } from "../bridge/ipc";
import { Button } from "../ui/basic";
import { LogoMark } from "../ui/Logo";
import { MarkdownText } from "../ui/MarkdownText";
import { Modal } from "../ui/Modal";
import { termsFooter } from "./wording";
import s from "./settings.module.css";

/** Rereads the terms of use; accepting belongs to the terms gate. */
export function TermsViewer({ onClose }: { onClose: () => void }) {
  const [state, setState] = useState<LicenceState | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    ipc
      .licenceEtat()
      .catch(() => null)
      .then((answer) => live && setState(answer ?? null));
    return () => {
      live = false;
    };
  }, []);

  const accepted = state?.version_acceptee ?? null;
  let body: React.ReactNode;
  if (state === undefined) body = <p>Chargement…</p>;
  else if (state?.corps) body = <MarkdownText source={state.corps} />;
  else
    body = (
      <>
        <h2>Texte indisponible</h2>
        <p>{state?.indisponible || "Les conditions d'utilisation n'ont pas pu être chargées."}</p>
        <p>
          {accepted
            ? `Ton acceptation reste enregistrée (version ${accepted}) : tu peux jouer, seule la relecture est momentanément indisponible.`
            : "Vérifie ta connexion, puis rouvre cet écran."}
        </p>
      </>
    );

  return (
    <Modal
      trapFocus
      open
      onClose={onClose}
      width={760}
      label="Conditions d'utilisation"
      bodyLabel="Conditions d'utilisation"
      header={
        <div className={s.termsHead}>
          <LogoMark size={32} />
          <div>
            <div className={s.termsTitle} id="terms-viewer-title">
              Tolvan Launcher
            </div>
            <div className={s.termsSub}>Conditions d'utilisation</div>
          </div>
        </div>
      }
      footer={
        <div className={s.termsFoot}>
          <span className={s.termsFootText}>{state ? termsFooter(state.version, accepted) : ""}</span>
          <Button variant="primary" onClick={onClose}>
            Fermer
          </Button>
        </div>
      }
    >
      {body}
    </Modal>
  );
}
