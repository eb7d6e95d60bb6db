// Launching a game: the install or update it may need first, the launch
// itself and its cancel, each attempt followed by its watchdog.
import { ipc, type InstallStatus } from "../../bridge/ipc";
import { parseLauncherError } from "../../bridge/errors";
import { parseBanNotice, useBanNoticeStore } from "../../auth/banNotice";
import { readAppSettings, readGameSettings } from "../../model/settings";
import { useUpdaterStore } from "../../update/updater";
import { describeLaunchError } from "../launchError";
import { statusKnown } from "./installing";
import { hostPlatform, installEnded, now, patchRecord, recordOf, type InstallActions, type InstallApi } from "./state";
import { dispatchLaunch } from "./launchMachine";

export function launchActions(api: InstallApi): Pick<InstallActions, "startLaunch" | "cancelLaunch"> {
  const { getState: get, watch } = api;
  const record = (slug: string) => recordOf(api, slug);

  const startLaunch: InstallActions["startLaunch"] = async (slug, channel, profileId, version, join, dockName) => {
    const st0 = get();
    if (st0.launchingSet.has(slug) || st0.runningSet.has(slug)) {
      console.info(`[install] ${slug} est déjà en cours de lancement ou en jeu`);
      return;
    }
    const again = () => void get().startLaunch(slug, channel, profileId, version, join, dockName);
    if (useBanNoticeStore.getState().reopenFor(slug, again)) return;

    const id = watch.nextAttempt();
    const startedAtMs = now();
    // A new attempt starts clean: the previous crash or failure is over.
    patchRecord(api, slug, { error: null });
    dispatchLaunch(api, { type: "requested", slug, startedAtMs, attempt: id }, (st) => ({
      crashReport: st.crashReport?.slug === slug ? null : st.crashReport,
    }));
    let launchVersion = version;
    let status: InstallStatus | null = null;
    try {
      status = await ipc.gameInstallStatus(slug, channel);
      if (!statusKnown(status)) status = null;
    } catch (err) {
      console.warn("[install] game_install_status failed", err);
    }
    // A watchdog or a cancel that ended this launch while the check hung wins.
    if (!watch.launchAlive(slug, id)) return;
    if (status && (!status.installed || status.needs_update)) {
      await get().startInstall(slug, channel);
      if (!record(slug).error) {
        try {
          status = await ipc.gameInstallStatus(slug, channel);
          patchRecord(api, slug, {
            installed: !!status.installed,
            on_disk: !!status.installed,
            needs_update: !!status.needs_update,
          });
        } catch (err) {
          console.warn("[install] game_install_status failed", err);
        }
      }
      if (record(slug).error || !record(slug).installed || !watch.launchAlive(slug, id)) {
        dispatchLaunch(api, { type: "abandoned", slug, attempt: id });
        return;
      }
    }
    if (status?.version && status.version !== version) launchVersion = status.version;

    dispatchLaunch(api, { type: "spawning", slug, channel, version: launchVersion, startedAtMs, attempt: id });

    const game = readGameSettings(slug);
    const app = readAppSettings();
    const ramMinMb = Math.round((game.ramMinGb ?? app.defaultRamMinGb) * 1024);
    const ramMaxMb = Math.round((game.ramMaxGb ?? app.defaultRamMaxGb) * 1024);
    const args: Parameters<typeof ipc.gameLaunch>[0] = {
      tenant: slug,
      channel,
      profileId,
      ramMinMb,
      ramMaxMb,
      dockName,
    };
    if (join) {
      args.joinServerHost = join.host;
      if (join.port !== null && join.port !== undefined) args.joinServerPort = join.port;
    }

    const finish = () => {
      // The launch's own disk pass (and its catch-up after a refused file)
      // reports progress but no "done": its answer ends that progress.
      if (get().currentInstall !== slug) {
        watch.stopNoProgress(slug);
        patchRecord(api, slug, {
          progress: null,
          current_file: null,
          retry: null,
          stage: record(slug).stage === "error" ? "error" : null,
        });
      }
      dispatchLaunch(api, { type: "ended", slug, attempt: id });
    };

    try {
      await ipc.gameLaunch(args);
      if (watch.awaitsAnswer(slug, id)) {
        dispatchLaunch(api, { type: "spawned", slug });
      } else {
        dispatchLaunch(api, { type: "spawnedAfterExit", slug });
        console.warn("[install] game-exited reçu avant la résolution de game_launch — runningSet non peuplé");
      }
      finish();
    } catch (err) {
      const ban = parseBanNotice(err);
      if (ban) {
        useBanNoticeStore.getState().refuse(slug, ban, again);
        patchRecord(api, slug, { error: null });
        finish();
        return;
      }
      const parsed = parseLauncherError(err);
      if (parsed.kind !== "cancelled") {
        patchRecord(api, slug, { error: describeLaunchError(err, "launch", hostPlatform()) });
        console.warn("[install] game_launch failed", err);
        if (parsed.kind === "launcher_outdated") void useUpdaterStore.getState().triggerCheck("boot");
      }
      finish();
    }
  };

  return {
    startLaunch,
    cancelLaunch: async (slug) => {
      if (!get().launchingSet.has(slug)) return;
      watch.stopNoProgress(slug);
      patchRecord(api, slug, { progress: null, current_file: null, retry: null, stage: null });
      dispatchLaunch(api, { type: "ended", slug }, (st) => installEnded(st, slug));
      watch.callWaiter(slug);
      // The program stops the install or the launch before the game is
      // spawned; game_launch then answers "cancelled", which stays silent. A
      // game already spawned keeps running and is followed as usual.
      try {
        await ipc.gameInstallCancel(slug);
      } catch (err) {
        console.warn("[install] game_install_cancel failed", err);
      }
    },
  };
}
