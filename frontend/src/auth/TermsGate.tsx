import { useCallback, useEffect, useRef, useState } from "react";
import s from "./auth.module.css";
import { useAuthStore } from "./authStore";
import { ipc, type LicenceState } from "../bridge/ipc";
import { Modal } from "../ui/Modal";
import { MarkdownText } from "../ui/MarkdownText";
import { LogoMark } from "../ui/Logo";
import { Button } from "../ui/basic";

const ATTEMPTS = 3;
const RETRY_MS = 2000;

export const TEXT_TERMS_SAVE_FAILED = "L'acceptation n'a pas pu être enregistrée. Vérifie ta connexion, puis réessaie.";

function usable(t: LicenceState | null): t is LicenceState & { corps: string; version: string; sha256: string } {
  return !!t && !!t.corps && !!t.version && !!t.sha256;
}

export function TermsGate() {
  const session = useAuthStore((st) => st.session);
  const [terms, setTerms] = useState<LicenceState | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);

  const load = useCallback(async (attempts: number) => {
    const gen = ++generation.current;
    for (let i = 0; i < attempts; i++) {
      let answer: LicenceState | null = null;
      try {
        answer = await ipc.licenceEtat();
      } catch {
        answer = null;
      }
      if (gen !== generation.current) return;
      setTerms(answer);
      if (answer && !answer.indisponible) return;
      if (i < attempts - 1) await new Promise((r) => setTimeout(r, RETRY_MS));
      if (gen !== generation.current) return;
    }
  }, []);

  useEffect(() => {
    setAccepted(false);
    setTerms(null);
    void load(ATTEMPTS);
    return () => {
      // A counter, not a node: bumping it is how the cleanup ends the load.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      generation.current++;
    };
  }, [session, load]);

  if (accepted || !terms?.doit_accepter) return null;

  const ok = usable(terms);
  const accept = async () => {
    if (!ok) return;
    setSaving(true);
    setError(null);
    try {
      await ipc.licenceAccepter(terms.version, terms.sha256);
      setAccepted(true);
    } catch (err) {
      setError(err instanceof Error ? err.message : TEXT_TERMS_SAVE_FAILED);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={() => {}}
      dismissible={false}
      trapFocus
      width={680}
      label="Conditions d'utilisation"
      bodyLabel="Conditions d'utilisation"
      header={
        <div className={s.termsHead}>
          <LogoMark size={30} />
          <div>
            <div className={s.termsTitle} id="terms-title">
              Tolvan Launcher
            </div>
            <div className={s.kicker}>Conditions d'utilisation</div>
          </div>
        </div>
      }
      footer={
        <div className={s.termsFoot}>
          {error && (
            <div role="alert" className={s.error}>
              {error}
            </div>
          )}
          <div className={s.termsMention}>
            {ok
              ? `Version ${terms.version}. En continuant, tu acceptes ces conditions. Ton acceptation est enregistrée avec sa date.`
              : "Aucun texte à accepter tant qu'il n'a pas été chargé."}
          </div>
          <div className={s.termsActions}>
            {ok ? (
              <Button variant="tolvan" disabled={saving} onClick={() => void accept()}>
                {saving ? "Enregistrement…" : "J'accepte"}
              </Button>
            ) : (
              <Button
                variant="tolvan"
                onClick={() => {
                  setError(null);
                  void load(1);
                }}
              >
                Réessayer
              </Button>
            )}
          </div>
        </div>
      }
    >
      {ok ? (
        <MarkdownText source={terms.corps} />
      ) : (
        <div>
          <h2 className={s.termsMissingTitle}>Conditions d'utilisation indisponibles</h2>
          <p>{terms.indisponible || "Les conditions d'utilisation n'ont pas pu être chargées."}</p>
          <p className={s.termsMissingAdvice}>
            Elles doivent être acceptées avant de jouer. Vérifie ta connexion, puis réessaie.
          </p>
        </div>
      )}
    </Modal>
  );
}
