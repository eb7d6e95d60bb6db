import { useEffect, useRef, useState } from "react";
import s from "./games.module.css";
import { cn } from "../ui/cn";
import { listenScoped } from "../bridge/bridge";
import { errorMessage } from "../bridge/errors";
import { ipc } from "../bridge/ipc";
import { holdingRestart } from "../update/restartHold";
import { Button } from "../ui/basic";
import { useConfirm } from "../ui/Confirm";
import { Icon } from "../ui/icons";
import { frenchTypography } from "../ui/markdown";
import { Modal } from "../ui/Modal";
import { toast } from "../ui/toast";
import {
  asksAboutOptions,
  bannerApplies,
  categoryLabel,
  categorySize,
  importingText,
  initialChecks,
  introText,
  parseDetection,
  parseReport,
  resultToast,
  selectionOf,
  worldsWarning,
  type ImportProgress,
  type LegacyDetection,
} from "./legacyMigration";

/**
 * The offer to bring the former Vellmoor launcher's data over, on the play
 * page of vellmoor/stable. Detection runs once per opening of the page; the
 * banner is gone for this visit once the player has imported, deleted or
 * said "Plus tard", and comes back on a later visit while the program still
 * finds the former launcher.
 */
export function LegacyMigrationBanner({ slug, branch }: { slug: string; branch: string }) {
  const applies = bannerApplies(slug, branch);
  const asked = useRef(false);
  const [detection, setDetection] = useState<LegacyDetection | null>(null);
  const [checked, setChecked] = useState<Record<string, boolean>>({});
  const [dialogOpen, setDialogOpen] = useState(false);
  const [importing, setImporting] = useState(false);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [done, setDone] = useState(false);
  const confirm = useConfirm();

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!applies || asked.current) return;
    asked.current = true;
    void ipc.detectLegacyMigration().then((answer) => {
      const found = parseDetection(answer);
      if (!mounted.current || !found) return;
      setDetection(found);
      setChecked(initialChecks(found));
    });
  }, [applies]);

  if (!applies || !detection || dismissed || done) return null;

  const present = detection.categories.filter((c) => c.present);
  const selection = selectionOf(detection, checked);

  const deleteWithoutImport = async () => {
    const worlds = worldsWarning(detection);
    const yes = await confirm({
      title: "Supprimer sans migrer ?",
      body: (
        <>
          {worlds && (
            <p data-testid="legacy-worlds">
              {/* No-break spaces inside the quotes: a long list wraps with « still beside its name. */}
              <strong>{frenchTypography(worlds)}</strong>
            </p>
          )}
          <p>
            Tes anciennes données (screenshots, resource packs, configs) seront supprimées SANS être récupérées.
            Continuer ?
          </p>
        </>
      ),
      variant: "danger",
      confirmLabel: "Supprimer",
      cancelLabel: "Annuler",
    });
    if (!yes) return;
    if (await ipc.clearLegacyLauncher()) {
      setDone(true);
      toast.success("Ancien launcher supprimé.");
    } else {
      toast.error("Échec de la suppression de l'ancien launcher.");
    }
  };

  const runImport = async () => {
    if (selection.length === 0) {
      toast.info("Sélectionne au moins une catégorie à importer.");
      return;
    }
    let replaceOptions = false;
    if (asksAboutOptions(detection, selection)) {
      replaceOptions = await confirm({
        title: "Remplacer options.txt ?",
        body: (
          <p>
            Un fichier options.txt existe déjà dans le nouveau launcher. Le remplacer par celui de l’ancien launcher ?
            Sinon il sera conservé et le reste sera importé.
          </p>
        ),
        variant: "warning",
        confirmLabel: "Remplacer",
        cancelLabel: "Garder l'actuel",
      });
    }
    setImporting(true);
    setProgress(null);
    setRefusal(null);
    // The copy runs in the program, away from the window: its progress comes as events.
    const unlisten = listenScoped<ImportProgress>(
      "legacy-migration-progress",
      (e) => mounted.current && setProgress(e.payload),
      (err) => console.warn("[legacy] écoute impossible", err),
    );
    try {
      const report = parseReport(await holdingRestart(() => ipc.runLegacyMigration(selection, replaceOptions)));
      if (!mounted.current) return;
      setImporting(false);
      setDialogOpen(false);
      setDone(true);
      const message = resultToast(report);
      toast[message.kind](message.text);
    } catch (err) {
      console.warn("[legacy] import impossible", err);
      if (!mounted.current) return;
      setImporting(false);
      // Why it did not start (the game runs, the games folder moves, not enough room).
      setRefusal(errorMessage(err));
    } finally {
      unlisten();
    }
  };

  return (
    <>
      <div className={cn(s.banner, s.legacyBanner)} role="status" data-testid="legacy-banner">
        <Icon name="download" size={16} />
        <div className={s.legacyText}>
          <strong>Ancien launcher Vellmoor détecté</strong>
          <span className={s.legacyAsk}>
            Récupérer tes configs, captures d'écran, resource packs, shader packs et schematics ?
          </span>
        </div>
        <div className={s.legacyActions}>
          <Button size="sm" variant="primary" onClick={() => setDialogOpen(true)}>
            Migrer
          </Button>
          <Button size="sm" variant="ghost" onClick={() => setDismissed(true)}>
            Plus tard
          </Button>
          <Button size="sm" variant="ghost" onClick={() => void deleteWithoutImport()}>
            Supprimer sans migrer
          </Button>
        </div>
      </div>
      <Modal
        trapFocus
        open={dialogOpen}
        onClose={() => !importing && setDialogOpen(false)}
        dismissible={!importing}
        title="Migrer depuis l'ancien launcher"
        width={520}
        footer={
          <>
            <Button variant="ghost" disabled={importing} onClick={() => setDialogOpen(false)}>
              Annuler
            </Button>
            <Button variant="primary" disabled={importing || selection.length === 0} onClick={() => void runImport()}>
              {importing ? importingText(progress) : "Importer"}
            </Button>
          </>
        }
      >
        <p>{introText(detection)}</p>
        <div className={s.legacyCategories}>
          {present.map((c) => (
            <label key={c.key} className={s.legacyCategory}>
              <input
                type="checkbox"
                checked={!!checked[c.key]}
                disabled={importing}
                onChange={(e) => setChecked((prev) => ({ ...prev, [c.key]: e.target.checked }))}
              />
              <span className={s.legacyCategoryName}>{categoryLabel(c.key)}</span>
              <span className={s.legacyCategorySize}>{categorySize(c)}</span>
            </label>
          ))}
        </div>
        {refusal && (
          <p role="alert" data-testid="legacy-refusal" className={s.legacyRefusal}>
            {refusal}
          </p>
        )}
        <div role="note" className={s.legacyNote}>
          <Icon name="alert" size={16} />
          <span>
            L'ancien launcher Vellmoor sera supprimé une fois tout récupéré. Si tu décoches quelque chose, il est
            conservé et la proposition reviendra — rien n'est supprimé sans avoir été copié.
          </span>
        </div>
      </Modal>
    </>
  );
}
