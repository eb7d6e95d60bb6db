import { useEffect, useRef, useState } from "react";
import { invoke, listenScoped } from "../bridge/bridge";
import { parseLauncherError } from "../bridge/errors";
import { formatDecimalSize } from "../bridge/sizes";
import { holdingRestart } from "../update/restartHold";
import {
  relocationCounter,
  relocationPercent,
  type RelocationOutcome,
  type RelocationPreflight,
  type RelocationProgress,
} from "../games/gamesFolder";
import { Button } from "../ui/basic";
import { ProgressBar } from "../ui/controls";
import { Modal } from "../ui/Modal";
import { cn } from "../ui/cn";
import s from "./settings.module.css";

type Phase = "confirm" | "running" | "done" | "error";

const FAILED =
  "Le déplacement n'a pas pu se terminer. Tes jeux restent utilisables là où ils sont. Vérifie la place libre sur le disque de destination, puis réessaie.";

function Fact({ name, value }: { name: string; value: string }) {
  return (
    <div className={s.fact}>
      <span className={s.factName}>{name}</span>
      <span className={s.factValue}>{value}</span>
    </div>
  );
}

function Note({ tone, children }: { tone: "warn" | "error"; children: React.ReactNode }) {
  return (
    <div role={tone === "error" ? "alert" : "note"} className={cn(s.note, tone === "error" ? s.noteError : s.noteWarn)}>
      {children}
    </div>
  );
}

export function GamesFolderMoveDialog({
  open,
  preflight,
  onClose,
  onDone,
}: {
  open: boolean;
  preflight: RelocationPreflight | null;
  onClose: () => void;
  onDone: () => void;
}) {
  const [phase, setPhase] = useState<Phase>("confirm");
  const [progress, setProgress] = useState<RelocationProgress | null>(null);
  const [outcome, setOutcome] = useState<RelocationOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const unlisten = useRef<(() => void) | null>(null);

  useEffect(() => {
    if (!open) return;
    setPhase("confirm");
    setProgress(null);
    setOutcome(null);
    setError(null);
  }, [open]);
  useEffect(() => () => unlisten.current?.(), []);

  if (!preflight) return null;
  const running = phase === "running";

  const start = async () => {
    setPhase("running");
    unlisten.current?.();
    unlisten.current = listenScoped<RelocationProgress>(
      "content-root-relocation-progress",
      (e) => setProgress(e.payload),
      (err) => console.warn("[relocate] écoute impossible", err),
    );
    try {
      const result = await holdingRestart(() =>
        invoke<RelocationOutcome>("content_root_relocate", { target: preflight.to }),
      );
      setOutcome(result);
      setPhase("done");
      onDone();
    } catch (err) {
      console.warn("[relocate] échec", err);
      const trace = parseLauncherError(err).trace;
      setError(trace ? `${FAILED} Code pour le support : ${trace}` : FAILED);
      setPhase("error");
    } finally {
      unlisten.current?.();
      unlisten.current = null;
    }
  };

  let body: React.ReactNode;
  if (phase === "confirm")
    body = (
      <>
        <p>
          Les jeux installés et leur cache sont copiés vers le nouveau dossier, vérifiés, puis retirés de l’ancien. Rien
          n’est supprimé avant d’avoir été vérifié.
        </p>
        <div className={s.facts}>
          <Fact name="Depuis" value={preflight.from} />
          <Fact name="Vers" value={preflight.to} />
          <Fact
            name="À copier"
            value={`${preflight.files_total} fichiers · ${formatDecimalSize(preflight.bytes_remaining)}`}
          />
          {preflight.bytes_available !== null && (
            <Fact name="Disponible à destination" value={formatDecimalSize(preflight.bytes_available)} />
          )}
        </div>
        {preflight.blocked_reason ? (
          <Note tone="error">{preflight.blocked_reason}</Note>
        ) : (
          <Note tone="warn">
            Le jeu ne sera pas lançable pendant l’opération. Tu peux fermer le launcher en cours de route : le
            déplacement reprendra là où il s’est arrêté, sans rien perdre.
          </Note>
        )}
      </>
    );
  else if (phase === "running")
    body = (
      <div role="status">
        <p className={s.moveTitle}>
          {progress?.phase === "purging" ? "Nettoyage de l’ancien emplacement…" : "Copie et vérification…"}
        </p>
        <p data-testid="relocation-counter" className={s.moveCounter}>
          {relocationCounter(progress)}
        </p>
        <ProgressBar value={relocationPercent(progress)} label="Déplacement des jeux" />
        <p className={s.moveFiles}>{progress ? `${progress.files} / ${progress.total_files} fichiers` : " "}</p>
        <p className={s.moveResumable}>
          Opération reprenable : si tu fermes le launcher maintenant, rien n’est perdu et la copie repart où elle en
          était.
        </p>
      </div>
    );
  else if (phase === "done")
    body = (
      <>
        <p>{`${outcome?.files ?? 0} fichiers déplacés (${formatDecimalSize(outcome?.bytes ?? 0)}).`}</p>
        {outcome && outcome.mtime_failures > 0 && (
          <Note tone="warn">{`${outcome.mtime_failures} fichiers ont perdu leur date de modification : le prochain lancement les revérifiera, il sera un peu plus long.`}</Note>
        )}
      </>
    );
  else body = <Note tone="error">{error || "Le déplacement a échoué."}</Note>;

  return (
    <Modal
      trapFocus
      open={open}
      onClose={() => !running && onClose()}
      dismissible={!running}
      title="Déplacer le dossier des jeux"
      width={560}
      footer={
        phase === "confirm" ? (
          <>
            <Button variant="ghost" onClick={onClose}>
              Annuler
            </Button>
            <Button variant="primary" disabled={preflight.blocked_reason !== null} onClick={() => void start()}>
              {preflight.is_resume ? "Reprendre le déplacement" : "Déplacer"}
            </Button>
          </>
        ) : running ? (
          <Button variant="neutral" disabled>
            Déplacement en cours…
          </Button>
        ) : (
          <Button variant="primary" onClick={onClose}>
            Fermer
          </Button>
        )
      }
    >
      {body}
    </Modal>
  );
}
