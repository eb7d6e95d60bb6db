import { useEffect, useState } from "react";
import { ipc } from "../bridge/ipc";
import { Button } from "../ui/basic";
import { Modal } from "../ui/Modal";
import { notesLines, PENDING_NOTES_KEY } from "./updater";
import s from "./update.module.css";

function readPending(): { version: string; notes: string } | null {
  try {
    const value = JSON.parse(window.localStorage.getItem(PENDING_NOTES_KEY) ?? "null");
    if (value && typeof value === "object" && typeof value.version === "string")
      return { version: value.version, notes: typeof value.notes === "string" ? value.notes : "" };
  } catch {
    // Unreadable: no dialog.
  }
  return null;
}

function forget() {
  try {
    window.localStorage.removeItem(PENDING_NOTES_KEY);
  } catch {
    // Nothing more to do.
  }
}

/** After the restart into an update: what the installed version brings. */
export function UpdateNotesDialog() {
  const [entry, setEntry] = useState<{ version: string; notes: string } | null>(null);
  useEffect(() => {
    const pending = readPending();
    if (!pending) return;
    ipc
      .launcherVersion()
      .then((running) => {
        if (running === pending.version) setEntry(pending);
        else forget();
      })
      .catch(() => {});
  }, []);
  if (!entry) return null;
  const lines = notesLines(entry.notes);
  const close = () => {
    forget();
    setEntry(null);
  };
  return (
    <Modal
      trapFocus
      open
      onClose={close}
      width={440}
      labelledBy="update-notes-title"
      header={
        <div className={s.dialogHead}>
          <div>
            <div className={s.kicker}>Version {entry.version}</div>
            <div className={s.product} id="update-notes-title">
              Mise à jour installée
            </div>
          </div>
        </div>
      }
    >
      <div className={s.dialogBody}>
        {lines.length > 0 ? (
          <div className={s.notes} tabIndex={0} role="region" aria-label="Quoi de neuf">
            <strong>Quoi de neuf</strong>
            <ul>
              {lines.map((l, i) => (
                <li key={i}>{l}</li>
              ))}
            </ul>
          </div>
        ) : (
          <p className={s.muted}>Corrections et améliorations diverses.</p>
        )}
        <div className={s.actions}>
          <Button onClick={close}>Continuer</Button>
        </div>
      </div>
    </Modal>
  );
}
