import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import type { Game } from "../model/game";
import { ipc } from "../bridge/ipc";
import { errorMessage } from "../bridge/errors";
import { useConfirm } from "../ui/Confirm";
import { toast } from "../ui/toast";
import s from "./logs.module.css";
import {
  CLEANUP_KEEP_RECENT,
  CLEANUP_NOTHING,
  cleanupConfirmTitle,
  cleanupEntryDetail,
  cleanupResult,
  cleanupRows,
  readCleanupReport,
} from "./logCleanup";

/** Scan, confirm with the list of files, then delete; `busy` while it runs. */
export function useLogCleanup(): { busy: boolean; start: () => Promise<void> } {
  const confirm = useConfirm();
  const [busy, setBusy] = useState(false);
  const queries = useQueryClient();
  const start = async () => {
    setBusy(true);
    try {
      const scan = readCleanupReport(await ipc.logsCleanupScan());
      if (scan.entries.length === 0) {
        toast.success(CLEANUP_NOTHING);
        return;
      }
      const names = Object.fromEntries((queries.getQueryData<Game[]>(["games"]) ?? []).map((g) => [g.slug, g.name]));
      const ok = await confirm({
        variant: "warning",
        title: cleanupConfirmTitle(scan),
        confirmLabel: "Supprimer",
        body: (
          <>
            <p>{CLEANUP_KEEP_RECENT}</p>
            {/* The dialog's body scrolls a long list: a list that scrolled as well would put a
                second scroll box inside it, as soon as the window is small or the text large. */}
            <ul className={s.cleanupList}>
              {cleanupRows(scan, names).map((e) => (
                <li key={e.path}>
                  {e.game !== null && <b>{`${e.game} · `}</b>}
                  <span className={s.cleanupLabel}>{e.label}</span>{" "}
                  <span className={s.cleanupDetail}>{cleanupEntryDetail(e)}</span>
                </li>
              ))}
            </ul>
          </>
        ),
      });
      if (!ok) return;
      const result = cleanupResult(readCleanupReport(await ipc.logsCleanupRun()));
      if (result.kind === "success") toast.success(result.text);
      else toast.info(result.text);
    } catch (err) {
      toast.error(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, start };
}
