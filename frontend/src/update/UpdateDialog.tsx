import { ipc } from "../bridge/ipc";
import { SERVICE_HOST, serviceUrls } from "../config";
import { NBSP } from "../bridge/sizes";
import { Badge, Button, Spinner } from "../ui/basic";
import { ProgressBar } from "../ui/controls";
import { Icon } from "../ui/icons";
import { LogoMark } from "../ui/Logo";
import { Modal } from "../ui/Modal";
import { formatSize, parseNotes, useUpdaterStore } from "./updater";
import s from "./update.module.css";

const MB = 1_048_576;

function Header({ closable, onClose }: { closable: boolean; onClose: () => void }) {
  return (
    <div className={s.dialogHead}>
      <LogoMark size={28} />
      <div>
        <div className={s.kicker}>Mise à jour</div>
        <div className={s.product} id="launcher-update-title">
          Tolvan Launcher
        </div>
      </div>
      {closable && (
        <button type="button" aria-label="Fermer" className={s.close} onClick={onClose}>
          <Icon name="close" size={16} />
        </button>
      )}
    </div>
  );
}

/**
 * "12.3 / 45.6 Mo · 2.1 Mo/s · 16s restantes": no-break spaces hold each
 * figure to its unit and the two sizes together, so a narrow window wraps
 * the line only between its parts.
 */
function downloadLine(downloadedMb: number, sizeMb: number | null, speedMbps: number, remaining: number | null) {
  let line = downloadedMb.toFixed(1);
  line += sizeMb !== null ? `${NBSP}/${NBSP}${sizeMb.toFixed(1)}${NBSP}Mo` : `${NBSP}Mo`;
  if (speedMbps > 0) line += ` · ${speedMbps.toFixed(1)}${NBSP}Mo/s`;
  if (remaining !== null) line += ` · ${remaining}s restantes`;
  return line;
}

/** The dialog of the foreground update: check, found, download, installed, error. */
export function UpdateDialog() {
  const st = useUpdaterStore();
  const { phase } = st;
  if (!phase) return null;
  const closable = phase === "check" || phase === "found" || phase === "err";
  const size = st.sizeBytes !== null ? formatSize(st.sizeBytes) : null;
  let body: React.ReactNode = null;
  if (phase === "check") {
    body = (
      <div className={s.center}>
        <Spinner size={36} />
        <strong>Recherche de mises à jour…</strong>
        <span className={s.muted}>Connexion à {SERVICE_HOST}</span>
      </div>
    );
  } else if (phase === "found") {
    const notes = parseNotes(st.notes);
    body = (
      <>
        <Badge tone="accent" className={s.badge}>
          NOUVELLE VERSION DISPONIBLE
        </Badge>
        <h2 className={s.title}>Version {st.version ?? "?"}</h2>
        {/* The title names the version already: the line under it gives the size. */}
        {size && <div className={s.muted}>{size}</div>}
        {notes.length > 0 && (
          <div className={s.notes} tabIndex={0} role="region" aria-label="Nouveautés">
            <strong>Nouveautés</strong>
            {notes.map((n, i) =>
              n.kind === "title" ? (
                <div key={i} className={s.notesTitle}>
                  {n.text}
                </div>
              ) : (
                <div key={i} className={s.notesItem}>
                  {n.text}
                </div>
              ),
            )}
          </div>
        )}
        <div className={s.actions}>
          <Button variant="neutral" onClick={st.dismiss}>
            Plus tard
          </Button>
          <Button onClick={() => void st.startInstall()}>
            <Icon name="download" size={14} /> Télécharger et installer{size ? ` · ${size}` : ""}
          </Button>
        </div>
      </>
    );
  } else if (phase === "dl") {
    const downloadedMb = st.downloadedBytes / MB;
    const sizeMb = st.sizeBytes !== null ? st.sizeBytes / MB : null;
    const remaining =
      st.speedMbps > 0 && sizeMb !== null ? Math.max(1, Math.ceil((sizeMb - downloadedMb) / st.speedMbps)) : null;
    body = (
      <>
        <h2 className={s.title}>Téléchargement de la version {st.version ?? "?"}</h2>
        <div className={s.muted} data-testid="update-download-line">
          {downloadLine(downloadedMb, sizeMb, st.speedMbps, remaining)}
        </div>
        <ProgressBar value={st.progress} label="Téléchargement de la mise à jour" />
        <div className={s.row}>
          <span>{st.progress.toFixed(0)}%</span>
          <span className={s.muted}>Ne pas fermer le launcher pendant le téléchargement</span>
        </div>
      </>
    );
  } else if (phase === "apply") {
    body = (
      <>
        <div className={s.center}>
          <Icon name="check" size={36} />
          <strong>Mise à jour installée</strong>
          <span className={s.muted}>Le launcher doit redémarrer pour appliquer la version {st.version ?? "?"}.</span>
        </div>
        <div className={s.actions}>
          <Button variant="neutral" onClick={st.dismiss}>
            Plus tard
          </Button>
          <Button onClick={st.dismiss}>Redémarrer maintenant</Button>
        </div>
      </>
    );
  } else {
    const install = st.errorKind === "install";
    body = (
      <>
        <div className={s.center}>
          <Icon name="alert" size={36} />
          <strong>
            {install ? "La mise à jour n'a pas pu s'installer" : "Impossible de vérifier les mises à jour"}
          </strong>
          <span className={s.muted}>{st.error}</span>
        </div>
        <div className={s.actions}>
          {install ? (
            <Button
              variant="neutral"
              onClick={() =>
                void ipc
                  .openExternalUrl(serviceUrls.download)
                  .catch((err) => console.warn("[updater] open failed", err))
              }
            >
              Télécharger sur {SERVICE_HOST}
            </Button>
          ) : (
            <Button variant="neutral" onClick={st.dismiss}>
              Fermer
            </Button>
          )}
          {(!install || st.retryable) && (
            <Button onClick={() => void (install ? st.startInstall() : st.triggerCheck("user"))}>Réessayer</Button>
          )}
        </div>
      </>
    );
  }
  return (
    <Modal
      open
      onClose={st.dismiss}
      dismissible={closable}
      width={460}
      className={s.updateModal}
      label="Mise à jour de Tolvan Launcher"
      header={<Header closable={closable} onClose={st.dismiss} />}
      trapFocus
    >
      <div className={s.dialogBody}>{body}</div>
    </Modal>
  );
}
