// The games that run: the program's list, their end, and the crash report
// offered after a crash.
import { ipc } from "../../bridge/ipc";
import { crashError } from "../launchError";
import {
  emptyRecord,
  hostPlatform,
  now,
  type CrashOffer,
  type GameExitedPayload,
  type InstallActions,
  type InstallApi,
} from "./state";
import { dispatchLaunch } from "./launchMachine";

export function runningActions(
  api: InstallApi,
): Pick<InstallActions, "syncRunningGames" | "dismissCrashReport" | "reopenCrashReport"> {
  return {
    syncRunningGames: async () => {
      try {
        const list = await ipc.gameListActive();
        dispatchLaunch(api, { type: "synced", running: list.map((g) => g.slug) });
      } catch (err) {
        console.warn("[install] game_list_active failed", err);
      }
    },
    dismissCrashReport: () => api.setState({ crashReport: null }),
    reopenCrashReport: (slug) => {
      const last = api.getState().lastCrashReport;
      if (last && last.slug === slug) api.setState({ crashReport: last });
    },
  };
}

export function applyGameExited(api: InstallApi, p: GameExitedPayload): void {
  const slug = p.tenant_slug;
  const st = api.getState();
  dispatchLaunch(api, { type: "exited", slug });
  if (p.reason !== "crash") return;
  const offer: CrashOffer = {
    slug,
    channel: p.channel ?? "",
    version: p.version ?? "",
    exitCode: typeof p.exit_code === "number" ? p.exit_code : null,
    sinceMs: st.sessionStartedAt[slug] ?? st.launchingMeta?.startedAtMs ?? now(),
  };
  const rec = api.getState().byGame[slug] ?? emptyRecord();
  api.setState((s) => ({
    crashReport: offer,
    lastCrashReport: offer,
    byGame: { ...s.byGame, [slug]: { ...rec, error: crashError(offer.exitCode, hostPlatform()) } },
  }));
}

export function applyGameWindowReady(api: InstallApi, slug: string): void {
  dispatchLaunch(api, { type: "windowReady", slug });
}

export function applyGameReattached(api: InstallApi, p: { slug: string; launched_at_ms?: number }): void {
  dispatchLaunch(api, { type: "reattached", slug: p.slug, launchedAtMs: p.launched_at_ms });
}
