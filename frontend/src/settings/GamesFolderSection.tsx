import { useCallback, useEffect, useState } from "react";
import { invoke } from "../bridge/bridge";
import { errorMessage } from "../bridge/errors";
import {
  pendingDescription,
  pickGamesFolder,
  useGamesFolderPath,
  type ContentRootStatus,
  type PendingRelocation,
  type RelocationPreflight,
  type UnavailableRoot,
  unavailableRootDescription,
} from "../games/gamesFolder";
import s from "../games/games.module.css";
import { Button, SettingsRow, SubHeader } from "../ui/basic";
import { toast } from "../ui/toast";
import { cn } from "../ui/cn";
import { GamesFolderMoveDialog } from "./GamesFolderMoveDialog";

/** The diagnostics rows of the games folder: where it is, its move, an interrupted move. */
export function GamesFolderSection() {
  const [refresh, setRefresh] = useState(0);
  const folder = useGamesFolderPath(undefined, refresh);
  const [pending, setPending] = useState<PendingRelocation | null>(null);
  const [unavailable, setUnavailable] = useState<UnavailableRoot | null>(null);
  const [preflight, setPreflight] = useState<RelocationPreflight | null>(null);
  const [open, setOpen] = useState(false);

  const readStatus = useCallback(async () => {
    try {
      const status = await invoke<ContentRootStatus>("content_root_status");
      setPending(status?.pending_relocation ?? null);
      setUnavailable(status?.recorded_root_unavailable ?? null);
    } catch {
      setPending(null);
      setUnavailable(null);
    }
  }, []);
  useEffect(() => {
    void readStatus();
  }, [readStatus]);

  const openWith = (answer: RelocationPreflight) => {
    setPreflight(answer);
    setOpen(true);
  };
  const move = async () => {
    try {
      const answer = await pickGamesFolder();
      if (answer) openWith(answer);
    } catch (err) {
      toast.error(errorMessage(err));
    }
  };
  const resume = async () => {
    if (!pending) return;
    try {
      openWith(await invoke<RelocationPreflight>("content_root_preflight", { target: pending.to }));
    } catch (err) {
      toast.error(errorMessage(err));
    }
  };
  const cancel = async () => {
    try {
      await invoke<void>("content_root_cancel_relocation");
      await readStatus();
      toast.success("Déplacement annulé, les jeux restent à leur emplacement actuel.");
    } catch (err) {
      toast.error(errorMessage(err));
    }
  };

  return (
    <>
      <SubHeader>Installation</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="folder"
          title="Dossier des jeux"
          description={
            <>
              Emplacement des jeux installés et de leur cache. Déplaçable vers un autre disque.
              <span className={cn(s.pathPill, s.folderPath)} data-testid="games-folder">
                {folder}
              </span>
            </>
          }
        >
          <Button size="sm" variant="neutral" onClick={() => void move()}>
            Déplacer…
          </Button>
        </SettingsRow>
        {unavailable && (
          <SettingsRow
            icon="alert"
            title="Dossier des jeux indisponible"
            description={<span data-testid="games-folder-unavailable">{unavailableRootDescription(unavailable)}</span>}
          />
        )}
        {pending && (
          <SettingsRow icon="alert" title="Déplacement interrompu" description={pendingDescription(pending)}>
            <Button size="sm" variant="ghost" onClick={() => void cancel()}>
              Annuler
            </Button>
            <Button size="sm" variant="primary" onClick={() => void resume()}>
              Reprendre
            </Button>
          </SettingsRow>
        )}
      </div>
      <GamesFolderMoveDialog
        open={open}
        preflight={preflight}
        onClose={() => setOpen(false)}
        onDone={() => {
          setRefresh((n) => n + 1);
          void readStatus();
        }}
      />
    </>
  );
}
