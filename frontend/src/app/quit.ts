import { createElement } from "react";
import { ipc } from "../bridge/ipc";
import type { ConfirmRequest } from "../ui/Confirm";

export interface QuitDeps {
  confirm: (req: ConfirmRequest) => Promise<boolean>;
  gameName: (slug: string) => string;
}

let quitting = false;

/**
 * Answers the tray's quit. The acknowledgement goes first, on every request,
 * so the program's forced-exit watchdog never fires while we ask the player.
 */
export async function handleQuitRequest(deps: QuitDeps): Promise<void> {
  ipc.appQuitAck().catch(() => {});
  if (quitting) return;
  quitting = true;
  try {
    const running = await ipc.gameListActive();
    if (running.length === 0) {
      try {
        await ipc.selfUpdateApplyOnQuit();
      } catch {
        // Not applied: exit all the same.
      }
      await ipc.appExit();
      return;
    }
    const names = running.map((g) => deps.gameName(g.slug));
    const ok = await deps.confirm({
      title: "Fermer le launcher ?",
      confirmLabel: "Quitter et fermer les jeux",
      cancelLabel: "Annuler",
      body: createElement(
        "div",
        null,
        createElement("p", null, "Les jeux Tolvan en cours seront fermés :"),
        createElement(
          "ul",
          { style: { listStyle: "disc", paddingLeft: 20, marginTop: 6 } },
          ...names.map((n, i) => createElement("li", { key: i }, n)),
        ),
      ),
    });
    if (!ok) return;
    await ipc.gameKillAll();
    await ipc.appExit();
  } finally {
    quitting = false;
  }
}

export function resetQuitForTests(): void {
  quitting = false;
}
