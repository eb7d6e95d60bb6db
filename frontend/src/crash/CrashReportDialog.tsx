import { useEffect, useRef, useState } from "react";
import { ipc } from "../bridge/ipc";
import { serviceUrls } from "../config";
import { hostPlatform } from "../games/installStore";
import { Button, Spinner } from "../ui/basic";
import { cn } from "../ui/cn";
import { Icon } from "../ui/icons";
import { frenchTypography } from "../ui/markdown";
import { Modal } from "../ui/Modal";
import s from "./crash.module.css";
import {
  crashCopyText,
  crashExitCodeText,
  isOutOfMemory,
  readCrashReport,
  sourceLabel,
  type CrashReport,
} from "./crashReport";

export interface CrashReportDialogProps {
  open: boolean;
  game: { slug: string; name: string } | null;
  channel: string | null;
  version: string | null;
  exitCode: number | null;
  sinceMs: number;
  onClose: () => void;
  onOpenSettings?: () => void;
}

type Load = { state: "idle" | "loading" | "missing" } | { state: "loaded"; report: CrashReport };

const TEXT_OUT_OF_MEMORY =
  "Le jeu n'avait plus assez de mémoire. Dans les réglages du jeu, augmente « RAM maximum », puis relance. Sur une longue partie, relancer le jeu de temps en temps aide aussi.";
const TEXT_NO_REPORT =
  "Aucun rapport de plantage n'a été produit depuis ton dernier lancement. C'est souvent le signe que le jeu ne s'est pas lancé du tout, et que le blocage est en amont. Les rapports plus anciens ne sont pas affichés : ils concernent d'autres parties.";
const TEXT_JOURNAL_ONLY =
  "Le jeu s'est arrêté sans écrire de rapport. En général, ça ne vient pas des mods mais de Java ou d'un logiciel extérieur. Relance le jeu. Si ça revient souvent, ferme les logiciels qui s'affichent par-dessus les jeux (Overwolf, Medal, OBS, overlay Discord) et mets à jour le pilote de ta carte graphique. La fin du journal ci-dessous sert au support.";
const TEXT_FILTERED_NOTE =
  "Extrait filtré : seules les lignes d'exception, les frames et les en-têtes de rapport sont affichées. Le fichier complet reste sur ton disque.";

/**
 * The advice when no cause is named. It sends the player only to a button
 * that works: "Copier le rapport" once a report is there to copy; without
 * one, straight to the support with what the player saw.
 */
function genericText(state: Load["state"]): string {
  const start = "On n'a pas pu nommer la cause. Relance le jeu.";
  if (state === "loaded")
    return `${start} Si ça recommence, clique sur « Copier le rapport » puis « Contacter le support » avec le rapport collé.`;
  if (state === "loading") return start;
  return `${start} Si ça recommence, clique sur « Contacter le support » et raconte ce que tu faisais quand le jeu s'est fermé : il n'y a pas de rapport à joindre cette fois.`;
}

const COPIED_MS = 1800;

export function CrashReportDialog({
  open,
  game,
  channel,
  version,
  exitCode,
  sinceMs,
  onClose,
  onOpenSettings,
}: CrashReportDialogProps) {
  const [load, setLoad] = useState<Load>({ state: "idle" });
  const [wrap, setWrap] = useState(true);
  const [copied, setCopied] = useState(false);
  const request = useRef(0);
  const slug = game?.slug;

  useEffect(() => {
    const id = ++request.current;
    if (!open || !slug || !channel || !version) {
      setLoad({ state: "idle" });
      return;
    }
    setLoad({ state: "loading" });
    ipc
      .crashReportLatest(slug, channel, version, sinceMs)
      .then((answer) => {
        if (request.current !== id) return;
        const report = readCrashReport(answer);
        setLoad(report ? { state: "loaded", report } : { state: "missing" });
      })
      .catch(() => {
        if (request.current === id) setLoad({ state: "missing" });
      });
  }, [open, slug, channel, version, sinceMs]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const report = load.state === "loaded" ? load.report : null;
  const oom = report !== null && isOutOfMemory(report.whitelisted_excerpt);
  const cause = !oom && report?.cause ? report.cause : null;
  const platform = hostPlatform();

  const copy = async () => {
    if (!report) return;
    try {
      await navigator.clipboard.writeText(
        crashCopyText({ name: game?.name ?? null, channel, version, exitCode, platform, report }),
      );
      setCopied(true);
    } catch (err) {
      console.warn("[crash-report] clipboard copy failed", err);
    }
  };

  const contactSupport = async () => {
    try {
      await ipc.openExternalUrl(serviceUrls.support);
    } catch (err) {
      console.warn("[crash-report] open support url failed", err);
      window.open(serviceUrls.support, "_blank", "noopener,noreferrer");
    }
  };

  return (
    <Modal
      trapFocus
      open={open}
      // Opened by the crash itself: closed, it leaves focus on the card's "Voir le rapport".
      fallbackFocus="[data-error-action=crash-report]"
      onClose={onClose}
      width={680}
      title={
        <span className={s.titleRow}>
          <Icon name="alert" size={18} />
          {oom ? "Le jeu a manqué de mémoire" : "Le jeu s'est fermé brutalement"}
        </span>
      }
      footer={
        <>
          {oom && onOpenSettings && (
            <Button variant="neutral" onClick={onOpenSettings}>
              Ouvrir les réglages du jeu
            </Button>
          )}
          <Button variant="neutral" disabled={!report} onClick={() => void copy()}>
            {copied ? "Copié ✓" : "Copier le rapport"}
          </Button>
          <Button variant="neutral" onClick={() => void contactSupport()}>
            Contacter le support
          </Button>
          <Button variant="primary" onClick={onClose}>
            Fermer
          </Button>
        </>
      }
    >
      <p>
        <strong>{game?.name ?? "Jeu inconnu"}</strong>
      </p>
      {oom ? (
        <p>{frenchTypography(TEXT_OUT_OF_MEMORY)}</p>
      ) : cause ? (
        <>
          <p>{frenchTypography(cause.summary)}</p>
          {cause.hint && <p>{frenchTypography(cause.hint)}</p>}
        </>
      ) : (
        <p>{frenchTypography(genericText(load.state))}</p>
      )}

      {load.state === "loading" && (
        <div className={s.loading} role="status">
          <Spinner /> Chargement du rapport…
        </div>
      )}
      {load.state === "missing" && (
        <div className={s.block}>
          <div className={s.blockTitle}>Aucun rapport pour cette tentative</div>
          {frenchTypography(TEXT_NO_REPORT)}
        </div>
      )}
      {report && report.source === "latest-log" && !oom && (
        <div className={s.block}>
          <div className={s.blockTitle}>Pas de rapport détaillé</div>
          {frenchTypography(TEXT_JOURNAL_ONLY)}
        </div>
      )}
      {report && (
        <details className={s.details}>
          <summary>Détails pour le support</summary>
          {exitCode !== null && (
            <div className={s.fact}>
              <span className={s.factName}>Code de sortie</span>
              <span>{crashExitCodeText(exitCode, platform)}</span>
            </div>
          )}
          {report.cause && (
            <div className={s.fact}>
              <span className={s.factName}>Source de la cause</span>
              <span>{sourceLabel(report.cause.source)}</span>
            </div>
          )}
          {report.cause?.excerpt && (
            <pre className={s.pre} tabIndex={0} role="region" aria-label="Extrait de la cause">
              {report.cause.excerpt}
            </pre>
          )}
          <div className={s.fileHead}>
            <span>{report.filename}</span>
            <label>
              <input type="checkbox" checked={wrap} onChange={(e) => setWrap(e.target.checked)} /> Retour à la ligne
            </label>
          </div>
          <pre
            className={cn(s.pre, wrap && s.wrap)}
            data-testid="crash-excerpt"
            tabIndex={0}
            role="region"
            aria-label="Extrait du rapport"
          >
            {report.whitelisted_excerpt}
          </pre>
          <p className={s.note}>{frenchTypography(TEXT_FILTERED_NOTE)}</p>
        </details>
      )}
    </Modal>
  );
}
