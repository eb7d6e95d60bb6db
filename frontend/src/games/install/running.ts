// The games that run: the program's list, their end, and the crash report
// offered after a crash.
import { ipc } from "../../bridge/ipc";
import { crashError } from "../launchError";
import {
  emptyRecord,
  hostPlatform,
  launchEnded,
  now,
  without,
  withSlug,
  type CrashOffer,
  type GameExitedPayload,
  type InstallActions,
  type InstallApi,
} from "./state";
import { pendingLaunch, stopWatchdog } from "./watchdogs";

export function runningActions(
  api: InstallApi,
): Pick<InstallActions, "syncRunningGames" | "dismissCrashReport" | "reopenCrashReport"> {
  return {
    syncRunningGames: async () => {
      try {
        const list = await ipc.gameListActive();
        api.setState({ runningSet: new Set(list.map((g) => g.slug)) });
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
  pendingLaunch.delete(slug);
  stopWatchdog(slug);
  const st = api.getState();
  api.setState({
    ...launchEnded(st, slug),
    runningSet: without(st.runningSet, slug),
    startingSet: without(st.startingSet, slug),
  });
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
  api.setState((s) => ({ startingSet: without(s.startingSet, slug) }));
}

export function applyGameReattached(api: InstallApi, p: { slug: string; launched_at_ms?: number }): void {
  api.setState((s) => ({
    runningSet: withSlug(s.runningSet, p.slug),
    sessionStartedAt:
      typeof p.launched_at_ms === "number" ? { ...s.sessionStartedAt, [p.slug]: p.launched_at_ms } : s.sessionStartedAt,
  }));
}
